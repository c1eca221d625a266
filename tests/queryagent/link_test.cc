// The inter-agent link on real Unix sockets in temporary directories, with the sniffer played by
// forked client processes: connection replacement, callbacks that finish or end the link, exit
// requests, the socket's path and modes on disk, fatal paths, the dialing side, and a user without
// rights trying to connect while the agent starts.
#include "queryagent/link.h"

#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "host/log_capture.h"
#include "queryagent/sniffer.h"
#include "queryagent/sniffer_client.h"
#include "sched/checkin.h"
#include "support/support.h"

namespace pd::common {
namespace {

using namespace std::chrono_literals;
using pd::testing::Journal;
using pd::testing::SnifferClient;

// Reads the connection until it ends; returns what arrived.
std::string ReadToEnd(const Conn& conn) {
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(conn.fd(), buf, sizeof buf);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// Sets the process's umask for the life of the object.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(previous_); }
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

 private:
  mode_t previous_;
};

class LinkTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_ / "run/agent_1/ipc"; }
  pd::testing::TempDir dir_;
};

TEST_F(LinkTest, NoCallbacksCompletesAtOnceWithoutASocket) {
  LinkQueues q = ConnectAgents(Path(), "", false, nullptr, {});
  EXPECT_TRUE(q.exit_completed->closed());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "run"));
}

TEST_F(LinkTest, SnifferSocketPathJoinsAndCleans) {
  struct Case {
    std::string run_dir, want;
  };
  const Case cases[] = {
      {"/var/run/palimond", "/var/run/palimond/pd-redis-metrics_42/ipc"},
      {"/var/run//palimond/", "/var/run/palimond/pd-redis-metrics_42/ipc"},
      {"/var/run/x/../palimond", "/var/run/palimond/pd-redis-metrics_42/ipc"},
      {"", "pd-redis-metrics_42/ipc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(metricagent::SnifferSocketPath(c.run_dir, "pd-redis-metrics", 42), c.want)
        << c.run_dir;
  }
}

TEST_F(LinkTest, SnifferSocketModesOnDiskAndCheckinStatuses) {
  UmaskGuard umask(022);
  Journal journal;
  LinkQueues q = metricagent::ConnectToSniffer(dir_ / "run", "pd-redis-metrics", 42,
                                               {[&](Conn& conn, const Signal&) {
                                                 journal.Add("got " + ReadToEnd(conn));
                                                 return CommFuncRestart;
                                               }});
  const std::string path = dir_ / "run/pd-redis-metrics_42/ipc";
  SnifferClient client(path, {.bytes = "hi"});
  ASSERT_TRUE(journal.WaitFor(1));
  EXPECT_EQ(journal.Events()[0], "got hi");

  struct stat st;
  ASSERT_EQ(::stat((dir_ / "run/pd-redis-metrics_42").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((dir_ / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Nothing but the socket is left in its directory (no staging directory).
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "run/pd-redis-metrics_42")) {
    names.push_back(e.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"ipc"});
  EXPECT_EQ(checkin::Default().TaskStatus("connectToSniffer"), "OK");

  q.exit_request->close();
  ASSERT_TRUE(q.exit_completed->wait_for(20s));
  EXPECT_TRUE(std::filesystem::exists(path));  // stays until the next start replaces it
  // "Exited" is written right after the link task leaves its loop.
  auto exited = [] { return checkin::Default().TaskStatus("connectToSniffer") == "ExitedOK"; };
  for (int i = 0; i < 20000 && !exited(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(exited());

  // A second start replaces the socket file left behind.
  Journal again;
  q = metricagent::ConnectToSniffer(dir_ / "run", "pd-redis-metrics", 42,
                                    {[&](Conn& conn, const Signal&) {
                                      again.Add(ReadToEnd(conn));
                                      return CommFuncExit;
                                    }});
  SnifferClient second(path, {.bytes = "again"});
  ASSERT_TRUE(again.WaitFor(1));
  EXPECT_EQ(again.Events()[0], "again");
  ASSERT_TRUE(q.exit_completed->wait_for(20s));
}

TEST_F(LinkTest, NewerConnectionReplacesOlderAfterItsCallbacksReturned) {
  Journal journal;
  std::atomic<int> running{0}, max_running{0}, conns{0};
  auto track = [&](const std::string& what) {
    int now = ++running;
    int seen = max_running.load();
    while (now > seen && !max_running.compare_exchange_weak(seen, now)) {
    }
    journal.Add(what);
  };
  // One callback reads its connection to the end, the other waits for the stop signal.
  std::vector<CommFunc> callbacks = {
      [&](Conn& conn, const Signal&) {
        track("read start");
        std::string got = ReadToEnd(conn);
        --running;
        journal.Add("read end " + got);
        return CommFuncRestart;
      },
      [&](Conn&, const Signal& stop) {
        ++conns;
        track("stop start");
        stop.wait();
        --running;
        journal.Add("stop end");
        return CommFuncRestart;
      },
  };
  LinkQueues q = ConnectAgents(Path(), "", false, nullptr, callbacks);
  SnifferClient first(Path(), {.bytes = "one", .hold = true});
  ASSERT_TRUE(journal.WaitFor(2));
  SnifferClient second(Path(), {.bytes = "two", .hold = true});
  EXPECT_EQ(first.Wait(), SnifferClient::kClosedByAgent);  // closed when the second was accepted
  ASSERT_TRUE(journal.WaitFor(6));
  second.Release();
  ASSERT_TRUE(journal.WaitFor(8));

  std::vector<std::string> events = journal.Events();
  std::sort(events.begin(), events.begin() + 2);
  std::sort(events.begin() + 2, events.begin() + 4);
  std::sort(events.begin() + 4, events.begin() + 6);
  std::sort(events.begin() + 6, events.begin() + 8);
  EXPECT_EQ(events,
            (std::vector<std::string>{"read start", "stop start", "read end one", "stop end",
                                      "read start", "stop start", "read end two", "stop end"}));
  EXPECT_EQ(max_running, 2);  // the two callbacks of one connection, never more
  EXPECT_EQ(conns, 2);
  q.exit_request->close();
  ASSERT_TRUE(q.exit_completed->wait_for(20s));
}

TEST_F(LinkTest, CallbacksDoneForGoodLeaveTheOthersAndTheLastEndsTheLink) {
  std::atomic<int> done_calls{0};
  Journal journal;
  std::vector<CommFunc> callbacks = {
      [&](Conn&, const Signal&) {
        ++done_calls;
        return CommFuncDone;
      },
      [&](Conn& conn, const Signal&) {
        std::string got = ReadToEnd(conn);
        journal.Add(got);
        return got == "last" ? CommFuncDone : CommFuncRestart;
      },
  };
  LinkQueues q = ConnectAgents(Path(), "", false, nullptr, callbacks);
  std::size_t sent = 0;
  for (std::string text : {"a", "b", "last"}) {
    SnifferClient client(Path(), {.bytes = text});
    EXPECT_EQ(client.Wait(), SnifferClient::kReleased);
    ASSERT_TRUE(journal.WaitFor(++sent));
  }
  EXPECT_EQ(journal.Events(), (std::vector<std::string>{"a", "b", "last"}));
  ASSERT_TRUE(q.exit_completed->wait_for(20s));  // no exit request needed
  EXPECT_EQ(done_calls, 1);
}

TEST_F(LinkTest, ExitCodeTwoEndsTheLink) {
  LinkQueues q = ConnectAgents(Path(), "", false, nullptr,
                               {[](Conn&, const Signal&) { return CommFuncExit; },
                                [](Conn&, const Signal& stop) {
                                  stop.wait();  // stopped by the other callback's code
                                  return CommFuncRestart;
                                }});
  SnifferClient client(Path(), {.bytes = "", .hold = true});
  ASSERT_TRUE(q.exit_completed->wait_for(20s));
  EXPECT_EQ(client.Wait(), SnifferClient::kClosedByAgent);
}

TEST_F(LinkTest, ExitRequestEndsAWaitingAcceptAndASilentPeer) {
  pd::testing::LogCapture logs;
  // Waiting in accept.
  LinkQueues idle = ConnectAgents(Path(), "idleLink", false, nullptr,
                                  {[](Conn&, const Signal&) { return CommFuncRestart; }});
  idle.exit_request->close();
  ASSERT_TRUE(idle.exit_completed->wait_for(20s));

  // A peer that connects and sends nothing, with a callback blocked reading it.
  Signal entered;
  LinkQueues q = ConnectAgents(Path(), "", false, nullptr, {[&](Conn& conn, const Signal&) {
                                 entered.close();
                                 ReadToEnd(conn);
                                 return CommFuncRestart;
                               }});
  SnifferClient silent(Path(), {.bytes = "", .hold = true});
  ASSERT_TRUE(entered.wait_for(20s));
  q.exit_request->close();
  ASSERT_TRUE(q.exit_completed->wait_for(20s));
  EXPECT_EQ(silent.Wait(), SnifferClient::kClosedByAgent);
  EXPECT_TRUE(logs.Messages("WARN").empty());
}

TEST_F(LinkTest, ActiveSideDialsRetriesAndWarnsOncePerManyFailures) {
  pd::testing::LogCapture logs;
  Journal journal;
  const std::string path = Path();
  std::filesystem::create_directories(dir_ / "run/agent_1");
  // The active side writes and then waits until the peer ends the connection.
  LinkQueues active =
      ConnectAgents(path, "activeLink", true, nullptr, {[&](Conn& conn, const Signal&) {
                      // A dial that reaches the closing listener later may find the peer gone.
                      (void)::send(conn.fd(), "ping", 4, MSG_NOSIGNAL);
                      ReadToEnd(conn);
                      journal.Add("active returned");
                      return CommFuncRestart;
                    }},
                    {.retry_delay = std::chrono::microseconds(100)});
  // Nobody listens yet: the dial fails until the warning of the 240th failure appears.
  std::string warning;
  for (int i = 0; i < 20000 && warning.empty(); ++i) {
    std::vector<std::string> w = logs.Messages("WARN");
    if (!w.empty()) warning = w[0];
    std::this_thread::sleep_for(1ms);  // the log file is the only trace of a failed dial
  }
  EXPECT_EQ(warning,
            "error dialing connection: dial unix " + path + ": connect: no such file or directory");
  EXPECT_EQ(checkin::Default().TaskStatus("activeLink"), "Error");

  LinkQueues passive = ConnectAgents(path, "", false, nullptr, {[&](Conn& conn, const Signal&) {
                                       char buf[4];
                                       EXPECT_EQ(::read(conn.fd(), buf, 4), 4);
                                       journal.Add(std::string(buf, 4));
                                       return CommFuncExit;
                                     }});
  ASSERT_TRUE(journal.WaitFor(2));
  std::vector<std::string> events = journal.Events();
  EXPECT_EQ(events[0], "ping");
  EXPECT_EQ(events[1], "active returned");
  ASSERT_TRUE(passive.exit_completed->wait_for(20s));
  active.exit_request->close();
  ASSERT_TRUE(active.exit_completed->wait_for(20s));
}

TEST_F(LinkTest, UnusableSocketPathsEndTheProcess) {
  pd::testing::WriteFile(dir_ / "file", "");
  struct Case {
    std::string path, message;
  };
  const Case cases[] = {
      {"ipc", "invalid socket path ipc"},
      {"/ipc", "invalid socket path /ipc"},
      {dir_ / "file/sub/ipc",
       "error creating run dir: mkdir " + (dir_ / "file/sub") + ": not a directory"},
      {dir_ / std::string(120, 'x') + "/ipc", "listen unix .*: path too long"},
  };
  auto inline_runner = [](std::function<void()> task) { task(); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EXIT(ConnectAgents(c.path, "", false, inline_runner,
                              {[](Conn&, const Signal&) { return CommFuncRestart; }}),
                ::testing::ExitedWithCode(1), "\\[FATAL\\].* " + c.message);
  }
}

// A user without rights (nobody) keeps trying to connect to every socket under the run directory
// while the agent starts its link again and again: none of the agent's sockets ever accepts it,
// though a socket open to everybody in the same directory does.
TEST_F(LinkTest, UnprivilegedUserIsRefusedAtEveryMomentOfStartUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to user nobody";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  UmaskGuard umask(0);  // the worst case: a socket bound now would be open to everybody

  const std::string run = dir_ / "run/agent_1";
  std::filesystem::create_directories(run);
  const std::string open_path = run + "/open";
  {  // the control: a socket anybody may connect to
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, open_path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(fd, 1024), 0);
    ASSERT_EQ(::chmod(open_path.c_str(), 0777), 0);
  }
  int report[2], stop[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(stop), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    ::close(stop[1]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    long counts[3] = {0, 0, 0};  // agent sockets tried, agent sockets accepted, control accepted
    pollfd p{stop[0], POLLIN, 0};
    const std::string agent_path = run + "/ipc";
    while (::poll(&p, 1, 0) == 0) {
      for (int i = 0; i < 100; ++i) {  // mostly the documented path, as fast as possible
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strcpy(sa.sun_path, agent_path.c_str());
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ++counts[0];
        counts[1] += ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
      }
      DIR* d = ::opendir(run.c_str());
      if (d == nullptr) continue;
      while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        // Also the socket inside a staging directory, should it be reachable.
        for (const std::string& entry : {run + "/" + name, run + "/" + name + "/s"}) {
          sockaddr_un sa{};
          sa.sun_family = AF_UNIX;
          std::strcpy(sa.sun_path, entry.c_str());
          int fd =
              ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);  // a full backlog must not block
          bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
          ::close(fd);
          if (entry == open_path) {
            counts[2] += ok;
          } else if (entry != open_path + "/s") {
            ++counts[0];
            counts[1] += ok;
          }
        }
      }
      ::closedir(d);
    }
    if (::write(report[1], counts, sizeof counts) != sizeof counts) _exit(4);
    _exit(0);
  }
  ::close(report[1]);
  ::close(stop[0]);
  // Every socket must arrive in the shared directory by a rename, already closed to others; none
  // may be created there.
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(::inotify_add_watch(watch, run.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  constexpr int kStarts = 200;
  for (int i = 0; i < kStarts; ++i) {
    LinkQueues q = ConnectAgents(run + "/ipc", "", false, nullptr,
                                 {[](Conn&, const Signal&) { return CommFuncRestart; }});
    q.exit_request->close();
    ASSERT_TRUE(q.exit_completed->wait_for(20s));
  }
  ::close(stop[1]);
  long counts[3] = {0, 0, 0};
  ASSERT_EQ(::read(report[0], counts, sizeof counts), static_cast<ssize_t>(sizeof counts));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  EXPECT_GT(counts[0], 0);  // it did try the agent's sockets
  EXPECT_EQ(counts[1], 0);  // and was never let in
  EXPECT_GT(counts[2], 0);  // while it could connect where the mode allows it

  int moved_in = 0;
  std::vector<std::string> created;
  alignas(inotify_event) char buf[64 * 1024];
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
    for (char* at = buf; at < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(at);
      if (e->mask & IN_MOVED_TO) {
        ++moved_in;
      } else if (!(e->mask & IN_ISDIR)) {
        created.push_back(e->name);
      }
      at += sizeof(inotify_event) + e->len;
    }
  }
  ::close(watch);
  EXPECT_EQ(moved_in, kStarts);
  EXPECT_EQ(created, std::vector<std::string>{});
}

}  // namespace
}  // namespace pd::common

namespace pd::metricagent {
namespace {

TEST(CtsCloser, ClosesTheSnifferLinkAndWaitsForIt) {
  EXPECT_TRUE(CtsCloser{}.Close().ok());  // nothing to close
  EXPECT_TRUE(CtsCloser{std::shared_ptr<ctsChannels>()}.Close().ok());

  pd::testing::TempDir dir;
  pd::testing::Journal journal;
  auto channels = std::make_shared<ctsChannels>(
      ConnectToSniffer(dir.path(), "pd-redis-metrics", 7, {[&](common::Conn& conn, const Signal&) {
                         char c;
                         journal.Add("reading");
                         EXPECT_EQ(::read(conn.fd(), &c, 1), 0);  // ended by the close
                         journal.Add("returned");
                         return common::CommFuncRestart;
                       }}));
  pd::testing::SnifferClient client(dir / "pd-redis-metrics_7/ipc", {.bytes = "", .hold = true});
  ASSERT_TRUE(journal.WaitFor(1));
  CtsCloser closer{channels};
  EXPECT_TRUE(closer.Close().ok());
  EXPECT_TRUE(channels->exit_completed->closed());
  EXPECT_EQ(journal.Events(), (std::vector<std::string>{"reading", "returned"}));

  EXPECT_THROW((void)CtsCloser{std::string("not a link")}.Close(), Panic);
}

}  // namespace
}  // namespace pd::metricagent
