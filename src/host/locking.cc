#include "host/locking.h"

#include <fcntl.h>
#include <sys/file.h>

#include <atomic>
#include <cerrno>

#include "host/os.h"
#include "log/log.h"

namespace pd::locking {

namespace {

// The descriptor whose lock this process holds. It is never closed, so the lock lives exactly as
// long as the process.
std::atomic<int> held_fd{-1};

}  // namespace

Status LockFile_NoBlock(int fd) {
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EINTR) return Error::FromErrno("flock", errno);
  }
}

Status LockProcess(const std::string& dir, const std::string& name) {
  if (Status made = os::MkdirAll(dir, 0755); !made) {
    log::Fatalf("error creating locking directory ({}): {}", dir, made.error());
  }
  const std::string path = (std::filesystem::path(dir) / name).string();
  auto fd = os::Open(path, O_RDONLY | O_CREAT, 0400);
  if (!fd) return fd.error();
  Status locked = LockFile_NoBlock(fd->get());
  if (!locked) return locked.error().Wrap("lock " + path);
  held_fd = fd->release();
  return {};
}

}  // namespace pd::locking
