/*
 * Small wrappers over system calls that give host facts. Open adds O_CLOEXEC and retries on EINTR;
 * ReadFile and ReadRegularFile both open through it and share ReadUpTo, a bounded read loop, and
 * ReadRegularFile first checks the file's type, link count and size. Readlink grows its buffer
 * until the target fits. ThreadIDs lists /proc/self/task, MkdirAll creates each prefix of a path,
 * and GetOsRelease keeps the first line of the release file.
 */
#include "host/os.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace pd::os {

namespace {

// The kernel release is one short line; anything beyond this is not a release text.
constexpr size_t kMaxReleaseBytes = 4096;

}  // namespace

// Starts with 128 bytes and doubles. For a 200-byte target, the first call returns 128, which
// equals the buffer size, so the buffer becomes 256; the second call returns 200 and ends the
// loop.
Result<std::string> Readlink(const std::string& path) {
  std::vector<char> buf(128);
  for (;;) {
    ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return Error::FromErrno("readlink " + path, errno);
    // A target that fills the buffer may have been cut: try again with twice the room.
    if (static_cast<size_t>(n) < buf.size()) {
      std::string target(buf.data(), static_cast<size_t>(n));
      // readlink does not add a terminator, so the text ends at n bytes; only the part before any
      // NUL byte is kept.
      return target.substr(0, target.find('\0'));
    }
    buf.resize(buf.size() * 2);
  }
}

Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    // Only EINTR is retried; every other failure returns at once with the path in the message.
    if (errno != EINTR) return Error::FromErrno("open " + path, errno);
  }
}

namespace {

// At most `max_bytes` from `fd`, until its end.
Result<std::string> ReadUpTo(const UniqueFd& fd, const std::string& path, size_t max_bytes) {
  std::string text;
  char buf[4096];
  while (text.size() < max_bytes) {
    // Each read asks for no more than the room left, so the text never exceeds max_bytes; whatever
    // lies beyond the limit is left unread without an error.
    ssize_t n = read(fd.get(), buf, std::min(sizeof buf, max_bytes - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno("read " + path, errno);
    // A zero-byte read is the end of the file, which ends the loop before the limit.
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  auto fd = Open(path, O_RDONLY);
  if (!fd) return fd.error();
  return ReadUpTo(*fd, path, max_bytes);
}

std::vector<pid_t> ThreadIDs() {
  std::vector<pid_t> out;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    // Skips "." and ".." and any entry whose name does not start with a digit.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    out.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
  }
  closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  auto fd = Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd) return fd.error();
  struct stat st {};
  if (fstat(fd->get(), &st) != 0) return Error::FromErrno("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return Error("read " + path + ": not a regular file", ErrorKind::kIO);
  if (st.st_nlink != 1) {
    return Error(fmt::format("read {}: {} links to the file", path, st.st_nlink), ErrorKind::kIO);
  }
  const auto too_large = [&] {
    return Error(fmt::format("read {}: larger than {} bytes", path, max_bytes), ErrorKind::kIO);
  };
  // Rejects a file that is already too large before reading any of it.
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_large();
  // The file may grow after fstat: one byte more than the limit tells.
  Result<std::string> text = ReadUpTo(*fd, path, max_bytes + 1);
  if (text && text->size() > max_bytes) return too_large();
  return text;
}

Status MkdirAll(const std::filesystem::path& dir, mode_t mode) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // EEXIST counts as success for every prefix; a prefix that is a file makes the next mkdir
    // fail, and the final path is checked to be a directory below.
    if (mkdir(partial.c_str(), mode) == 0 || errno == EEXIST) continue;
    return Error::FromErrno("mkdir " + partial.string(), errno);
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return Error::FromErrno("stat " + dir.string(), errno);
  if (!S_ISDIR(st.st_mode))
    return Error("mkdir " + dir.string() + ": not a directory", ErrorKind::kIO);
  return {};
}

Result<std::string> GetOsRelease(const std::string& proc_root) {
  auto text = ReadFile(proc_root + "/sys/kernel/osrelease", kMaxReleaseBytes);
  if (!text) return text;
  // With no line feed, find gives npos and the whole text is kept.
  return text->substr(0, text->find('\n'));
}

}  // namespace pd::os
