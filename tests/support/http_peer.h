// Loopback HTTP peers for transport tests: a scripted HTTP/1.1 server that records what it got
// and answers fixed bytes, a real TLS server (openssl s_server -www), and a listener that never
// answers (for the transport's time limits).
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"

namespace pd::testing {

// One request as the scripted server read it.
struct ReceivedRequest {
  std::string head;  // request line and headers, CR LF separated, without the blank line
  std::string body;  // Content-Length bytes
  int connection;    // 1 for the first accepted connection, 2 for the next, ...
};

// Serves every request on 127.0.0.1:port() with `response` (whole bytes: status line, headers,
// body), keeping connections open unless the response says "Connection: close", each connection
// on its own thread. Requests are bounded (64 KiB head, 1 MiB body); anything else closes the
// connection.
class ScriptedHttpServer {
 public:
  explicit ScriptedHttpServer(std::string response);
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  std::vector<ReceivedRequest> requests() const;

 private:
  void Serve();
  void ServeConnection(int fd, int number);

  std::string response_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd: set to end Serve
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<ReceivedRequest> requests_;  // guarded by mu_
  std::thread thread_;                     // accepts
  std::vector<std::thread> connections_;   // touched only by thread_ and, after it ends, ~
};

// A TCP listener on 127.0.0.1 that never accepts: connections complete in the kernel and then see
// no byte. With a full backlog, connection attempts get no answer at all.
class SilentListener {
 public:
  enum class Backlog { kOpen, kFull };
  explicit SilentListener(Backlog backlog = Backlog::kOpen);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }

 private:
  void FillBacklog();

  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// openssl s_server with the certificates given; answers "GET /" with 200 and a status page.
class TlsWwwServer {
 public:
  explicit TlsWwwServer(const TestCertificates& certs);
  int port() const { return port_; }
  std::string url(const std::string& host = "localhost") const;

 private:
  TempDir dir_;
  int port_;
  std::optional<ChildProcess> process_;
};

}  // namespace pd::testing
