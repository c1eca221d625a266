// Namespace matching over small /proc trees built in a temporary directory: the cases the live
// system cannot produce on demand (cgroup lines of both kinds, malformed names, duplicate matches,
// old kernels, unreadable process 1).
#include "host/netns.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "host/log_capture.h"
#include "support/support.h"

namespace pd::ps {
namespace {

namespace fs = std::filesystem;
using pd::testing::LogCapture;
using pd::testing::TempDir;

const std::string kFixtures = std::string(PD_SOURCE_DIR) + "/tests/fixtures/host/";
// The 12 hex digits that the cgroup_docker fixture is expected to yield, after the "HN=" prefix.
const std::string kDockerId = "4f1c2a9d0b3e";

// One process to place in a FakeProc. By default it has its own namespace and the fixture socket
// tables.
struct FakeProcess {
  std::string environ;                     // NUL-separated entries
  std::string cgroup;                      // file content; empty: no file
  bool own_namespace = true;               // false: the host's namespace (the inode of process 1)
  std::map<std::string, std::string> fds;  // name -> link target
  std::string tcp = kFixtures + "tcp_clean";
  std::string tcp6 = kFixtures + "tcp6";
};

// A /proc tree: kernel release, process 1 and the processes added.
class FakeProc {
 public:
  // Process 1's ns/net is an empty regular file. Another process counts as being in the host's
  // namespace when its ns/net shares this file's inode, which Add arranges with a hard link.
  explicit FakeProc(const std::string& release = "6.1.0-18-amd64") {
    fs::create_directories(dir_.path() / "sys/kernel");
    pd::testing::WriteFile(dir_ / "sys/kernel/osrelease", release + "\n");
    fs::create_directories(dir_.path() / "1/ns");
    // Deleting this file, as NeedsNamespaceSupport does, is enough to turn namespace support off.
    pd::testing::WriteFile(dir_ / "1/ns/net", "");
  }

  // Each pid can be added only once, because copy_file and create_symlink throw when their target
  // already exists.
  void Add(int pid, const FakeProcess& p) {
    const fs::path base = dir_.path() / std::to_string(pid);
    fs::create_directories(base / "ns");
    fs::create_directories(base / "net");
    fs::create_directories(base / "fd");
    if (p.own_namespace) {
      pd::testing::WriteFile((base / "ns/net").string(), "");
    } else {
      fs::create_hard_link(dir_.path() / "1/ns/net", base / "ns/net");
    }
    pd::testing::WriteFile((base / "environ").string(), p.environ);
    // An empty `cgroup` leaves the file out, so the code under test meets a missing file, never an
    // empty one.
    if (!p.cgroup.empty()) pd::testing::WriteFile((base / "cgroup").string(), p.cgroup);
    fs::copy_file(p.tcp, base / "net/tcp");
    fs::copy_file(p.tcp6, base / "net/tcp6");
    for (const auto& [name, target] : p.fds) fs::create_symlink(target, base / "fd" / name);
  }

  // Only proc_root is changed, so the code reads this tree in place of /proc and keeps every other
  // default.
  NetNamespaces::Options options() const {
    NetNamespaces::Options opts;
    opts.proc_root = dir_.path().string();
    return opts;
  }
  std::string root() const { return dir_.path().string(); }

 private:
  TempDir dir_;
};

// The explicit length of 19 (9 for "PATH=/bin", 1 for the NUL, 9 for "HOSTNAME=") keeps the
// embedded NUL, where a C-string constructor would stop at it. HOSTNAME is therefore the second
// entry.
FakeProcess Container(const std::string& hostname, std::map<std::string, std::string> fds) {
  FakeProcess p;
  p.environ = std::string("PATH=/bin\0HOSTNAME=", 19) + hostname + std::string("\0", 1);
  p.fds = std::move(fds);
  return p;
}

// HOSTNAME is tried first. The value is trimmed and lowercased, so " 0123456789AB " gives
// "HN=0123456789ab". Only the first HOSTNAME entry counts, so "web" hides a valid second one.
// Non-hex hostnames fall through to the cgroup lines, and the long ids differ from a matching line
// only in the defect each case names.
TEST(ContainerNameTest, EnvironmentThenDockerThenLxcLines) {
  const std::string docker = pd::testing::ReadFile(kFixtures + "cgroup_docker");
  const std::string lxc = pd::testing::ReadFile(kFixtures + "cgroup_lxc");
  // Passing one byte less than the buffer keeps a terminating NUL even if gethostname truncates.
  char own_host[256] = {};
  ASSERT_EQ(gethostname(own_host, sizeof own_host - 1), 0);
  struct Case {
    std::string name;
    std::string environ;
    std::string cgroup;
    std::string want;  // empty: no container name
  };
  const Case cases[] = {
      {"hostname", std::string("A=1\0HOSTNAME= 0123456789AB \0", 28), "", "HN=0123456789ab"},
      {"first hostname entry only", std::string("HOSTNAME=web\0HOSTNAME=0123456789ab\0", 35), "",
       ""},
      {"hostname not hex, docker line", "HOSTNAME=redis-primary", docker, "HN=" + kDockerId},
      {"lxc line", "", lxc, "LX=web01"},
      {"docker id too short", "", "3:devices:/docker/4f1c2a9d\n", ""},
      {"docker id not hex", "", "3:devices:/docker/" + std::string(64, 'g') + "\n", ""},
      {"hierarchy id zero", "", "0:devices:/docker/" + std::string(64, 'a') + "\n", ""},
      {"hierarchy id missing", "", "\n:devices:/docker/" + std::string(64, 'a') + "\n", ""},
      {"marker at the very start", "", ":devices:/docker/" + std::string(64, 'a') + "\n", ""},
      {"no line feed after the id", "", "3:devices:/docker/" + std::string(64, 'a'), ""},
      {"lxc without system.slice", "", "3:devices:/lxc/web01/init.scope\n", ""},
      {"lxc name with @", "", "3:devices:/lxc/web@01/system.slice/x\n", ""},
      {"lxc name of a local host", "", "3:devices:/lxc/LocalHost/system.slice/x\n", ""},
      {"lxc name of this host", "", "3:devices:/lxc/" + std::string(own_host) + "/system.slice/x\n",
       ""},
      {"lxc empty name", "", "3:devices:/lxc//system.slice/x\n", ""},
      {"nothing", "", "0::/\n", ""},
  };
  // One tree serves every case, each under a new pid counting up from 100. Each case also gets a
  // fresh NetNamespaces, so no instance has seen an earlier case.
  FakeProc proc;
  int pid = 100;
  for (const auto& c : cases) {
    FakeProcess p;
    p.environ = c.environ;
    p.cgroup = c.cgroup;
    proc.Add(pid, p);
    NetNamespaces ns(proc.options());
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ns.ContainerName(pid).value_or(""), c.want);
    ++pid;
  }
}

// A release too old or not parsable as a version disables namespaces. Then even a well-formed
// container yields neither a name nor bindings.
TEST(ContainerNameTest, NeedsNamespaceSupport) {
  for (const std::string release : {"2.6.32-754.el6.x86_64", "not a version"}) {
    SCOPED_TRACE(release);
    FakeProc proc(release);
    proc.Add(100, Container("0123456789ab", {}));
    NetNamespaces ns(proc.options());
    EXPECT_FALSE(ns.enabled());
    EXPECT_FALSE(ns.ContainerName(100).has_value());
    EXPECT_FALSE(ns.ProcessBindings(100).has_value());
  }
  FakeProc proc;
  fs::remove(fs::path(proc.root()) / "1/ns/net");
  EXPECT_FALSE(NetNamespaces(proc.options()).enabled());
}

// Rows use the /proc/net/tcp format: little-endian hex address and port, with state 0A meaning
// listening. For pid 42, the /dev/null and pipe links are ignored even though the pipe's number is
// 1001. Inode 1003 is not listening and 999 is in no table. The expected order puts fd "10" before
// "3", which is the string order of descriptor names.
TEST(ListeningSocketsTest, DescriptorOrderOnlyListeningAndUnique) {
  LogCapture log;
  FakeProc proc;
  TempDir tables;
  // Inode 2001 appears twice; inode 2002 has an unreadable address.
  pd::testing::WriteFile(tables / "tcp",
                         "header\n"
                         " 0: 0100007F:0001 00000000:0000 0A 0 0 0 0 0 2001 1\n"
                         " 1: 0100007F:0002 00000000:0000 0A 0 0 0 0 0 2001 1\n"
                         " 2: 0100007G:0003 00000000:0000 0A 0 0 0 0 0 2002 1\n");
  FakeProcess p = Container("0123456789ab", {{"0", "/dev/null"},
                                             {"10", "socket:[1006]"},
                                             {"3", "socket:[1001]"},
                                             {"4", "socket:[1002]"},
                                             {"5", "socket:[1003]"},  // connected, not listening
                                             {"6", "socket:[1005]"},
                                             {"7", "socket:[999]"},
                                             {"8", "pipe:[1001]"}});
  proc.Add(42, p);
  // Pid 43 keeps the same environment but gets the edited table and only the two troublesome
  // inodes.
  p.tcp = tables / "tcp";
  p.fds = {{"3", "socket:[2001]"}, {"4", "socket:[2002]"}};
  proc.Add(43, p);
  NetNamespaces ns(proc.options());

  std::vector<std::string> got;
  for (const auto& s : ns.ListeningSockets(42)) got.push_back(s.local.String());
  EXPECT_EQ(got, (std::vector<std::string>{"127.0.0.1:6382", "127.0.0.1:6379", "0.0.0.0:6380",
                                           "[::1]:6381"}));
  // Bindings combine the container name with the listening addresses, in the same order
  // ListeningSockets returns them.
  EXPECT_EQ(String(ns.ProcessBindings(42)),
            "HN=0123456789ab@(127.0.0.1:6382,127.0.0.1:6379,0.0.0.0:6380,[::1]:6381)");
  auto debug = log.Messages("DEBUG");
  EXPECT_NE(std::find(debug.begin(), debug.end(), "GLS pid 42 has 1 sockets matching inode 1001"),
            debug.end());
  EXPECT_NE(std::find(debug.begin(), debug.end(),
                      "GLS pid 42 socket binding for inode 1001: '127.0.0.1:6379'"),
            debug.end());

  EXPECT_TRUE(ns.ListeningSockets(43).empty());
  // Inode 2001 matches twice and is dropped rather than taking its first row, and 2002 fails to
  // parse, so no socket remains.
  EXPECT_FALSE(ns.ProcessBindings(43).has_value());  // no usable listening socket
  debug = log.Messages("DEBUG");
  EXPECT_NE(std::find(debug.begin(), debug.end(), "GLS pid 43 has 2 sockets matching inode 2001"),
            debug.end());
  EXPECT_NE(std::find(debug.begin(), debug.end(), "GLS error parsing TCP address: 0100007G:0003"),
            debug.end());
}

// A missing descriptor directory yields a warning and an empty list instead of an error.
TEST(ListeningSocketsTest, UnreadableDescriptorDirectory) {
  LogCapture log;
  FakeProc proc;
  proc.Add(42, Container("0123456789ab", {}));
  fs::remove(fs::path(proc.root()) / "42/fd");
  NetNamespaces ns(proc.options());
  EXPECT_TRUE(ns.ListeningSockets(42).empty());
  const std::string dir = proc.root() + "/42/fd/";
  EXPECT_EQ(log.Messages("WARN"), std::vector<std::string>{"Error opening " + dir + ":open " + dir +
                                                           ": no such file or directory"});
}

TEST(SetupNetNamespaceTest, MatchingOutcomes) {
  FakeProc proc;
  proc.Add(42, Container("0123456789ab", {{"3", "socket:[1001]"}, {"4", "socket:[1002]"}}));
  proc.Add(43, Container("0123456789ab", {{"3", "socket:[1001]"}}));
  proc.Add(44, Container("aaaaaaaaaaaa", {{"3", "socket:[1001]"}}));
  FakeProcess host = Container("bbbbbbbbbbbb", {{"3", "socket:[1001]"}});
  host.own_namespace = false;
  proc.Add(45, host);
  NetNamespaces ns(proc.options());
  ASSERT_TRUE(ns.enabled());
  EXPECT_FALSE(ns.ProcessBindings(45).has_value());  // the host's own namespace

  struct Case {
    std::string binding;
    std::string warn;
  };
  const Case cases[] = {
      {"HN=0123456789ab@(127.0.0.1:6379)",
       "Bindings HN=0123456789ab@(127.0.0.1:6379) match 2>1 PIDs: [42 43]"},
      {"HN=bbbbbbbbbbbb@(127.0.0.1:6379)",
       "SetupNetNamespace cannot match bindingsHN=bbbbbbbbbbbb@(127.0.0.1:6379)"},
      // One match; a fixture namespace file cannot be entered.
      {"HN=aaaaaaaaaaaa@(127.0.0.1:6379)", "Cannot join net namespace of PID44"},
      {"HN=0123456789ab@(0.0.0.0:6380)", "Cannot join net namespace of PID42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binding);
    LogCapture log;
    EXPECT_FALSE(ns.SetupNetNamespace(ParseBindings(c.binding)));
    EXPECT_EQ(log.Messages("WARN"), std::vector<std::string>{c.warn});
  }
  // Every case above failed before joining, so no pid is recorded as joined.
  EXPECT_EQ(ns.joined_pid(), 0);

  // Without a namespace the agent stays where it is.
  LogCapture log;
  // Without a namespace part, or with no bindings at all, setup succeeds without joining anything
  // or warning.
  EXPECT_TRUE(ns.SetupNetNamespace(ParseBindings("127.0.0.1:6379")));
  EXPECT_TRUE(ns.SetupNetNamespace(std::nullopt));
  EXPECT_TRUE(log.Messages("WARN").empty());
  auto guard = ns.SetDefaultNetNamespace();  // nothing joined: nothing to enter
  ASSERT_TRUE(guard);
  (*guard)();
}

// With support off, even a binding that pid 42 would match gets the same warning as an unknown
// one.
TEST(SetupNetNamespaceTest, OldKernelMatchesNothing) {
  FakeProc proc("2.6.32");
  proc.Add(42, Container("0123456789ab", {{"3", "socket:[1001]"}}));
  NetNamespaces ns(proc.options());
  LogCapture log;
  EXPECT_FALSE(ns.SetupNetNamespace(ParseBindings("HN=0123456789ab@(127.0.0.1:6379)")));
  EXPECT_EQ(log.Messages("WARN"),
            std::vector<std::string>{
                "SetupNetNamespace cannot match bindingsHN=0123456789ab@(127.0.0.1:6379)"});
}

}  // namespace
}  // namespace pd::ps
