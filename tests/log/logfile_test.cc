/*
 * Tests the rotating file writer. It checks when a write rotates the file and how copies are named
 * as path.YYYYMMDD.HHMM with .N suffixes for one minute. It also covers pruning to MaxBackups,
 * reopening when the path is deleted or replaced, open errors, the file mode, Close, and stderr
 * capture. FakeClock gives a fixed instant that tests move forward or back, so copy names are
 * known in advance. LogfileTest opens writers at agent.log in a temporary directory and lists
 * every other name there.
 */
#include "log/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "gtest/gtest.h"
#include "support/support.h"

namespace pd::logfile {
namespace {

namespace fs = std::filesystem;
using pd::testing::ReadFile;
using pd::testing::TempDir;
using pd::testing::WriteFile;

// 31 January 2024, 09:45:10 UTC, moved by the tests.
class FakeClock {
 public:
  // This instant yields the name suffix "20240131.0945" in the tests below.
  std::chrono::system_clock::time_point now =
      std::chrono::sys_days{std::chrono::year{2024} / 1 / 31} + std::chrono::hours(9) +
      std::chrono::minutes(45) + std::chrono::seconds(10);
  Clock clock() {
    // The lambda captures this, so the FakeClock must outlive any writer given the clock.
    return [this] { return now; };
  }
};

class LogfileTest : public ::testing::Test {
 protected:
  // On failure the error message is recorded and null is returned.
  std::unique_ptr<logFileWriter> Open(Options opts) {
    auto w = New(path_, opts, clock_.clock());
    EXPECT_TRUE(w) << w.error().message();
    return w ? std::move(*w) : nullptr;
  }
  void Write(logFileWriter& w, const std::string& data) {
    auto n = w.Write(data);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, data.size());
  }
  // Names in the directory besides the live file.
  std::set<std::string> Others() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      if (e.path() != path_) names.insert(e.path().filename().string());
    }
    return names;
  }

  TempDir dir_;
  std::string path_ = dir_ / "agent.log";
  FakeClock clock_;
};

// 9,999,990 bytes plus a 10-byte line reaches exactly 10,000,000, which does not rotate. An
// 11-byte line would pass the limit, so the old file becomes the copy at its full size and the new
// file holds only the line.
TEST_F(LogfileTest, RotatesOnlyWhenTheWriteWouldPassMaxSize) {
  struct Case {
    size_t line;
    bool rotates;
  } cases[] = {{10, false}, {11, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Empties the directory so each case starts without copies.
    for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove(e.path());
    WriteFile(path_, "");
    fs::resize_file(path_, 9'999'990);  // sparse: the real limit costs no disk
    auto w = Open({.MaxSize = 10'000'000});
    Write(*w, std::string(c.line, 'x'));
    if (c.rotates) {
      EXPECT_EQ(Others(), std::set<std::string>{"agent.log.20240131.0945"});
      EXPECT_EQ(fs::file_size(dir_ / "agent.log.20240131.0945"), 9'999'990u);
      EXPECT_EQ(ReadFile(path_), std::string(c.line, 'x'));
    } else {
      EXPECT_TRUE(Others().empty());
      EXPECT_EQ(fs::file_size(path_), 10'000'000u);
    }
  }
}

// Each line is 10 bytes against MaxSize 10, so each write after the first rotates. The copies are
// .0945, then .0945.1 and .0945.2, and the live file holds the fourth line. backups() lists the
// newest first. Once the minute changes, the next copy is named 0946 with index 0.
TEST_F(LogfileTest, RotationsWithinOneMinuteGetSequenceSuffixes) {
  auto w = Open({.MaxSize = 10});
  for (std::string line : {"first one\n", "second on\n", "third one\n", "fourth on\n"}) {
    Write(*w, line);
  }
  EXPECT_EQ(Others(), (std::set<std::string>{"agent.log.20240131.0945", "agent.log.20240131.0945.1",
                                             "agent.log.20240131.0945.2"}));
  EXPECT_EQ(ReadFile(dir_ / "agent.log.20240131.0945"), "first one\n");
  EXPECT_EQ(ReadFile(dir_ / "agent.log.20240131.0945.2"), "third one\n");
  EXPECT_EQ(ReadFile(path_), "fourth on\n");
  auto list = w->backups();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(w->backupName(list[0]), dir_ / "agent.log.20240131.0945.2");
  EXPECT_EQ(w->backupName(list[2]), dir_ / "agent.log.20240131.0945");

  clock_.now += std::chrono::minutes(1);
  Write(*w, "fifth one\n");
  EXPECT_EQ(w->backups()[0].ts, "20240131.0946");
  EXPECT_EQ(w->backups()[0].index, 0);
}

// The four foreign names don't fit the copy pattern, since each has an extra suffix, a non-digit
// date, two indices or no date. They are kept. The 20230101.0000 copy fits the pattern and is
// pruned with the oldest new copy, leaving .1 and .2.
TEST_F(LogfileTest, MaxBackupsKeepsTheNewestAndNeverTouchesForeignNames) {
  const std::set<std::string> foreign = {"agent.log.20240131.0900.old", "agent.log.2024013x.0900",
                                         "agent.log.20240131.0900.1.2", "agent.log.bak"};
  for (const std::string& name : foreign) WriteFile(dir_ / name, "keep");
  WriteFile(dir_ / "agent.log.20230101.0000", "oldest");
  auto w = Open({.MaxSize = 10, .MaxBackups = 2});
  for (std::string line : {"first one\n", "second on\n", "third one\n", "fourth on\n"}) {
    Write(*w, line);
  }
  std::set<std::string> want = foreign;
  want.insert({"agent.log.20240131.0945.1", "agent.log.20240131.0945.2"});
  EXPECT_EQ(Others(), want);
  EXPECT_EQ(ReadFile(dir_ / "agent.log.20240131.0945.1"), "second on\n");
}

// With MaxBackups 1, the earlier run's copy is gone after the rotation. The plain .0945 name now
// holds the newly rotated content.
TEST_F(LogfileTest, SingleBackupReplacesTheCopyOfThePreviousRun) {
  WriteFile(dir_ / "agent.log.20240131.0945", "earlier run\n");
  auto w = Open({.MaxSize = 10, .MaxBackups = 1});
  Write(*w, "first one\n");
  Write(*w, "second on\n");
  EXPECT_EQ(Others(), std::set<std::string>{"agent.log.20240131.0945"});
  EXPECT_EQ(ReadFile(dir_ / "agent.log.20240131.0945"), "first one\n");
}

// An existing .0945 makes the first rotation continue at .0945.1. After the clock steps back to
// 0944, the next copy goes to .0944.1.
TEST_F(LogfileTest, FirstRotationContinuesTheSequenceOfExistingCopies) {
  WriteFile(dir_ / "agent.log.20240131.0945", "earlier run\n");
  WriteFile(dir_ / "agent.log.20240131.0944", "stepped back\n");
  auto w = Open({.MaxSize = 10});
  Write(*w, "first one\n");
  Write(*w, "second on\n");
  EXPECT_EQ(ReadFile(dir_ / "agent.log.20240131.0945.1"), "first one\n");
  // A clock stepped back to a minute that has a copy must not overwrite it.
  clock_.now -= std::chrono::minutes(1);
  Write(*w, "third one\n");
  EXPECT_EQ(ReadFile(dir_ / "agent.log.20240131.0944"), "stepped back\n");
  EXPECT_EQ(ReadFile(dir_ / "agent.log.20240131.0944.1"), "second on\n");
}

// Once the file is deleted, the next write recreates it. After a rename and replacement, writes
// append to the new file at the path and the moved file keeps its old text.
TEST_F(LogfileTest, DeletedOrReplacedFileIsReopenedAtThePath) {
  auto w = Open({});
  Write(*w, "a\n");
  fs::remove(path_);
  Write(*w, "b\n");
  EXPECT_EQ(ReadFile(path_), "b\n");

  fs::rename(path_, dir_ / "moved");
  WriteFile(path_, "new file\n");
  Write(*w, "c\n");
  EXPECT_EQ(ReadFile(path_), "new file\nc\n");
  EXPECT_EQ(ReadFile(dir_ / "moved"), "b\n");
}

// New is called here without a clock argument. The open error reads "open <path>: no such file or
// directory", both at New and on a later write. Each failed write leaves the writer able to open
// again once the directory exists.
TEST_F(LogfileTest, OpenErrorsAreReportedAndRetried) {
  std::string path = dir_ / "sub/agent.log";
  auto w = New(path, {});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "open " + path + ": no such file or directory");

  fs::create_directory(dir_ / "sub");
  auto ok = New(path, {});
  ASSERT_TRUE(ok);
  fs::remove_all(dir_ / "sub");
  auto lost = (*ok)->Write("lost\n");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), "open " + path + ": no such file or directory");
  fs::create_directory(dir_ / "sub");
  ASSERT_TRUE((*ok)->Write("back\n"));
  EXPECT_EQ(ReadFile(path), "back\n");
}

// With umask 022 the file ends up owner read-write and group read-only, that is 0640. A second
// Close returns "invalid argument".
TEST_F(LogfileTest, CreatedWithMode0640AndCloseTwiceIsInvalid) {
  mode_t old = umask(022);
  auto w = Open({});
  umask(old);
  EXPECT_EQ(fs::status(path_).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_TRUE(w->Close());
  Status again = w->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "invalid argument");
  Write(*w, "reopened\n");  // a write after Close opens the file again
  EXPECT_EQ(ReadFile(path_), "reopened\n");
}

// With CaptureStderr, fd 2 writes into the log file. After the file is deleted and the writer
// reopens it, fd 2 follows the new file. The text written before the reopen stays in the deleted
// file, so the new file holds only "line\n" and the later stderr text.
TEST_F(LogfileTest, CapturedStderrFollowsTheFileAcrossReopening) {
  int saved = dup(STDERR_FILENO);
  auto w = Open({.CaptureStderr = true});
  ASSERT_EQ(write(STDERR_FILENO, "runtime says hi\n", 16), 16);
  fs::remove(path_);
  Write(*w, "line\n");
  ASSERT_EQ(write(STDERR_FILENO, "after reopen\n", 13), 13);
  dup2(saved, STDERR_FILENO);
  close(saved);
  EXPECT_EQ(ReadFile(path_), "line\nafter reopen\n");
}

}  // namespace
}  // namespace pd::logfile
