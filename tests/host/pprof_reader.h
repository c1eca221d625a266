// Reads a profile the way a user would: `go tool pprof -raw` on the bytes, without symbolizing
// (so only the names the profile itself carries appear).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "support/support.h"

namespace pd::testing {

// pprof's text dump of `profile`; fails the test when pprof does not read it.
inline std::string PprofRaw(const std::string& profile) {
  TempDir dir;
  WriteFile(dir / "profile.pb.gz", profile);
  ChildProcess pprof({{"go", "tool", "pprof", "-raw", "-symbolize=none", dir / "profile.pb.gz"},
                      {{"HOME", dir.path().string()}},
                      dir / "out.txt",
                      ""});
  std::optional<int> status = pprof.Wait(std::chrono::seconds(60));
  const std::string out = ReadFile(dir / "out.txt");
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << out;
  return out;
}

}  // namespace pd::testing
