#include "queryagent/link.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "base/process.h"
#include "log/log.h"
#include "log/pathpart.h"
#include "sched/checkin.h"
#include "sched/robustly.h"

namespace pd::common {

namespace {

// Counts running tasks; Wait returns once the count is back to 0.
class WaitGroup {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++n_;
  }
  void Done() {
    std::lock_guard lock(mu_);
    if (--n_ == 0) zero_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    zero_.wait(lock, [&] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int n_ = 0;  // guarded by mu_
};

Result<sockaddr_un> UnixAddress(const std::string& op, const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) {
    return Error(op + " unix " + path + ": path too long", ErrorKind::kURL);
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  return sa;
}

Result<UniqueFd> DialUnix(const std::string& path) {
  auto sa = UnixAddress("dial", path);
  if (!sa) return sa.error();
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::FromErrno("dial unix " + path + ": socket", errno);
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) != 0) {
    if (errno != EINTR) return Error::FromErrno("dial unix " + path + ": connect", errno);
  }
  return fd;
}

// Binds and listens at `path` without the socket ever being reachable by another user: the socket
// is made inside a fresh directory of mode 0700 next to `path`, given mode 0700 there and then
// renamed into place (replacing whatever is at `path`).
Result<UniqueFd> ListenPrivately(const std::string& dir, const std::string& path) {
  std::string private_dir = dir + "/.XXXXXX";
  if (::mkdtemp(private_dir.data()) == nullptr) {
    return Error::FromErrno("listen unix " + path + ": mkdtemp " + dir, errno);
  }
  const std::string staged = private_dir + "/s";
  auto done = [&](Result<UniqueFd> r) {
    ::unlink(staged.c_str());
    ::rmdir(private_dir.c_str());
    return r;
  };
  auto sa = UnixAddress("listen", staged);
  if (!sa) return done(Error(sa.error().message(), ErrorKind::kURL));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return done(Error::FromErrno("listen unix " + path + ": socket", errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) != 0) {
    return done(Error::FromErrno("listen unix " + path + ": bind", errno));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    return done(Error::FromErrno("listen unix " + path + ": listen", errno));
  }
  ::chmod(staged.c_str(), 0700);  // bind gave it 0777 less the umask; a failure is ignored
  if (::rename(staged.c_str(), path.c_str()) != 0) {
    return done(Error::FromErrno("listen unix " + path + ": rename", errno));
  }
  return done(std::move(fd));
}

Result<UniqueFd> Accept(int listener) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return Error::FromErrno("accept unix", errno);
  }
}

// The path without its last element, cleaned; "." for a bare name, "/" for one under the root.
std::string SocketDir(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return log::CleanPath(path.substr(0, slash + 1));
}

class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(std::string path, std::string checkin_name, bool active, std::vector<CommFunc> callbacks,
       LinkOptions opts)
      : path_(std::move(path)),
        checkin_name_(std::move(checkin_name)),
        active_(active),
        opts_(opts),
        callbacks_(callbacks.begin(), callbacks.end()) {}

  LinkQueues queues() const { return {exit_request_, exit_completed_}; }

  void Run() {
    SetStatus("Started");
    exit_ = std::make_shared<multicloseChanType>(active_ ? "intActive" : "intPassive");
    if (active_) {
      Active();
    } else {
      Passive();
    }
    exit_->close();
    SetStatus("Exited");
  }

 private:
  void SetStatus(const char* status) {
    if (!checkin_name_.empty()) checkin::Update(checkin_name_, status, "");
  }

  void Passive() {
    const std::string dir = SocketDir(path_);
    if (dir.empty() || dir == "." || dir.back() == '/') {
      log::Fatalln("invalid socket path", path_);
    }
    if (::unlink(path_.c_str()) != 0) {
      if (Status made = os::MkdirAll(dir, 0755); !made) {
        log::Fatalln("error creating run dir:", made.error());
      }
    }
    auto fd = ListenPrivately(dir, path_);
    if (!fd) log::Fatalln(fd.error());
    {
      std::lock_guard lock(mu_);
      listener_ = std::make_shared<Conn>(std::move(*fd));
      restart_ = std::make_shared<multicloseChanType>("restartPassive");
    }
    StartWatcher();
    while (!exit_->isClosed()) {
      std::optional<Error> failed = AcceptNext();
      wg_.Wait();
      PruneCallbacks();
      if (!Settle(failed, "error accepting connection:", "restartPassive2")) break;
    }
    std::lock_guard lock(mu_);
    listener_->Close();
  }

  // Waits for the next connection; the previous one is closed once it arrives (or the accept
  // fails), which ends the callbacks still running on it.
  std::optional<Error> AcceptNext() {
    std::shared_ptr<Conn> listener;
    {
      std::lock_guard lock(mu_);
      previous_ = std::move(conn_);
      conn_.reset();
      wg_.Add();  // the pending accept, so the watcher waits for it too
      listener = listener_;
    }
    auto accepted = Accept(listener->fd());
    std::optional<Error> failed;
    std::lock_guard lock(mu_);
    wg_.Done();
    if (!accepted) {
      failed = accepted.error();
    } else {
      auto conn = std::make_shared<Conn>(std::move(*accepted));
      if (exit_->isClosed()) {
        conn->Close();
      } else {
        conn_ = std::move(conn);
      }
    }
    if (previous_) previous_->Close();
    return failed;
  }

  void Active() {
    {
      std::lock_guard lock(mu_);
      restart_ = std::make_shared<multicloseChanType>("restartActive");
    }
    StartWatcher();
    for (;;) {
      wg_.Wait();
      PruneCallbacks();
      std::optional<Error> failed;
      {
        std::lock_guard lock(mu_);
        if (conn_) conn_->Close();
        conn_.reset();
        restart_->close();
        if (!exit_->isClosed()) {
          auto fd = DialUnix(path_);
          if (fd) {
            conn_ = std::make_shared<Conn>(std::move(*fd));
          } else {
            failed = fd.error();
          }
        }
      }
      if (!Settle(failed, "error dialing connection:", "restartActive2")) break;
    }
  }

  // After an accept or dial: pauses after a failure, starts the callbacks on a new connection.
  // False when the link is ending.
  bool Settle(const std::optional<Error>& failed, const char* what, const char* stop_name) {
    if (exit_->isClosed()) return false;
    if (failed) {
      SetStatus("Error");
      if (++failures_ % kFailuresPerWarning == 0) log::Warnln(what, *failed);
      exit_->Ch.wait_for(opts_.retry_delay);
    } else {
      SetStatus("OK");
      StartCallbacks(stop_name);
    }
    return true;
  }

  // Drops the callbacks that are done for good; the link ends when none is left.
  void PruneCallbacks() {
    std::lock_guard lock(mu_);
    std::erase_if(callbacks_, [](const std::optional<CommFunc>& f) { return !f; });
    if (callbacks_.empty()) exit_->close();
  }

  void StartCallbacks(const char* stop_name) {
    std::lock_guard lock(mu_);
    if (!conn_ || exit_->isClosed()) return;
    restart_ = std::make_shared<multicloseChanType>(stop_name);
    for (std::size_t i = 0; i < callbacks_.size(); ++i) {
      wg_.Add();
      std::thread([self = shared_from_this(), i, f = *callbacks_[i], conn = conn_,
                   stop = restart_] {
        NameThisThread("linkCallback");
        self->Callback(i, f, conn, stop);
      }).detach();
    }
  }

  void Callback(std::size_t i, const CommFunc& f, const std::shared_ptr<Conn>& conn,
                const std::shared_ptr<multicloseChanType>& stop) {
    CommFuncExitcode code = f(*conn, stop->Ch);
    {
      std::lock_guard lock(mu_);
      if (code == CommFuncDone) {
        callbacks_[i].reset();
        bool all_done = true;
        for (const auto& cb : callbacks_) all_done = all_done && !cb;
        if (!active_ && all_done) exit_->close();
      } else {
        conn->Close();
        restart_->close();
        if (code >= CommFuncExit) exit_->close();
      }
    }
    wg_.Done();
  }

  void StartWatcher() {
    std::thread([self = shared_from_this()] {
      NameThisThread("linkWatch");
      self->Watch();
    }).detach();
  }

  void Watch() {
    if (Select().On(*exit_request_).On(exit_->Ch).Wait() == 0) exit_->close();
    {
      std::lock_guard lock(mu_);
      if (listener_) listener_->Close();
      if (conn_) conn_->Close();
      if (previous_) previous_->Close();
      restart_->close();
    }
    wg_.Wait();
    exit_completed_->close();
  }

  const std::string path_;
  const std::string checkin_name_;
  const bool active_;
  const LinkOptions opts_;
  const std::shared_ptr<Signal> exit_request_ = std::make_shared<Signal>();
  const std::shared_ptr<Signal> exit_completed_ = std::make_shared<Signal>();
  std::shared_ptr<multicloseChanType> exit_;  // made before any other task starts
  int failures_ = 0;                          // the link task's own
  WaitGroup wg_;                              // the running callbacks and the pending accept

  std::mutex mu_;
  std::shared_ptr<multicloseChanType> restart_;     // guarded by mu_; the current stop signal
  std::vector<std::optional<CommFunc>> callbacks_;  // guarded by mu_; empty once done for good
  std::shared_ptr<Conn> listener_;                  // guarded by mu_; passive side
  std::shared_ptr<Conn> conn_;                      // guarded by mu_
  std::shared_ptr<Conn> previous_;                  // guarded by mu_; passive side
};

}  // namespace

void Conn::Close() {
  if (!closed_.exchange(true)) ::shutdown(fd_.get(), SHUT_RDWR);
}

LinkQueues ConnectAgents(const std::string& socket_path, const std::string& checkin_name,
                         bool active, Runner runner, std::vector<CommFunc> callbacks,
                         LinkOptions opts) {
  if (callbacks.empty()) {
    auto done = std::make_shared<Signal>();
    done->close();
    return {std::make_shared<Signal>(), done};
  }
  auto link = std::make_shared<Link>(socket_path, checkin_name, active, std::move(callbacks), opts);
  if (!runner) {
    runner = [](std::function<void()> task) {
      std::thread([task = std::move(task)] { robustly::Run(task); }).detach();
    };
  }
  runner([link] { link->Run(); });
  return link->queues();
}

}  // namespace pd::common
