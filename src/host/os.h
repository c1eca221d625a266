// Small facts about the host operating system: symbolic link targets and the kernel release.
// Stateless; thread-safe.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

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

// The whole of a file that somebody else may have planted: only a regular file with a single link
// (not a symbolic link, which is not followed, nor a device, FIFO or socket, which are never waited
// on, nor a hard link to a file elsewhere) of at most `max_bytes`. Errors name the path, never the
// content: "open <path>: too many levels of symbolic links", "read <path>: not a regular file",
// "read <path>: 2 links to the file", "read <path>: larger than N bytes".
Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes);

// The kernel ids of this process's threads, ascending, from /proc/self/task; empty when it cannot
// be read.
std::vector<pid_t> ThreadIDs();

// Creates `dir` and its missing parents with `mode` (less the umask); existing directories are left
// as they are. Errors: "mkdir <path>: <system error>", or "mkdir <dir>: not a directory".
Status MkdirAll(const std::filesystem::path& dir, mode_t mode);

// The kernel release ("6.1.0-18-amd64"): <proc_root>/sys/kernel/osrelease up to its first line
// feed.
Result<std::string> GetOsRelease(const std::string& proc_root = "/proc");

}  // namespace pd::os
