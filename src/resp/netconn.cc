/*
 * Dials TCP connections and moves bytes over them, either directly on a non-blocking socket or
 * through an OpenSSL session set up by StartTLS. DialTCP resolves the address, tries each result
 * in turn with ConnectOne under one shared deadline, and wraps the first connected descriptor in a
 * NetConn. Every blocking step is a non-blocking attempt followed by PollUntil, which turns an
 * optional steady-clock deadline into poll timeouts. Close only sets an atomic flag and shuts the
 * socket down; the destructor is what frees the session and closes the descriptor. Failures are
 * worded "op tcp local->remote: text", with a kind taken from errno.
 */
#include "resp/netconn.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/process.h"

namespace pd::redis {

namespace {

using Clock = std::chrono::steady_clock;

// ECONNREFUSED maps to kConnectionRefused and ETIMEDOUT to kTimeout; any other errno falls back to
// kNetwork.
ErrorKind KindOfErrno(int err) {
  if (err == ECONNREFUSED) return ErrorKind::kConnectionRefused;
  if (err == ETIMEDOUT) return ErrorKind::kTimeout;
  return ErrorKind::kNetwork;
}

// Any family other than AF_INET is read as IPv6 and written in brackets, as in "[::1]:6379", so
// that the port stays separable from the address.
std::string FormatSockaddr(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
}

// Returns "?" when getsockname fails, so that a message can still be built.
std::string LocalName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return FormatSockaddr(reinterpret_cast<sockaddr*>(&ss));
}

// Milliseconds poll may wait before the deadline, rounded up so a wait never ends early; -1 for
// none, 0 once it passed.
int PollMillis(const Deadline& deadline) {
  // An empty Deadline means no limit, which poll expresses as -1. For example, 1.2 ms left rounds
  // up to 2, and more than INT_MAX ms is capped at INT_MAX.
  if (!deadline) return -1;
  const auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Waits for `events` on `fd`; false once the deadline passed.
bool PollUntil(int fd, short events, const Deadline& deadline) {
  // When poll times out it returns 0, and the loop goes round again until PollMillis reaches 0 and
  // reports the deadline. EINTR simply retries with the time that is left.
  for (;;) {
    const int ms = PollMillis(deadline);
    if (ms == 0) return false;
    pollfd p{fd, events, 0};
    const int r = poll(&p, 1, ms);
    if (r > 0 || (r < 0 && errno != EINTR)) return true;  // the next operation reports errors
  }
}

struct AddrInfoFree {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

Result<AddrInfoPtr> Resolve(std::string_view network, const HostPort& hp) {
  addrinfo hints{};
  // "tcp4" and "tcp6" restrict the lookup to one family. Plain "tcp" accepts both, and getaddrinfo
  // decides their order.
  hints.ai_family = network == "tcp4" ? AF_INET : network == "tcp6" ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // An empty host is passed as null, so getaddrinfo resolves the local host.
  const char* host = hp.host.empty() ? nullptr : hp.host.c_str();
  const int rc = getaddrinfo(host, hp.port.c_str(), &hints, &res);
  if (rc == 0) return AddrInfoPtr(res);
  if (rc == EAI_SERVICE) {
    return Error(fmt::format("dial {}: lookup {}/{}: unknown port", network, network, hp.port),
                 ErrorKind::kURL);
  }
  // EAI_SYSTEM carries its real cause in errno. Other codes use the resolver's text with the first
  // letter lowered by adding 32, so 'T' becomes 't' and the text fits after "lookup host: ".
  std::string why = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host" : gai_strerror(rc);
  if (rc == EAI_SYSTEM) why = ErrnoText(errno);
  if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z') why[0] = static_cast<char>(why[0] + 32);
  return Error(fmt::format("dial {}: lookup {}: {}", network, hp.host, why),
               ErrorKind::kNameResolution);
}

// The probe idle time and the probe interval are both set to `period`. TCP_NODELAY turns off Nagle
// batching so that small commands go out at once. Each setsockopt result is ignored.
void SetKeepAlive(int fd, std::chrono::seconds period) {
  const int on = 1;
  const int secs = static_cast<int>(period.count());
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Connects one non-blocking socket to `ai`; the descriptor, or the error text and errno.
Result<int> ConnectOne(std::string_view network, const addrinfo* ai, const Deadline& deadline) {
  const std::string target = FormatSockaddr(ai->ai_addr);
  const int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return Error(fmt::format("dial {} {}: socket: {}", network, target, ErrnoText(errno)),
                 KindOfErrno(errno), errno);
  }
  int err = 0;
  // A non-blocking connect normally fails with EINPROGRESS. EINTR also leaves the connect running
  // in the background, so both cases wait for the socket to become writable and then read the
  // outcome from SO_ERROR.
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) err = errno;
  if (err == EINPROGRESS || err == EINTR) {
    if (!PollUntil(fd, POLLOUT, deadline)) {
      close(fd);
      // Reported as kTimeout with ETIMEDOUT, so that DialTCP stops trying further addresses once
      // the shared deadline is spent.
      return Error(fmt::format("dial {} {}: i/o timeout", network, target), ErrorKind::kTimeout,
                   ETIMEDOUT);
    }
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  }
  if (err != 0) {
    close(fd);
    return Error(fmt::format("dial {} {}: connect: {}", network, target, ErrnoText(err)),
                 KindOfErrno(err), err);
  }
  return fd;
}

// Uses the reason of the newest queued OpenSSL error. When the queue is empty it says "EOF", which
// is why every caller clears the queue before the call it reports on.
std::string OpenSSLReason() {
  const unsigned long e = ERR_peek_last_error();
  const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
  return reason != nullptr ? reason : "EOF";
}

}  // namespace

Deadline DeadlineIn(std::chrono::nanoseconds timeout) {
  // A zero or negative timeout means no deadline at all, not a deadline that has already passed.
  if (timeout <= std::chrono::nanoseconds::zero()) return std::nullopt;
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
}

Result<std::unique_ptr<NetConn>> NetConn::DialTCP(std::string_view network,
                                                  std::string_view address,
                                                  std::chrono::nanoseconds connect_timeout,
                                                  std::chrono::seconds keep_alive) {
  MakeBrokenPipesHarmless();  // OpenSSL writes to the socket without MSG_NOSIGNAL
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Error(fmt::format("dial {}: unknown network {}", network, network), ErrorKind::kURL);
  }
  auto hp = SplitHostPort(address);
  // The address is split into host and port before the deadline starts, so a malformed address
  // costs no connect time.
  if (!hp) return hp.error().Wrap(fmt::format("dial {}", network));
  const Deadline deadline = DeadlineIn(connect_timeout);
  auto addrs = Resolve(network, *hp);
  if (!addrs) return addrs.error();
  std::optional<Error> first;
  // Every address gets the same deadline. A refused or unreachable address moves on to the next,
  // while a timeout ends the loop because the time is already used up.
  for (const addrinfo* ai = addrs->get(); ai != nullptr; ai = ai->ai_next) {
    auto fd = ConnectOne(network, ai, deadline);
    if (fd) {
      SetKeepAlive(*fd, keep_alive);
      return std::unique_ptr<NetConn>(
          new NetConn(*fd, LocalName(*fd), FormatSockaddr(ai->ai_addr)));
    }
    // The error from the first address is the one returned, since it is usually the preferred
    // address.
    if (!first) first = fd.error();
    if (fd.error().kind() == ErrorKind::kTimeout) break;
  }
  return *first;
}

NetConn::NetConn(int fd, std::string local, std::string remote)
    : fd_(fd), local_(std::move(local)), remote_(std::move(remote)) {}

NetConn::~NetConn() {
  // The session is freed before the descriptor it was attached to is closed.
  if (ssl_ != nullptr) SSL_free(ssl_);
  close(fd_);
}

Error NetConn::OpError(std::string_view op, int err) const {
  return Error(fmt::format("{} tcp {}->{}: {}", op, local_, remote_, ErrnoText(err)),
               KindOfErrno(err), err);
}

Error NetConn::OpError(std::string_view op, std::string_view text, ErrorKind kind) const {
  return Error(fmt::format("{} tcp {}->{}: {}", op, local_, remote_, text), kind);
}

// The closed_ check comes after the wait because Close's shutdown is what wakes the poll. A woken
// task must then report the close rather than retry.
Status NetConn::Wait(short events, const Deadline& deadline, std::string_view op) {
  if (!PollUntil(fd_, events, deadline)) return OpError(op, "i/o timeout", ErrorKind::kTimeout);
  if (closed_) return OpError(op, "use of closed network connection", ErrorKind::kClosed);
  return {};
}

Result<std::size_t> NetConn::Read(char* p, std::size_t n) {
  if (ssl_ != nullptr) return ReadTLS(p, n);
  for (;;) {
    if (closed_) return OpError("read", "use of closed network connection", ErrorKind::kClosed);
    const ssize_t r = ::read(fd_, p, n);
    if (r > 0) return static_cast<std::size_t>(r);
    if (r == 0) {
      // A shutdown from Close makes a blocked read return 0. Looping back lets the closed_ check
      // report "use of closed network connection" instead of a peer EOF.
      if (closed_) continue;
      return std::size_t{0};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return OpError("read", errno);
    if (Status s = Wait(POLLIN, read_deadline_, "read"); !s) return s.error();
  }
}

Status NetConn::Write(const char* p, std::size_t n) {
  if (ssl_ != nullptr) return WriteTLS(p, n);
  while (n > 0) {
    if (closed_) return OpError("write", "use of closed network connection", ErrorKind::kClosed);
    // MSG_NOSIGNAL turns a write to a broken connection into EPIPE instead of SIGPIPE. A partial
    // send advances p and loops until all n bytes are written.
    const ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
    if (w >= 0) {
      p += w;
      n -= static_cast<std::size_t>(w);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return OpError("write", errno);
    if (Status s = Wait(POLLOUT, write_deadline_, "write"); !s) return s;
  }
  return {};
}

Status NetConn::Close() {
  // exchange makes exactly one caller see false, so only the first Close shuts the socket down.
  if (closed_.exchange(true)) {
    return OpError("close", "use of closed network connection", ErrorKind::kClosed);
  }
  shutdown(fd_, SHUT_RDWR);  // wakes a task blocked in Read or Write
  return {};
}

namespace {

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

Result<std::unique_ptr<SSL_CTX, CtxFree>> MakeContext(const TLSOptions& opts) {
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Error("tls: " + OpenSSLReason(), ErrorKind::kNetwork);
  // TLS 1.2 is the lowest protocol version accepted. SSL_OP_IGNORE_UNEXPECTED_EOF makes a peer
  // that closes without close_notify look like a clean end of stream, which ReadTLS then returns
  // as 0.
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  // When verification is skipped, no trusted roots are loaded at all.
  if (opts.skip_verify) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    return ctx;
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // An empty ca_file uses OpenSSL's default verify paths; otherwise only that file's roots are
  // trusted.
  const int loaded = opts.ca_file.empty()
                         ? SSL_CTX_set_default_verify_paths(ctx.get())
                         : SSL_CTX_load_verify_locations(ctx.get(), opts.ca_file.c_str(), nullptr);
  if (loaded != 1) {
    return Error(fmt::format("tls: loading trusted roots {}: {}", opts.ca_file, OpenSSLReason()),
                 ErrorKind::kIO);
  }
  return ctx;
}

bool IsIPLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// An IP literal is checked against the certificate's IP entries and is not sent as SNI. A host
// name is sent as SNI and also checked as the expected host. With skip_verify, a failed setup is
// ignored.
Status NameTheServer(SSL* ssl, const TLSOptions& opts) {
  const bool ok =
      IsIPLiteral(opts.server_name)
          ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), opts.server_name.c_str()) == 1
          : SSL_set_tlsext_host_name(ssl, opts.server_name.c_str()) == 1 &&
                SSL_set1_host(ssl, opts.server_name.c_str()) == 1;
  if (opts.skip_verify || ok) return {};
  return Error(fmt::format("tls: invalid server name {}", opts.server_name), ErrorKind::kURL);
}

}  // namespace

Status NetConn::StartTLS(const TLSOptions& opts, Deadline deadline) {
  auto ctx = MakeContext(opts);
  if (!ctx) return ctx.error();
  SSL* ssl = SSL_new(ctx->get());
  if (ssl == nullptr) return Error("tls: " + OpenSSLReason(), ErrorKind::kNetwork);
  SSL_set_fd(ssl, fd_);
  // ssl_ is published under the lock before the handshake, so the destructor frees the session
  // even when the handshake fails. The lock is held for the whole handshake.
  std::lock_guard lock(ssl_mu_);
  ssl_ = ssl;  // freed by the destructor from here on
  if (Status s = NameTheServer(ssl, opts); !s) return s;
  for (;;) {
    ERR_clear_error();
    const int r = SSL_connect(ssl);
    if (r == 1) return {};
    const int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      // SSL_connect reports which direction it is blocked on, and the poll waits for exactly that
      // event before retrying.
      if (!PollUntil(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
        return Error(fmt::format("tls: handshake with {}: i/o timeout", remote_),
                     ErrorKind::kTimeout);
      }
      continue;
    }
    const long verify = SSL_get_verify_result(ssl);
    // A protocol error combined with a failed chain check is reported with the certificate
    // verification reason rather than the generic OpenSSL reason.
    if (e == SSL_ERROR_SSL && verify != X509_V_OK) {
      return Error(fmt::format("tls: failed to verify certificate: {}",
                               X509_verify_cert_error_string(verify)),
                   ErrorKind::kNetwork);
    }
    const std::string why =
        e == SSL_ERROR_SYSCALL && errno != 0 ? ErrnoText(errno) : OpenSSLReason();
    return Error(fmt::format("tls: handshake with {}: {}", remote_, why), ErrorKind::kNetwork);
  }
}

Result<std::size_t> NetConn::ReadTLS(char* p, std::size_t n) {
  // SSL_read takes an int length, so larger buffers are read in pieces of at most INT_MAX bytes.
  const int want = n > INT_MAX ? INT_MAX : static_cast<int>(n);
  for (;;) {
    if (closed_) return OpError("read", "use of closed network connection", ErrorKind::kClosed);
    int r, e;
    {
      std::lock_guard lock(ssl_mu_);
      ERR_clear_error();
      // errno is zeroed so that SSL_ERROR_SYSCALL with errno still 0 can be read as the peer
      // ending the stream, not as a system error.
      errno = 0;
      r = SSL_read(ssl_, p, want);
      e = SSL_get_error(ssl_, r);
    }
    if (r > 0) return static_cast<std::size_t>(r);
    if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno == 0)) {
      if (closed_) continue;
      return std::size_t{0};
    }
    if (e == SSL_ERROR_SYSCALL) return OpError("read", errno);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      return OpError("read", "tls: " + OpenSSLReason(), ErrorKind::kNetwork);
    }
    // A TLS read may need the socket to be writable, so the wanted direction decides the poll
    // event. The lock is already released here, so a writer can make progress during the wait.
    if (Status s = Wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, read_deadline_, "read"); !s) {
      return s.error();
    }
  }
}

Status NetConn::WriteTLS(const char* p, std::size_t n) {
  while (n > 0) {
    if (closed_) return OpError("write", "use of closed network connection", ErrorKind::kClosed);
    const int want = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    int r, e;
    {
      std::lock_guard lock(ssl_mu_);
      ERR_clear_error();
      errno = 0;
      r = SSL_write(ssl_, p, want);
      e = SSL_get_error(ssl_, r);
    }
    if (r > 0) {
      p += r;
      n -= static_cast<std::size_t>(r);
      continue;
    }
    // A syscall failure with no errno set is reported as EPIPE, which names a broken connection.
    if (e == SSL_ERROR_SYSCALL) return OpError("write", errno != 0 ? errno : EPIPE);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      return OpError("write", "tls: " + OpenSSLReason(), ErrorKind::kNetwork);
    }
    if (Status s = Wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, write_deadline_, "write");
        !s) {
      return s;
    }
  }
  return {};
}

}  // namespace pd::redis
