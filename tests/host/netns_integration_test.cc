// A real redis-server in a network namespace of its own, started as a container would start it:
// found from its binding, reached from inside its namespace only, and watched until it is gone.
// Needs root (unshare, setns).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/panic.h"
#include "host/log_capture.h"
#include "host/netns.h"
#include "log/log.h"
#include "support/support.h"

namespace pd::ps {
namespace {

using namespace std::chrono_literals;
using pd::testing::ChildProcess;
using pd::testing::LogCapture;
using pd::testing::TempDir;

// redis-server inside `unshare -n` with loopback up and HOSTNAME in its environment.
class ContainedRedis {
 public:
  explicit ContainedRedis(const std::string& hostname)
      : port_(pd::testing::FreeTcpPort()),
        process_(ChildProcess::Options{
            .argv = {"unshare", "-n", "sh", "-c",
                     "ip link set lo up && exec redis-server --port " + std::to_string(port_) +
                         " --bind 127.0.0.1 --save '' --appendonly no --dir " +
                         dir_.path().string() +
                         // By default redis-server writes its process title over its
                         // environment, which hides HOSTNAME from /proc/<pid>/environ.
                         " --set-proc-title no"},
            .extra_env = {{"HOSTNAME", hostname}},
            .log_path = dir_ / "redis.log",
            .stdin_path = ""}) {}

  int port() const { return port_; }
  int pid() const { return process_.pid(); }
  ChildProcess& process() { return process_; }

  // Waits until the server listens inside its namespace; false after 10 seconds.
  bool WaitListening(const NetNamespaces& ns) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!ns.ListeningSockets(pid()).empty()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  TempDir dir_;
  int port_;
  ChildProcess process_;
};

NetNamespaces::Options HostReference() {
  NetNamespaces::Options opts;
  // Process 1 may belong to a sandbox whose namespace cannot be read; this test process stands for
  // the host's namespace instead.
  opts.reference_pid = getpid();
  return opts;
}

// Forks an agent that joins the namespace `binding` names, with its log at debug level in
// `log_path` and its watchdog looking every 20 ms; the agent's pid once it has joined, or -1. The
// agent ends by its watchdog, or after 30 seconds.
pid_t ForkWatchedAgent(NetNamespaces::Options opts, const std::string& binding,
                       const std::string& log_path) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t agent = fork();
  if (agent == 0) {
    close(ready[0]);
    int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    log::SetLevel(log::kDebug);
    alarm(30);
    opts.watchdog_period = 20ms;
    opts.exit_delay = 20ms;
    auto* ns = new NetNamespaces(opts);  // lives until the watchdog ends the process
    char ok = ns->SetupNetNamespace(ParseBindings(binding)) ? '1' : '0';
    if (write(ready[1], &ok, 1) != 1 || ok != '1') _exit(3);
    for (;;) pause();
  }
  close(ready[1]);
  char ok = 0;
  const bool joined = read(ready[0], &ok, 1) == 1 && ok == '1';
  close(ready[0]);
  if (joined) return agent;
  waitpid(agent, nullptr, 0);
  return -1;
}

uint64_t OwnNamespaceInode() {
  struct stat st;
  const std::string path = "/proc/self/task/" + std::to_string(gettid()) + "/ns/net";
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// Connects to 127.0.0.1:port from the calling thread's namespace and sends PING; the reply, or
// the errno text of the failed connect.
std::string Ping(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::string err = ErrnoText(errno);
    close(fd);
    return err;
  }
  std::string reply(7, '\0');
  bool ok = write(fd, "PING\r\n", 6) == 6 && recv(fd, reply.data(), reply.size(), MSG_WAITALL) == 7;
  close(fd);
  return ok ? reply : "short reply";
}

TEST(NetNamespaceIntegrationTest, JoinsTheContainerForDialsOnly) {
  NetNamespaces ns(HostReference());
  ASSERT_TRUE(ns.enabled());
  ContainedRedis redis("0123456789AB");
  ASSERT_TRUE(redis.WaitListening(ns));
  const std::string binding = "HN=0123456789ab@(127.0.0.1:" + std::to_string(redis.port()) + ")";
  EXPECT_EQ(String(ns.ProcessBindings(redis.pid())), binding);

  const uint64_t own = OwnNamespaceInode();
  ASSERT_NE(own, 0u);
  {
    LogCapture log;
    ASSERT_TRUE(ns.SetupNetNamespace(ParseBindings(binding)));
    EXPECT_EQ(log.Messages("INFO"), std::vector<std::string>{"Joined net namespace of PID" +
                                                             std::to_string(redis.pid())});
  }
  EXPECT_EQ(ns.joined_pid(), redis.pid());
  // The start-up thread is back in the host's namespace, where nothing listens on that port.
  EXPECT_EQ(OwnNamespaceInode(), own);
  EXPECT_EQ(Ping(redis.port()), "connection refused");

  {
    auto guard = ns.SetDefaultNetNamespace();
    ASSERT_TRUE(guard) << guard.error().message();
    EXPECT_NE(OwnNamespaceInode(), own);
    EXPECT_EQ(Ping(redis.port()), "+PONG\r\n");
    (*guard)();
    EXPECT_EQ(OwnNamespaceInode(), own);
    EXPECT_EQ(Ping(redis.port()), "connection refused");
  }
  // Another thread enters for its own dial; this one stays outside meanwhile.
  std::string from_thread;
  std::thread dialer([&] {
    auto guard = ns.SetDefaultNetNamespace();
    from_thread = guard ? Ping(redis.port()) : guard.error().message();
  });
  dialer.join();
  EXPECT_EQ(from_thread, "+PONG\r\n");
  EXPECT_EQ(OwnNamespaceInode(), own);

  // Once joined, the host's own namespace and a second container are refused.
  {
    LogCapture log;
    EXPECT_FALSE(ns.SetupNetNamespace(std::nullopt));
    EXPECT_EQ(log.Messages("WARN"), std::vector<std::string>{"Cannot change non-default namespace" +
                                                             std::to_string(redis.pid()) + "to0"});
  }
  ContainedRedis other("aaaaaaaaaaaa");
  ASSERT_TRUE(other.WaitListening(ns));
  try {
    (void)ns.SetupNetNamespace(
        ParseBindings("HN=aaaaaaaaaaaa@(127.0.0.1:" + std::to_string(other.port()) + ")"));
    ADD_FAILURE() << "joined a second namespace";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "setupNetNamespace: tried to join a 2nd namespace");
  }
  EXPECT_EQ(OwnNamespaceInode(), own);
}

// Takes CAP_SYS_ADMIN out of the calling thread's effective set (capabilities belong to a thread).
bool DropSysAdminFromThisThread() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective &= ~CAP_TO_MASK(CAP_SYS_ADMIN);
  return syscall(SYS_capset, &header, data) == 0;
}

TEST(NetNamespaceIntegrationTest, DialsStayInTheFirstJoinedNamespaceOrFail) {
  NetNamespaces::Options opts = HostReference();
  opts.watchdog_period = std::chrono::hours(1);  // this test outlives the process it joins
  NetNamespaces ns(opts);
  ContainedRedis redis("0123456789ab");
  ASSERT_TRUE(redis.WaitListening(ns));
  // Another server on the same port in the agent's own namespace, which must never be dialled.
  pd::testing::RedisServer other({"--requirepass", "other"}, redis.port());
  ASSERT_EQ(Ping(redis.port()), "-NOAUTH");
  const std::string binding = "HN=0123456789ab@(127.0.0.1:" + std::to_string(redis.port()) + ")";
  ASSERT_TRUE(ns.SetupNetNamespace(ParseBindings(binding)));
  {
    auto guard = ns.SetDefaultNetNamespace();
    ASSERT_TRUE(guard) << guard.error().message();
    EXPECT_EQ(Ping(redis.port()), "+PONG\r\n");
  }

  // The container's process is gone (its id may be reused): dials still go into its namespace,
  // where nothing listens now, never to the agent's own.
  redis.process().Stop();
  {
    auto guard = ns.SetDefaultNetNamespace();
    ASSERT_TRUE(guard) << guard.error().message();
    EXPECT_EQ(Ping(redis.port()), "connection refused");
  }

  // A thread that cannot enter the namespace gets an error for its dial, not the wrong server.
  std::string outcome;
  std::thread dialer([&] {
    if (!DropSysAdminFromThisThread()) {
      outcome = "capset failed";
      return;
    }
    auto guard = ns.SetDefaultNetNamespace();
    outcome = guard ? Ping(redis.port()) : guard.error().message();
  });
  dialer.join();
  EXPECT_EQ(outcome, "cannot enter the network namespace of PID " + std::to_string(redis.pid()) +
                         ": operation not permitted");
}

TEST(NetNamespaceIntegrationTest, WatchdogEndsTheAgentWhenTheProcessIsGone) {
  TempDir tmp;
  ContainedRedis redis("0123456789ab");
  {
    NetNamespaces probe(HostReference());
    ASSERT_TRUE(redis.WaitListening(probe));
  }
  const std::string binding = "HN=0123456789ab@(127.0.0.1:" + std::to_string(redis.port()) + ")";
  const std::string log_path = tmp / "agent.log";
  const pid_t agent = ForkWatchedAgent(HostReference(), binding, log_path);
  ASSERT_GT(agent, 0);

  redis.process().Stop();
  int status = -1;
  ASSERT_EQ(waitpid(agent, &status, 0), agent);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string text = pd::testing::ReadFile(log_path);
  EXPECT_NE(text.find("pidWatchdog(" + std::to_string(redis.pid()) + ")"), std::string::npos)
      << text;
  EXPECT_NE(text.find("PID" + std::to_string(redis.pid()) + "disappeared, exiting in 10 seconds"),
            std::string::npos)
      << text;
}

// The id of a watched process that now names another process, or a process that moved to another
// namespace, looks the same from /proc: <pid>/ns/net leads to another namespace. A /proc tree in a
// temporary directory shows that by a link that first leads to a real container namespace (held
// by `unshare -n sleep`) and then to this test's own.
TEST(NetNamespaceIntegrationTest, WatchdogEndsTheAgentWhenTheProcessLeavesTheNamespace) {
  namespace fs = std::filesystem;
  TempDir proc;
  ChildProcess holder(ChildProcess::Options{
      .argv = {"unshare", "-n", "sleep", "60"}, .extra_env = {}, .log_path = "", .stdin_path = ""});
  const std::string holder_ns = "/proc/" + std::to_string(holder.pid()) + "/ns/net";
  const std::string own_ns = "/proc/" + std::to_string(getpid()) + "/ns/net";
  auto inode = [](const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (inode(holder_ns) == inode(own_ns) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);  // until unshare has made the holder's namespace
  }
  ASSERT_NE(inode(holder_ns), inode(own_ns));

  const std::string fixtures = std::string(PD_SOURCE_DIR) + "/tests/fixtures/host/";
  fs::create_directories(proc.path() / "sys/kernel");
  pd::testing::WriteFile(proc / "sys/kernel/osrelease", "6.1.0\n");
  fs::create_directories(proc.path() / "1/ns");
  fs::create_symlink(own_ns, proc.path() / "1/ns/net");
  const fs::path watched = proc.path() / "42";
  fs::create_directories(watched / "ns");
  fs::create_directories(watched / "net");
  fs::create_directories(watched / "fd");
  fs::create_symlink(holder_ns, watched / "ns/net");
  pd::testing::WriteFile((watched / "environ").string(),
                         std::string("HOSTNAME=0123456789ab\0", 22));
  fs::copy_file(fixtures + "tcp_clean", watched / "net/tcp");  // 127.0.0.1:6379 is socket 1001
  fs::copy_file(fixtures + "tcp6", watched / "net/tcp6");
  fs::create_symlink("socket:[1001]", watched / "fd/3");

  const std::string log_path = proc / "agent.log";
  NetNamespaces::Options opts;
  opts.proc_root = proc.path().string();
  const pid_t agent = ForkWatchedAgent(opts, "HN=0123456789ab@(127.0.0.1:6379)", log_path);
  ASSERT_GT(agent, 0);

  // Ten watchdog rounds while the process stays where it was: the agent stays.
  std::this_thread::sleep_for(200ms);
  int status = -1;
  EXPECT_EQ(waitpid(agent, &status, WNOHANG), 0);

  fs::remove(watched / "ns/net");
  fs::create_symlink(own_ns, watched / "ns/net");
  ASSERT_EQ(waitpid(agent, &status, 0), agent);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string text = pd::testing::ReadFile(log_path);
  EXPECT_NE(text.find("PID42disappeared, exiting in 10 seconds"), std::string::npos) << text;
}

}  // namespace
}  // namespace pd::ps
