// What the query agent tests share: the gob fixtures, a journal of events, and the sniffer's side
// of the link: a child process (forked, so it is a real second process on the socket) that
// connects to the agent's socket and writes a byte stream, using only system calls between fork
// and exit.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/support.h"

namespace pd::testing {

// A committed sniffer-stream fixture (tests/fixtures/gob, made by tools/gobgen).
inline std::string GobFixture(const std::string& name) {
  return ReadFile(std::string(PD_SOURCE_DIR) + "/tests/fixtures/gob/" + name);
}

// Go's gob encoding of an unsigned and a signed integer.
inline std::string GobUint(uint64_t v) {
  if (v < 128) return std::string(1, static_cast<char>(v));
  std::string bytes;
  for (; v > 0; v >>= 8) bytes.insert(bytes.begin(), static_cast<char>(v & 0xff));
  return std::string(1, static_cast<char>(256 - bytes.size())) + bytes;
}
inline std::string GobInt(int64_t v) {
  return GobUint(v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1);
}

// The sniffer's stream up to its first sample: the type definitions of samples.gob; `*sample_id`
// is the type id its samples are sent under.
inline std::string TypePrelude(int64_t* sample_id) {
  const std::string all = GobFixture("samples.gob");
  std::size_t at = 0;
  auto read_uint = [&] {
    const auto first = static_cast<uint8_t>(all.at(at++));
    if (first < 128) return uint64_t{first};
    uint64_t v = 0;
    for (int n = 256 - first; n > 0; --n) v = (v << 8) | static_cast<uint8_t>(all.at(at++));
    return v;
  };
  for (;;) {
    const std::size_t start = at;
    const uint64_t count = read_uint();
    const std::size_t payload = at;
    const uint64_t raw = read_uint();
    const auto id = static_cast<int64_t>(raw & 1 ? ~(raw >> 1) : raw >> 1);
    if (id > 0) {
      *sample_id = id;
      return all.substr(0, start);
    }
    at = payload + count;
  }
}

// One sample message with the given database name and query text (fields 1 and 8, the only ones
// sent).
inline std::string GobSample(int64_t type_id, const std::string& database,
                             const std::string& text) {
  std::string payload = GobInt(type_id);
  payload += GobUint(2) + GobUint(database.size()) + database;
  payload += GobUint(7) + GobUint(text.size()) + text;
  payload += GobUint(0);
  return GobUint(payload.size()) + payload;
}

// The lines of a text (a fixture's JSON, one sample a line).
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// What the callbacks saw, in order.
class Journal {
 public:
  void Add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return events_.size() >= n; });
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

class SnifferClient {
 public:
  // How the child ended.
  static constexpr int kClosedByAgent = 0;  // the agent closed the connection
  static constexpr int kReleased = 1;       // the test released it (or it wrote and closed)
  static constexpr int kNoConnect = 2;      // it could not connect within 10 s

  struct Options {
    std::string bytes;     // written at once
    bool endless = false;  // then keeps writing "\x02" bytes until the connection breaks
    bool hold = false;     // then keeps the connection open until the agent or Release closes it
  };

  SnifferClient(const std::string& path, Options opts) {
    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(go[1]);
      ::_exit(Child(path, opts, go[0]));
    }
    ::close(go[0]);
    release_ = go[1];
  }
  ~SnifferClient() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (release_ >= 0) ::close(release_);
  }
  SnifferClient(const SnifferClient&) = delete;
  SnifferClient& operator=(const SnifferClient&) = delete;

  // Lets a held connection go: the child closes it and exits with kReleased.
  void Release() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
  }

  // The child's exit code, or nullopt when it did not exit within `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    if (status_) return status_;
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    pollfd p{pidfd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    ::close(pidfd);
    if (ready <= 0) return std::nullopt;
    int st = 0;
    ::waitpid(pid_, &st, 0);
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }

 private:
  static int Child(const std::string& path, const Options& opts, int go) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    int tries = 0;
    while (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      if (++tries > 10000) return kNoConnect;
      ::usleep(1000);
    }
    if (!SendAll(fd, opts.bytes.data(), opts.bytes.size())) return kClosedByAgent;
    if (opts.endless) {
      char chunk[4096];
      std::memset(chunk, 2, sizeof chunk);
      while (SendAll(fd, chunk, sizeof chunk)) {
      }
      return kClosedByAgent;
    }
    if (!opts.hold) return kReleased;
    pollfd fds[2] = {{fd, POLLIN, 0}, {go, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return kReleased;
      char buf[256];
      if (fds[0].revents != 0 && ::read(fd, buf, sizeof buf) <= 0) return kClosedByAgent;
    }
  }

  static bool SendAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  pid_t pid_ = -1;
  int release_ = -1;
  std::optional<int> status_;
};

}  // namespace pd::testing
