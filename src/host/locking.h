// The single-instance lock: an exclusive advisory lock on a file that a running agent holds for
// the rest of its life, so a second agent with the same lock file refuses to start.
#pragma once

#include <string>

#include "base/error.h"

namespace pd::locking {

// Creates `dir` (with parents, mode 0755; failure ends the process through a FATAL line), opens or
// creates dir/name (read-only, mode 0400) and takes the lock without waiting. On success the file
// stays open, and the lock held, until the process ends. A lock held by another process fails at
// once with the system error (code EWOULDBLOCK). Call once, at start-up.
Status LockProcess(const std::string& dir, const std::string& name);

// Takes an exclusive whole-file lock on `fd` without waiting.
Status LockFile_NoBlock(int fd);

}  // namespace pd::locking
