// For death tests of the exits' watchdog: standard error made a full pipe that nobody reads.
#pragma once

#include <fcntl.h>
#include <unistd.h>

namespace pd::testing {

// Points descriptor 2 at a full pipe, so the next line written there blocks for ever. Runs in a
// death test's child; ends it with status 90 when no pipe can be made.
inline void BlockStandardError() {
  int fds[2];
  if (pipe(fds) != 0) _exit(90);
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  char buf[4096] = {};
  while (write(fds[1], buf, sizeof buf) > 0) {
  }
  fcntl(fds[1], F_SETFL, 0);
  dup2(fds[1], 2);
}

}  // namespace pd::testing
