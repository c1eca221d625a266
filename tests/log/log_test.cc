/*
 * Tests the process-wide logging module: level names and clamping, which call families write at
 * each level, the layout of a line, spacing in the plain forms, fatal and panic behaviour, and
 * choosing among a file, stderr and a system log socket. LogTest points the module at a file in a
 * fresh directory before each test. Afterwards it restores stderr output and the info level, so
 * level and output never carry over between tests. Most checks drop the 20-character date and time
 * prefix and compare the rest. FakeSyslogDaemon binds a Unix datagram socket so a test can read
 * exactly what the syslog writer sends.
 */
#include "log/log.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/panic.h"
#include "base/process.h"
#include "gtest/gtest.h"
#include "log/syslog.h"
#include "support/support.h"

namespace pd::log {
namespace {

using pd::testing::ReadFile;
using pd::testing::TempDir;

// getline drops each newline, so a trailing newline adds no empty last element and empty text
// gives an empty vector.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Logs into a file in a fresh directory; every test leaves the module as it found it.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The second argument is passed as null here and in every other call in this file.
    ASSERT_TRUE(UseLogfile(path_, nullptr));
    // Resets the level explicitly, because a test that fails midway may leave another level set.
    SetLevel(kInfo);
  }
  void TearDown() override {
    // Switches back to stderr so that no later test writes into this test's directory.
    UseStderr();
    SetLevel(kInfo);
  }
  std::vector<std::string> Lines() const { return SplitLines(ReadFile(path_)); }
  // The text after the date and time fields of the only line.
  std::string OnlyLine() const {
    auto lines = Lines();
    EXPECT_EQ(lines.size(), 1u) << ReadFile(path_);
    // The literal only supplies the width of the date and time fields, 19 characters plus a space,
    // which gives 20. This is the same 20 that other tests pass to substr. When no line was
    // written, the function returns an empty string after the expectation has failed.
    return lines.empty() ? "" : lines[0].substr(std::strlen("2024/01/31 09:45:00 "));
  }
  // The trailing space is part of the field, so expected lines concatenate it directly before the
  // message.
  std::string Pid() const { return "pid[" + std::to_string(getpid()) + "] "; }

  TempDir dir_;
  std::string path_ = dir_ / "agent.log";
};

// Levels with a name print that name and all others print as numbers. SetLevel clamps into 0..6:
// -3 is stored as 0, and both 7 (kSource) and 99 are stored as 6.
TEST(LevelTest, NamesAndClamping) {
  EXPECT_EQ(String(0), "DISABLED");
  EXPECT_EQ(String(3), "WARN");
  EXPECT_EQ(String(5), "VERBOSE");
  EXPECT_EQ(String(7), "SOURCE");
  EXPECT_EQ(String(8), "8");
  EXPECT_EQ(String(-1), "-1");
  struct Case {
    int set, stored;
  } cases[] = {{-3, 0}, {0, 0}, {2, 2}, {4, 4}, {6, 6}, {7, 6}, {99, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    SetLevel(c.set);
    EXPECT_EQ(GetLevel(), c.stored);
  }
  // LevelTest has no fixture TearDown, so the level is restored by hand.
  SetLevel(kInfo);
}

TEST_F(LogTest, DefaultLineHasDateTimeTagPidAndMessage) {
  Printf("sent {} query samples ({} bundles) to API", 10, 1);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  std::regex want(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[INFO\] pid\[)" +
                  std::to_string(getpid()) + R"(\] sent 10 query samples \(1 bundles\) to API$)");
  EXPECT_TRUE(std::regex_match(lines[0], want)) << lines[0];
}

// The tag names the call family (Warn), not the current level. The pid field appears only at info
// and above: at kWarn the line is "[WARN] disk full", while at kVerbose it gains "pid[N] ".
TEST_F(LogTest, PidOnlyFromInfoOnAndTagFromFamily) {
  SetLevel(kWarn);
  Warnf("disk {}", "full");
  EXPECT_EQ(OnlyLine(), "[WARN] disk full");
  // The file is removed so the next write recreates it and OnlyLine sees just one line.
  std::filesystem::remove(path_);
  SetLevel(kVerbose);
  Warnf("disk {}", "full");
  EXPECT_EQ(OnlyLine(), "[WARN] " + Pid() + "disk full");
}

// Debug writes only from kDebug and Print only from kInfo. Warn writes from kWarn. kError and
// kDisabled write none of the three, and kVerbose adds nothing over kInfo.
TEST_F(LogTest, ThresholdsPerFamily) {
  struct Case {
    int level;
    std::vector<std::string> want;  // tags written by Debug, Print, Warn in that order
  } cases[] = {
      {kDisabled, {}},
      {kError, {}},
      {kWarn, {"WARN"}},
      {kInfo, {"INFO", "WARN"}},
      {kVerbose, {"INFO", "WARN"}},
      {kDebug, {"DEBUG", "INFO", "WARN"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    std::filesystem::remove(path_);
    SetLevel(c.level);
    Debugf("d");
    Printf("p");
    Warnf("w");
    std::vector<std::string> tags;
    // Picks the first bracketed upper-case word of each line, which is the tag.
    std::regex tag(R"(\[([A-Z]+)\])");
    for (const std::string& line : Lines()) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(line, m, tag)) << line;
      tags.push_back(m[1]);
    }
    EXPECT_EQ(tags, c.want);
  }
}

// kSource is stored as kDebug and also turns on the caller's file name and line, for free
// functions and Logger methods alike. Setting kDebug afterwards turns the position off again.
TEST_F(LogTest, SourceLevelAddsCallerPositionUntilLevelChanges) {
  SetLevel(kSource);
  EXPECT_EQ(GetLevel(), kDebug);
  const Logger logger;
  std::vector<int> call_lines;
  // clang-format off
  call_lines.push_back(__LINE__); Printf("f");
  call_lines.push_back(__LINE__); Print("plain");
  call_lines.push_back(__LINE__); Debugln("ln");
  call_lines.push_back(__LINE__); logger.Warnf("obj {}", 1);
  call_lines.push_back(__LINE__); logger.Print("obj plain");
  // clang-format on
  auto lines = Lines();
  ASSERT_EQ(lines.size(), call_lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string want = " log_test.cc:" + std::to_string(call_lines[i]) + ": [";
    EXPECT_NE(lines[i].find(want), std::string::npos) << lines[i];
  }
  std::filesystem::remove(path_);
  SetLevel(kDebug);
  Printf("f");
  EXPECT_EQ(OnlyLine(), "[INFO] " + Pid() + "f");
}

// Print puts a space only between two adjacent operands that are both not text. So Print("x", 1,
// 2, "y") gives "x1 2y", and an Error counts as non-text, giving "connection refused 7". Println
// spaces every operand and prints bools as words; Print() logs an empty message.
TEST_F(LogTest, PlainFormsSpaceOnlyBetweenNonTextOperands) {
  const Error err("connection refused");
  struct Case {
    std::function<void()> log;
    std::string want;
  } cases[] = {
      {[] { Print("a", "b"); }, "ab"},
      {[] { Print(1, 2, 3); }, "1 2 3"},
      {[] { Print("x", 1, 2, "y"); }, "x1 2y"},
      {[] { Print("illegal value for --log-type:", std::string("bogus")); },
       "illegal value for --log-type:bogus"},
      {[&] { Print("dial: ", err, 7); }, "dial: connection refused 7"},
      {[] { Println("a", 1, "b"); }, "a 1 b"},
      {[] { Println(1.5, true); }, "1.5 true"},
      {[] { Print(); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::filesystem::remove(path_);
    c.log();
    EXPECT_EQ(ReadFile(path_).substr(20), "[INFO] " + Pid() + c.want + "\n");
  }
}

// With the exit function replaced, every fatal call hands status 1 to it and then ends by throwing
// ExitCalled. Lines are written only from kFatal up, while exit happens even at kDisabled. Three
// levels times three calls gives nine statuses.
TEST_F(LogTest, FatalExitsWithStatusOneAtEveryLevel) {
  std::vector<int> statuses;
  ExitFunc previous = SetExitFunc([&](int status) { statuses.push_back(status); });
  for (int level : {kDisabled, kFatal, kInfo}) {
    SCOPED_TRACE(level);
    std::filesystem::remove(path_);
    SetLevel(level);
    EXPECT_THROW(Fatalf("cannot open {}", "x"), ExitCalled);
    EXPECT_THROW(Fatal("bad ", "value"), ExitCalled);
    EXPECT_THROW(Logger().Fatalln("no", "way"), ExitCalled);
    std::string want_pid = level >= kInfo ? Pid() : "";
    std::vector<std::string> want;
    if (level >= kFatal) {
      want = {"[FATAL] " + want_pid + "cannot open x", "[FATAL] " + want_pid + "bad value",
              "[FATAL] " + want_pid + "no way"};
    }
    std::vector<std::string> got;
    for (const std::string& line : Lines()) got.push_back(line.substr(20));
    EXPECT_EQ(got, want);
  }
  // The previous exit function is restored before checking statuses, so a failed expectation
  // cannot leave the fake in place.
  SetExitFunc(previous);
  EXPECT_EQ(statuses, std::vector<int>(9, 1));
}

// Threadsafe death tests re-run this test in a fresh child process, so the child uses the default
// output and level. The regex must appear in its stderr before it exits with status 1.
TEST(FatalDeathTest, RealExitWritesTheWholeLineThenEndsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Fatalf("cannot go on: {}", 42), ::testing::ExitedWithCode(1),
              R"(\[FATAL\] pid\[[0-9]+\] cannot go on: 42)");
}

// Panic writes a FATAL line from kError up, one level lower than Fatal. At every level it throws
// pd::Panic, whose what() is the formatted message. The Warn line joins the output only at kInfo,
// which gives three lines there; at kError there is no pid field.
TEST_F(LogTest, PanicWritesFatalFromErrorLevelAndAlwaysThrowsMessage) {
  for (int level : {kDisabled, kFatal, kError, kInfo}) {
    SCOPED_TRACE(level);
    std::filesystem::remove(path_);
    SetLevel(level);
    Warnf("not at error");
    try {
      Panicf("state {} impossible", 3);
      FAIL() << "no throw";
    } catch (const pd::Panic& p) {
      EXPECT_STREQ(p.what(), "state 3 impossible");
    }
    EXPECT_THROW(Panicln("a", 1), pd::Panic);
    auto lines = Lines();
    if (level < kError) {
      EXPECT_TRUE(lines.empty()) << ReadFile(path_);
    } else if (level == kError) {
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0].substr(20), "[FATAL] state 3 impossible");
      EXPECT_EQ(lines[1].substr(20), "[FATAL] a 1");
    } else {
      ASSERT_EQ(lines.size(), 3u);  // the warning too
      EXPECT_EQ(lines[1].substr(20), "[FATAL] " + Pid() + "state 3 impossible");
    }
  }
}

// With the directory gone the "lost" line is dropped, not held back. The next write after the
// directory returns creates the file again.
TEST_F(LogTest, LineDroppedWhileDirectoryMissingThenWrittenAgain) {
  std::string sub = dir_ / "sub";
  std::filesystem::create_directory(sub);
  std::string path = sub + "/agent.log";
  ASSERT_TRUE(UseLogfile(path, nullptr));
  std::filesystem::remove_all(sub);
  Printf("lost");
  std::filesystem::create_directory(sub);
  Printf("back");
  EXPECT_EQ(ReadFile(path).substr(20), "[INFO] " + Pid() + "back\n");
}

// A failed UseLogfile or UseSyslog returns an error and leaves the fixture's file as the output.
TEST_F(LogTest, FailedOutputSelectionKeepsCurrentOutput) {
  Status s = UseLogfile(dir_ / "missing/agent.log", nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "open " + (dir_ / "missing/agent.log") + ": no such file or directory");
  EXPECT_FALSE(UseSyslog("tag", dir_ / "no-daemon"));
  Printf("still here");
  EXPECT_EQ(OnlyLine(), "[INFO] " + Pid() + "still here");
}

// fd 2 is redirected to a file with dup2 and restored afterwards. The regex requires exactly one
// newline-terminated line in the captured file.
TEST_F(LogTest, StderrOutputWritesWholeLinesToDescriptorTwo) {
  std::string captured = dir_ / "stderr";
  int saved = dup(STDERR_FILENO);
  int fd = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  dup2(fd, STDERR_FILENO);
  close(fd);
  UseStderr();
  Warnf("to stderr");
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::regex want(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[WARN\] pid\[\d+\] to stderr\n$)");
  EXPECT_TRUE(std::regex_match(ReadFile(captured), want)) << ReadFile(captured);
}

// Every line stays whole while many tasks log and the level changes under them.
TEST_F(LogTest, ConcurrentLinesStayWhole) {
  // 8 threads times 300 lines means exactly 2400 lines are expected. The leveler toggles between
  // kSource and kInfo, so the regex accepts an optional caller position. A line interleaved with
  // another would fail the full-line match.
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Printf("task {} line {} {}", t, i, std::string(40, 'x'));
    });
  }
  std::thread leveler([] {
    for (int i = 0; i < 200; ++i) SetLevel(i % 2 ? kSource : kInfo);
  });
  for (auto& th : threads) th.join();
  leveler.join();
  auto lines = Lines();
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  std::regex whole(
      R"(^[\d/]{10} [\d:]{8} (log_test\.cc:\d+: )?\[INFO\] pid\[\d+\] task \d line \d+ x{40}$)");
  for (const std::string& line : lines) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

// A datagram socket in a temporary directory standing where the system log daemon listens.
class FakeSyslogDaemon {
 public:
  // Bind uses ASSERT, which on failure returns only from Bind, so the constructor still completes.
  explicit FakeSyslogDaemon(std::string path) : path_(std::move(path)) { Bind(); }
  ~FakeSyslogDaemon() { close(fd_); }
  // Replaces the socket, as a restarted daemon does.
  void Restart() {
    // The path is unlinked before binding again, so the new socket has a new inode and a writer
    // must connect afresh to reach it.
    close(fd_);
    unlink(path_.c_str());
    Bind();
  }
  std::string Receive() {
    char buf[4096];
    // With the receive timeout set, this waits at most 10 s. On error it returns the "recv: ..."
    // text, so the caller's comparison fails with the reason shown.
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "recv: " + std::string(std::strerror(errno)) : std::string(buf, size_t(n));
  }

 private:
  void Bind() {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address is zero-initialised and the copy stops one byte short, so sun_path always keeps
    // a terminating zero.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval bound{10, 0};  // a broken writer fails the test instead of hanging it
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  }
  std::string path_;
  int fd_ = -1;
};

// The inodes of the process's open sockets.
std::set<std::string> SocketInodes() {
  std::set<std::string> out;
  // Each /proc/self/fd entry is a symlink, and sockets read as "socket:[inode]". Entries that fail
  // to read, such as a descriptor closed during the walk, are skipped.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("socket:")) out.insert(target);
  }
  return out;
}

// The daemon never reads, so the datagram queue fills and a write finally fails. The writer's 20
// ms timeout bounds that wait. The socket set is snapshotted before each write, so after the
// failing write it must be unchanged, meaning that write opened no new socket. The failure must
// carry EAGAIN.
TEST(SyslogWriterTest, ADaemonTooSlowToTakeALineCostsOneTimeoutAndNoNewConnection) {
  TempDir dir;
  FakeSyslogDaemon daemon(dir / "log.sock");  // never reads: its queue fills up
  auto writer = syslog::Writer::Dial(dir / "log.sock", syslog::kPriorityInfo, "tag",
                                     std::chrono::milliseconds(20));
  ASSERT_TRUE(writer);
  std::optional<Error> failed;
  std::set<std::string> sockets_before;
  for (int i = 0; i < 100000 && !failed; ++i) {
    sockets_before = SocketInodes();
    if (Status s = (*writer)->Write("line"); !s) failed = s.error();
  }
  ASSERT_TRUE(failed) << "the daemon's queue never filled";
  EXPECT_EQ(failed->code(), EAGAIN) << failed->message();
  EXPECT_EQ(SocketInodes(), sockets_before) << "the writer connected again after a timeout";
  // The oldest queued datagram is read, and it must carry priority 6 in angle brackets.
  EXPECT_EQ(daemon.Receive().substr(0, 3), "<6>");
}

// A syslog line is the priority, a "Mon dd hh:mm:ss" stamp with a space-padded day, and the tag
// with the pid, then the body. The logger's own date and time fields are left out.
TEST_F(LogTest, SyslogLinesCarryPriorityStampTagAndNoDate) {
  FakeSyslogDaemon daemon(dir_ / "log.sock");
  ASSERT_TRUE(UseSyslog("pd-redis-metrics", dir_ / "log.sock"));
  Printf("hello {}", 1);
  const std::string pid = std::to_string(getpid());
  std::regex want(R"(^<6>[A-Z][a-z]{2} [ \d]\d \d{2}:\d{2}:\d{2} pd-redis-metrics\[)" + pid +
                  R"(\]: \[INFO\] pid\[)" + pid + R"(\] hello 1\n$)");
  std::string got = daemon.Receive();
  EXPECT_TRUE(std::regex_match(got, want)) << got;

  // After the socket is replaced, the next Warnf must still arrive, so the writer reaches the new
  // socket.
  daemon.Restart();
  SetLevel(kSource);
  // Holds the line number of the Warnf call just below it.
  int line = __LINE__ + 1;
  Warnf("after restart");
  got = daemon.Receive();
  std::string tail =
      ": log_test.cc:" + std::to_string(line) + ": [WARN] pid[" + pid + "] after restart\n";
  ASSERT_GE(got.size(), tail.size());
  EXPECT_EQ(got.substr(got.size() - tail.size()), tail) << got;
  // The fixture's file was never written, because the output switched to syslog before any line.
  EXPECT_EQ(ReadFile(path_), "");  // the file logger was replaced before the first line

  // A file chosen after the system log keeps the field switches: no date or time.
  ASSERT_TRUE(UseLogfile(dir_ / "after.log", nullptr));
  // At kWarn there is no pid field, so with date and time still off the file holds only the tag
  // and message.
  SetLevel(kWarn);
  Warnf("plain");
  EXPECT_EQ(ReadFile(dir_ / "after.log"), "[WARN] plain\n");
}

}  // namespace
}  // namespace pd::log
