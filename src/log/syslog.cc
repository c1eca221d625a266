#include "log/syslog.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <utility>

namespace pd::syslog {

namespace {

// "Jan  2 15:04:05" in local time, as local daemons expect it.
std::string Stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%b %e %H:%M:%S", &tm);
  return std::string(buf, n);
}

// The errors of a send whose socket no longer leads to a daemon: it restarted or its socket was
// replaced or removed. Anything else (a full queue past the send timeout above all) is not
// mended by connecting again.
bool SocketGone(int err) {
  return err == ECONNREFUSED || err == ENOTCONN || err == ECONNRESET || err == EPIPE ||
         err == ENOENT || err == EBADF || err == EDESTADDRREQ;
}

}  // namespace

Writer::Writer(std::string path, int priority, std::string tag,
               std::chrono::milliseconds send_timeout)
    : path_(std::move(path)),
      priority_(priority),
      tag_(std::move(tag)),
      send_timeout_(send_timeout) {}

Writer::~Writer() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<Writer>> Writer::Dial(std::string_view socket_path, int priority,
                                             std::string tag,
                                             std::chrono::milliseconds send_timeout) {
  if (tag.empty()) tag = program_invocation_short_name;
  std::string path(socket_path.empty() ? kDefaultSocket : socket_path);
  std::unique_ptr<Writer> w(new Writer(std::move(path), priority, std::move(tag), send_timeout));
  if (Status s = w->connect(); !s) return s.error();
  return w;
}

Status Writer::connect() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.size() >= sizeof addr.sun_path) {
    return Error(fmt::format("dial unixgram {}: socket path too long", path_), ErrorKind::kNetwork);
  }
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::FromErrno("dial unixgram " + path_, errno);
  auto usecs = std::chrono::duration_cast<std::chrono::microseconds>(send_timeout_).count();
  timeval tv{static_cast<time_t>(usecs / 1000000), static_cast<suseconds_t>(usecs % 1000000)};
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return Error::FromErrno("dial unixgram " + path_, err);
  }
  fd_ = fd;
  return {};
}

std::string Writer::frame(std::string_view message) const {
  std::string packet =
      fmt::format("<{}>{} {}[{}]: {}", priority_, Stamp(), tag_, getpid(), message);
  if (packet.back() != '\n') packet += '\n';
  return packet;
}

Status Writer::send(const std::string& packet) {
  ssize_t n;
  do {
    n = ::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Error::FromErrno("write unixgram " + path_, errno);
  return {};
}

Status Writer::Write(std::string_view message) {
  const std::string packet = frame(message);
  if (fd_ >= 0) {
    // A slow daemon costs this line one send timeout, never two: the line lock is held meanwhile.
    Status sent = send(packet);
    if (sent || !SocketGone(sent.error().code())) return sent;
  }
  if (Status s = connect(); !s) return s;
  return send(packet);
}

}  // namespace pd::syslog
