/*
 * Tests Readlink and GetOsRelease against real files in a temporary directory. Readlink must
 * return symlink targets of many lengths, resolve a relative link against the working directory,
 * and report failures as "readlink <path>: <errno text>". GetOsRelease must return only the first
 * line of sys/kernel/osrelease under a given proc root, report a missing root with the full path
 * it opened, and read the live kernel's release when given no root.
 */
#include "host/os.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/support.h"

namespace pd::os {
namespace {

using pd::testing::TempDir;

TEST(ReadlinkTest, TargetsOfEveryLength) {
  TempDir dir;
  // The lengths sit around 128 and 256 and reach 4000, so a target of any size must come back
  // whole and not cut short.
  for (size_t len : {1u, 127u, 128u, 129u, 255u, 256u, 1000u, 4000u}) {
    SCOPED_TRACE(len);
    const std::string target = std::string(len, 'a');
    const std::string link = dir / ("link" + std::to_string(len));
    // symlink does not need the target to exist, so a run of 'a's serves as a target of exact
    // length.
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    auto got = Readlink(link);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, target);
  }
}

TEST(ReadlinkTest, RelativePathAndErrors) {
  TempDir dir;
  ASSERT_EQ(symlink("socket:[123]", (dir / "3").c_str()), 0);
  auto cwd = std::filesystem::current_path();
  // The working directory is restored before any ASSERT, because a failing ASSERT returns at once
  // and would leave later tests in the temporary directory.
  std::filesystem::current_path(dir.path());
  auto got = Readlink("3");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "socket:[123]");

  auto missing = Readlink(dir / "absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "readlink " + (dir / "absent") + ": no such file or directory");
  pd::testing::WriteFile(dir / "plain", "x");
  // A regular file is not a link, so readlink fails with EINVAL, which shows up as "invalid
  // argument".
  auto not_link = Readlink(dir / "plain");
  ASSERT_FALSE(not_link.ok());
  EXPECT_EQ(not_link.error().message(), "readlink " + (dir / "plain") + ": invalid argument");
}

TEST(GetOsReleaseTest, FirstLineOfTheKernelRelease) {
  TempDir proc;
  std::filesystem::create_directories(proc.path() / "sys/kernel");
  pd::testing::WriteFile(proc / "sys/kernel/osrelease", "6.1.0-18-amd64\nsecond\n");
  // Only the text before the first line feed is kept: the file's "second" line and its newline are
  // dropped.
  auto release = GetOsRelease(proc.path().string());
  ASSERT_TRUE(release.ok());
  EXPECT_EQ(*release, "6.1.0-18-amd64");

  // With no such root, the error names the whole path that was opened, not just the root.
  auto missing = GetOsRelease((proc / "absent"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "open " + (proc / "absent") + "/sys/kernel/osrelease: no such file or directory");

  // The live kernel's release reads as a version-like text.
  auto live = GetOsRelease();
  ASSERT_TRUE(live.ok());
  EXPECT_FALSE(live->empty());
  EXPECT_EQ(live->find('\n'), std::string::npos);
}

}  // namespace
}  // namespace pd::os
