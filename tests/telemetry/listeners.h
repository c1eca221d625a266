// Loopback peers for the aggregator tests: a UDP socket and a Unix stream listener that receive
// what the sender writes. Single-threaded; each belongs to one test.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "telemetry/aggregator_codec.h"

namespace pd::aggregator::testpeer {

inline bool Readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

class UdpListener {
 public:
  UdpListener() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      throw std::runtime_error("udp listener: bind failed");
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~UdpListener() { Close(); }
  UdpListener(const UdpListener&) = delete;
  UdpListener& operator=(const UdpListener&) = delete;

  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // The next datagram, or nullopt when none came within the time.
  std::optional<std::string> Recv(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (!Readable(fd_, timeout)) return std::nullopt;
    std::string buf(65536, '\0');
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class UnixListener {
 public:
  explicit UnixListener(std::string path) : path_(std::move(path)) { Start(); }
  ~UnixListener() { Stop(); }
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  void Start() {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listen_fd_, 8) != 0) {
      throw std::runtime_error("unix listener: bind failed on " + path_);
    }
    reader_ = BinaryStreamReader();
  }
  // Closes the connection and the listening socket and removes the path.
  void Stop() {
    if (conn_fd_ >= 0) ::close(conn_fd_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    conn_fd_ = listen_fd_ = -1;
    ::unlink(path_.c_str());
  }
  // The next whole binary message from the current connection (accepting one first when
  // needed), or nullopt when none came within the time.
  std::optional<std::vector<telemetry::Observation>> ReadMessage(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto next = reader_.Next();
      if (!next.ok()) throw std::runtime_error(next.error().message());
      if (*next) return std::move(**next);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      if (conn_fd_ < 0) {
        if (!Readable(listen_fd_, left)) return std::nullopt;
        conn_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        continue;
      }
      if (!Readable(conn_fd_, left)) return std::nullopt;
      char buf[8192];
      ssize_t n = ::read(conn_fd_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      raw_.append(buf, static_cast<std::size_t>(n));
      reader_.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
    }
  }
  // Every byte read so far.
  const std::string& raw() const { return raw_; }

 private:
  std::string path_;
  int listen_fd_ = -1;
  int conn_fd_ = -1;
  BinaryStreamReader reader_;
  std::string raw_;
};

}  // namespace pd::aggregator::testpeer
