// The network connection under a Redis connection: a TCP socket, optionally wrapped in TLS, with
// read and write deadlines. This is the module's seam to the operating system and OpenSSL.
//
// Errors read like the platform's: "dial tcp 127.0.0.1:1: connect: connection refused",
// "read tcp 127.0.0.1:40000->127.0.0.1:6379: i/o timeout", with kinds kConnectionRefused,
// kNameResolution, kTimeout, kEOF or kNetwork.
//
// Thread-safety: one task may write while one other task reads; Close may be called from any
// task and wakes both. The descriptor and the TLS session are released by the destructor only,
// so a task still inside Read never sees its descriptor reused.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/hostport.h"

typedef struct ssl_st SSL;

namespace pd::redis {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// A deadline `timeout` from now; none for a zero timeout.
Deadline DeadlineIn(std::chrono::nanoseconds timeout);

struct TLSOptions {
  std::string server_name;  // verified against the certificate; sent as SNI unless an IP
  bool skip_verify = false;
  std::string ca_file;  // empty: the platform's trusted roots
};

class NetConn {
 public:
  // Resolves and connects to `address` ("tcp" networks only), trying each resolved address in
  // turn within one connect deadline (zero: none). Keep-alive probes run every `keep_alive`.
  static Result<std::unique_ptr<NetConn>> DialTCP(std::string_view network,
                                                  std::string_view address,
                                                  std::chrono::nanoseconds connect_timeout,
                                                  std::chrono::seconds keep_alive);
  ~NetConn();
  NetConn(const NetConn&) = delete;
  NetConn& operator=(const NetConn&) = delete;

  // Runs the TLS client handshake; every later Read and Write goes through TLS.
  Status StartTLS(const TLSOptions& opts, Deadline deadline);

  void SetReadDeadline(Deadline d) { read_deadline_ = d; }
  void SetWriteDeadline(Deadline d) { write_deadline_ = d; }
  // Reads at most n bytes; 0 means the peer closed the connection.
  Result<std::size_t> Read(char* p, std::size_t n);
  // Writes all n bytes.
  Status Write(const char* p, std::size_t n);
  // Shuts the connection down; later operations fail with "use of closed network connection".
  // The second call fails the same way.
  Status Close();

 private:
  NetConn(int fd, std::string local, std::string remote);
  // Waits until the descriptor is ready for `events` or the deadline passes.
  Status Wait(short events, const Deadline& deadline, std::string_view op);
  Error OpError(std::string_view op, int err) const;
  Error OpError(std::string_view op, std::string_view text, ErrorKind kind) const;
  Result<std::size_t> ReadTLS(char* p, std::size_t n);
  Status WriteTLS(const char* p, std::size_t n);

  const int fd_;
  const std::string local_;   // "127.0.0.1:40000", for messages
  const std::string remote_;  // "127.0.0.1:6379"
  std::atomic<bool> closed_{false};
  Deadline read_deadline_;   // touched by the reading task only
  Deadline write_deadline_;  // touched by the writing task only
  std::mutex ssl_mu_;        // OpenSSL sessions are not safe for a concurrent read and write
  SSL* ssl_ = nullptr;       // guarded by ssl_mu_ after StartTLS
};

}  // namespace pd::redis
