// Proxies on loopback for tests: real SOCKS5 servers (danted without authentication, microsocks
// with a user name and password), a real HTTP CONNECT proxy (tinyproxy), and a scripted SOCKS5
// peer that answers fixed bytes and records what the client sent. Each takes a free port, is
// ready when its constructor returns and stops on destruction.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"

namespace pd::testing {

// A proxy server process on 127.0.0.1:port().
class ProxyProcess {
 public:
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // The server's own log (connections it carried, refusals).
  std::string log() const { return ReadFile(dir_ / "proxy.log"); }

 protected:
  ProxyProcess() : port_(FreeTcpPort()) {}
  void Start(std::vector<std::string> argv);

  TempDir dir_;
  int port_;
  std::optional<ChildProcess> process_;
};

// danted, SOCKS5 without authentication, to any destination.
class Danted : public ProxyProcess {
 public:
  Danted();
};

// microsocks, SOCKS5 that requires user name and password authentication.
class Microsocks : public ProxyProcess {
 public:
  Microsocks(const std::string& user, const std::string& password);
};

// tinyproxy, HTTP proxy with CONNECT to every port; with Basic authentication when `user` is set.
class Tinyproxy : public ProxyProcess {
 public:
  explicit Tinyproxy(const std::string& user = "", const std::string& password = "");
};

// What a scripted SOCKS5 peer answers at each step. A reply of std::nullopt keeps the connection
// open without answering; an empty reply closes it. The peer reads each client message whole by
// the protocol's framing (greeting, user/password sub-negotiation, connect request) before it
// answers, and reads the sub-negotiation only when its greeting reply selected method 2.
struct SocksScript {
  std::optional<std::string> greeting_reply = std::string("\x05\x00", 2);
  std::optional<std::string> auth_reply = std::string("\x01\x00", 2);
  std::optional<std::string> connect_reply;
};

class FakeSocksPeer {
 public:
  explicit FakeSocksPeer(SocksScript script);
  ~FakeSocksPeer();
  FakeSocksPeer(const FakeSocksPeer&) = delete;
  FakeSocksPeer& operator=(const FakeSocksPeer&) = delete;

  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // The client's messages in the order received, across connections.
  std::vector<std::string> received() const;

 private:
  void Serve();
  void Converse(int fd);
  bool ReadExactly(int fd, size_t n, std::string& out);
  bool Reply(int fd, const std::optional<std::string>& reply);

  SocksScript script_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> received_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace pd::testing
