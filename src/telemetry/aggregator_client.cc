#include "telemetry/aggregator_client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/hostport.h"
#include "base/unique_fd.h"

namespace pd::aggregator {

namespace {

std::string SockaddrText(const sockaddr_storage& sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(&sa);
  inet_ntop(AF_INET, &in4->sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(in4->sin_port));
}

Result<sockaddr_storage> ResolveUDP(std::string_view network, std::string_view address) {
  auto parts = SplitHostPort(address);
  if (!parts) return parts.error();
  addrinfo hints{};
  hints.ai_family = network == "udp4" ? AF_INET : network == "udp6" ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const std::string& host = parts->host;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), parts->port.c_str(), &hints, &res);
  if (rc != 0) {
    return Error(fmt::format("lookup {}: {}", address, gai_strerror(rc)),
                 ErrorKind::kNameResolution);
  }
  sockaddr_storage dst{};
  std::memcpy(&dst, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  return dst;
}

class UdpClient final : public Client {
 public:
  UdpClient(UniqueFd conn, sockaddr_storage dst) : conn_(std::move(conn)), dst_(dst) {}

  std::string Addr() const override { return SockaddrText(dst_); }
  void Close() override { conn_.reset(); }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}

  Result<std::size_t> Write(std::string_view data) override {
    if (!conn_.valid()) return Error("write udp " + Addr() + ": closed", ErrorKind::kClosed);
    socklen_t len = dst_.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    for (;;) {
      ssize_t n = ::sendto(conn_.get(), data.data(), data.size(), MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&dst_), len);
      if (n >= 0) return static_cast<std::size_t>(n);
      const int err = errno;  // before the message text is built, which may change it
      if (err != EINTR) return Error::FromErrno("write udp " + Addr(), err);
    }
  }

 private:
  UniqueFd conn_;  // unconnected, bound to an ephemeral local port
  sockaddr_storage dst_;
};

Result<std::unique_ptr<Client>> NewUdpClient(std::string_view network, std::string_view address) {
  auto dst = ResolveUDP(network, address);
  if (!dst) return dst.error();
  UniqueFd fd(::socket(dst->ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::FromErrno("socket", errno);
  sockaddr_storage local{};
  local.ss_family = dst->ss_family;
  socklen_t len = dst->ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), len) != 0) {
    return Error::FromErrno("bind udp", errno);
  }
  return std::unique_ptr<Client>(std::make_unique<UdpClient>(std::move(fd), *dst));
}

// Bounds a Unix stream connect: the kernel waits for room in the listener's queue no longer than
// the send timeout, then fails with EAGAIN. (Sends go without waiting and poll for room.)
void SetSendTimeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool TimedOut(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

Status ConnectUnix(const UniqueFd& fd, const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) {
    return Error(fmt::format("dial unix {}: path too long", path), ErrorKind::kURL);
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    const int err = errno;
    if (TimedOut(err)) return Error("dial unix " + path + ": i/o timeout", ErrorKind::kTimeout);
    if (err != EINTR) return Error::FromErrno("dial unix " + path, err);
  }
  return {};
}

class UnixClient final : public Client {
 public:
  UnixClient(std::string path, UnixDeadlines deadlines)
      : deadlines_(deadlines), dst_(std::move(path)) {}

  std::string Addr() const override {
    std::lock_guard lock(mux_);
    return closed_ ? "<nil>" : dst_;
  }
  void Close() override {
    std::lock_guard lock(mux_);
    conn_.reset();
    dst_.clear();
    closed_ = true;
  }
  bool IsPacketOriented() const override { return false; }
  void Reset() override {
    std::lock_guard lock(mux_);
    conn_.reset();
  }

  Result<std::size_t> Write(std::string_view data) override {
    std::lock_guard lock(mux_);
    if (closed_) return Error("UnixClient.Write: closed", ErrorKind::kClosed);
    if (!conn_.valid()) {
      if (Status st = Connect(); !st) return st.error();
    }
    const std::string_view one[] = {data};
    BatchResult r = SendMessages(one);
    if (r.err) return *r.err;
    return data.size();
  }

  BatchResult WriteBatch(std::span<const std::string_view> messages) override {
    std::lock_guard lock(mux_);
    if (closed_) return {0, 0, Error("UnixClient.Write: closed", ErrorKind::kClosed)};
    if (!conn_.valid()) {
      if (Status st = Connect(); !st) return {0, 0, st.error()};
    }
    return SendMessages(messages);
  }

 private:
  Status Connect() {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    Status st = Status(Error::FromErrno("socket", errno));
    if (fd.valid()) {
      SetSendTimeout(fd.get(), deadlines_.connect);
      st = ConnectUnix(fd, dst_);
    }
    if (!st)
      return Error::WithCause("UnixClient.Write: cannot connect", ErrorKind::kNetwork, st.error());
    conn_ = std::move(fd);
    return {};
  }

  // Waits a little for room in the socket; the timeout error once `deadline` passed. The kernel
  // reports a Unix stream socket writable only when the reader has drained three quarters of its
  // buffer, while a send succeeds as soon as it has taken one whole chunk (up to ~36 KiB): trying
  // again every kRetry lets a slow reader move the messages on chunk by chunk, so the deadline
  // measures progress rather than the poll threshold. A poll that fails fails the write, rather
  // than letting the sender spin on the socket until the deadline.
  Status WaitWritable(std::chrono::steady_clock::time_point deadline) {
    constexpr std::chrono::milliseconds kRetry{100};
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return Error("write unix " + dst_ + ": i/o timeout", ErrorKind::kTimeout);
    }
    pollfd p{conn_.get(), POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(std::min(left, kRetry).count())) < 0) {
      const int err = errno;
      if (err != EINTR) return Error::FromErrno("write unix " + dst_ + ": poll", err);
    }
    return {};  // the next send tells whether there is room
  }

  // Sends the messages back to back, each of which must arrive whole: one call while the socket
  // has room, more while the aggregator reads. Each message may take the write deadline from the
  // end of the one before it, so a reader that takes a few bytes now and then cannot hold the
  // sender for ever. A failure drops the connection.
  BatchResult SendMessages(std::span<const std::string_view> messages) {
    constexpr std::size_t kMaxParts = 64;
    BatchResult r;
    std::size_t offset = 0;  // into messages[r.whole]
    auto deadline = std::chrono::steady_clock::now() + deadlines_.write;
    while (r.whole < messages.size()) {
      if (messages[r.whole].size() == offset) {  // an empty message
        r.whole++;
        offset = 0;
        continue;
      }
      iovec parts[kMaxParts];
      std::size_t count = 0;
      for (std::size_t i = r.whole; i < messages.size() && count < kMaxParts; i++) {
        const std::size_t skip = i == r.whole ? offset : 0;
        parts[count++] = {const_cast<char*>(messages[i].data() + skip), messages[i].size() - skip};
      }
      msghdr mh{};
      mh.msg_iov = parts;
      mh.msg_iovlen = count;
      ssize_t n = ::sendmsg(conn_.get(), &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
      const int err = n < 0 ? errno : 0;
      if (err == EINTR) continue;
      if (TimedOut(err)) {
        if (Status st = WaitWritable(deadline); !st) return Failed(r, offset, st.error());
        continue;
      }
      if (n < 0) return Failed(r, offset, Error::FromErrno("write unix " + dst_, err));
      if (n == 0) {
        return Failed(r, offset,
                      Error(fmt::format("UnixClient.Write: Write returned with nr={} for write "
                                        "len={}",
                                        offset, messages[r.whole].size()),
                            ErrorKind::kNetwork));
      }
      for (auto left = static_cast<std::size_t>(n); left > 0 && r.whole < messages.size();) {
        const std::size_t take = std::min(left, messages[r.whole].size() - offset);
        offset += take;
        left -= take;
        if (offset == messages[r.whole].size()) {
          r.whole++;
          offset = 0;
          deadline = std::chrono::steady_clock::now() + deadlines_.write;
        }
      }
    }
    return r;
  }

  BatchResult Failed(BatchResult r, std::size_t sent, Error err) {
    conn_.reset();
    r.sent = sent;
    r.err = std::move(err);
    return r;
  }

  const UnixDeadlines deadlines_;
  mutable std::mutex mux_;
  std::string dst_;      // guarded by mux_
  UniqueFd conn_;        // guarded by mux_; connected lazily
  bool closed_ = false;  // guarded by mux_
};

std::mutex dummy_mu;
std::string dummy_output;  // guarded by dummy_mu

class DummyClient final : public Client {
 public:
  std::string Addr() const override { return "dummy"; }
  void Close() override {}
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  Result<std::size_t> Write(std::string_view data) override {
    std::lock_guard lock(dummy_mu);
    dummy_output.append(data);
    if (data.empty() || data.back() != '\n') dummy_output.push_back('\n');
    return data.size();
  }
};

}  // namespace

Client::BatchResult Client::WriteBatch(std::span<const std::string_view> messages) {
  BatchResult r;
  for (; r.whole < messages.size(); r.whole++) {
    Result<std::size_t> sent = Write(messages[r.whole]);
    if (!sent) {
      r.err = sent.error();
      return r;
    }
    if (*sent != messages[r.whole].size()) {
      r.sent = *sent;
      return r;
    }
  }
  return r;
}

Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address,
                                          UnixDeadlines deadlines) {
  if (address == kDummyAddress) return std::unique_ptr<Client>(std::make_unique<DummyClient>());
  if (network == "auto") network = address.starts_with("/") ? "unix" : "udp";
  if (network == "unix") {
    return std::unique_ptr<Client>(std::make_unique<UnixClient>(std::string(address), deadlines));
  }
  if (network == "udp" || network == "udp4" || network == "udp6") {
    return NewUdpClient(network, address);
  }
  return Error(fmt::format("unknown network {}", network), ErrorKind::kURL);
}

std::string TakeDummyOutput() {
  std::lock_guard lock(dummy_mu);
  return std::exchange(dummy_output, {});
}

}  // namespace pd::aggregator
