// Small facts about the host operating system: symbolic link targets and the kernel release.
// Stateless; thread-safe.
#pragma once

#include <unistd.h>

#include <string>

#include "base/error.h"
#include "base/unique_fd.h"

namespace pd::os {

// open(2) with O_CLOEXEC added; errors "open <path>: <system error>".
Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode = 0);

// The target of the symbolic link `path` (relative paths from the current directory), however long.
// Errors: "readlink <path>: <system error>", kind kIO with errno as code.
Result<std::string> Readlink(const std::string& path);

// The first `max_bytes` bytes of a file (all of a /proc file that fits).
Result<std::string> ReadFile(const std::string& path, size_t max_bytes);

// The kernel release ("6.1.0-18-amd64"): <proc_root>/sys/kernel/osrelease up to its first line
// feed.
Result<std::string> GetOsRelease(const std::string& proc_root = "/proc");

}  // namespace pd::os
