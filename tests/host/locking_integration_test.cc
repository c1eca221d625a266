// Separate processes contend for the instance lock, as two agents on one host would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "host/locking.h"
#include "support/support.h"

namespace pd::locking {
namespace {

using pd::testing::TempDir;

// A forked process that runs `body`, writes its one-line report to a pipe and then waits until the
// parent lets it go (closes its end of the second pipe) before it exits.
class LockHolder {
 public:
  explicit LockHolder(const std::function<std::string()>& body, bool hold) {
    int report[2], release[2];
    if (pipe(report) != 0 || pipe(release) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      close(report[0]);
      close(release[1]);
      alarm(20);  // a lock call that blocks ends the process instead of the test run
      std::string line = body() + "\n";
      if (write(report[1], line.data(), line.size()) < 0) _exit(2);
      char c;
      if (hold) (void)!read(release[0], &c, 1);
      _exit(0);
    }
    close(report[1]);
    close(release[0]);
    report_fd_ = report[0];
    release_fd_ = release[1];
  }
  ~LockHolder() {
    Release();
    close(report_fd_);
  }

  std::string Report() {
    std::string out;
    char c;
    while (read(report_fd_, &c, 1) == 1 && c != '\n') out += c;
    return out;
  }
  // Lets the process exit and returns its wait status.
  int Release() {
    if (release_fd_ >= 0) close(release_fd_);
    release_fd_ = -1;
    if (pid_ > 0) waitpid(pid_, &status_, 0);
    pid_ = -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int report_fd_ = -1;
  int release_fd_ = -1;
  int status_ = 0;
};

std::string TryLock(const std::string& dir) {
  Status st = LockProcess(dir, "pd-redis-metrics.lock");
  if (st.ok()) return "locked";
  return std::to_string(st.error().code()) + " " + st.error().message();
}

TEST(LockProcessTest, SecondProcessFailsUntilTheFirstExits) {
  TempDir tmp;
  const std::string dir = tmp / "run/lock/palimond";
  const std::string file = dir + "/pd-redis-metrics.lock";

  LockHolder first([&] { return TryLock(dir); }, true);
  ASSERT_EQ(first.Report(), "locked");

  LockHolder second([&] { return TryLock(dir); }, false);
  EXPECT_EQ(second.Report(), std::to_string(EWOULDBLOCK) + " lock " + file +
                                 ": flock: resource temporarily unavailable");
  int status = second.Release();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  status = first.Release();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(std::filesystem::exists(file));  // the file outlives the lock

  LockHolder third([&] { return TryLock(dir); }, false);
  EXPECT_EQ(third.Report(), "locked");

  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);
}

TEST(LockProcessTest, UncreatableDirectoryEndsTheProcess) {
  TempDir tmp;
  pd::testing::WriteFile(tmp / "file", "");
  const std::string dir = tmp / "file/sub";
  const std::string log = tmp / "stderr";
  LockHolder holder(
      [&] {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        return TryLock(dir);  // ends the process before any report
      },
      false);
  EXPECT_EQ(holder.Report(), "");
  int status = holder.Release();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  const std::string text = pd::testing::ReadFile(log);
  EXPECT_NE(text.find("[FATAL] "), std::string::npos) << text;
  EXPECT_NE(text.find("error creating locking directory (" + dir + "): mkdir " + dir +
                      ": not a directory\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace pd::locking
