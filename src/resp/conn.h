// One client connection to a Redis server over RESP2, and the interface every connection offers.
//
// `Dial` opens the TCP connection (optionally TLS), authenticates with AUTH when a password is
// given, and returns a `Conn`. Commands go out as arrays of bulk strings; arguments are converted
// exactly (see Arg). Replies of all five kinds come back as `Reply` values (reply.h).
//
// Errors: a server error reply is not fatal and comes back as the error of Do (kind kServerReply,
// text exactly the server's line). Any network or protocol error is fatal: it becomes the
// connection's sticky error (Err), the network connection is closed, and later operations fail.
// Close records "kvwire: closed".
//
// Thread-safety: one task may write (Send, Flush, Do) while one other task reads (Receive).
// In this agent every connection is used by one task at a time.
#pragma once

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "resp/reader.h"
#include "resp/reply.h"

namespace pd::redis {

// One command argument, converted as the server expects it: a text or byte string as it is, an
// integer in decimal, a float in its shortest round-trip digits (exponent form below 1e-4 and
// from 1e+06), a flag as "1" or "0", nullptr as the empty string, anything else that fmt can
// print in its default text form. An Arg views its text and bytes; it lives for one call.
class Arg {
 public:
  enum class Kind : uint8_t { kBytes, kInt, kUint, kDouble, kFloat, kBool, kOwned };

  Arg(std::string_view s) : kind_(Kind::kBytes), bytes_(s) {}  // NOLINT: implicit by design
  Arg(const char* s) : Arg(std::string_view(s)) {}             // NOLINT
  Arg(const std::string& s) : Arg(std::string_view(s)) {}      // NOLINT
  Arg(std::span<const uint8_t> b)                              // NOLINT
      : kind_(Kind::kBytes), bytes_(reinterpret_cast<const char*>(b.data()), b.size()) {}
  Arg(const std::vector<uint8_t>& b) : Arg(std::span<const uint8_t>(b)) {}  // NOLINT
  Arg(bool b) : kind_(Kind::kBool), u_(b) {}                                // NOLINT
  Arg(std::nullptr_t) : kind_(Kind::kBytes) {}                              // NOLINT
  Arg(double d) : kind_(Kind::kDouble), d_(d) {}                            // NOLINT
  Arg(float f) : kind_(Kind::kFloat), d_(f) {}                              // NOLINT
  template <std::signed_integral I>
  Arg(I v) : kind_(Kind::kInt), i_(v) {}  // NOLINT
  template <std::unsigned_integral I>
  requires(!std::same_as<I, bool>) Arg(I v) : kind_(Kind::kUint), u_(v) {}  // NOLINT
  template <class T>
  requires(!std::is_arithmetic_v<T> && !std::is_convertible_v<const T&, std::string_view> &&
           fmt::is_formattable<T>::value) Arg(const T& v)
      : kind_(Kind::kOwned), owned_(fmt::format("{}", v)) {}  // NOLINT

  // The bulk-string payload; numbers are formatted into `scratch`, which must outlive the result.
  std::string_view Bytes(std::span<char, 40> scratch) const;

 private:
  Kind kind_;
  std::string_view bytes_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  std::string owned_;
};

// The interface shared by a connection, a connection lent by the pool and the pool's error
// connection.
class Conn {
 public:
  virtual ~Conn() = default;

  virtual Status Close() = 0;
  // The sticky error, if any.
  virtual std::optional<Error> Err() = 0;
  // Writes the command, flushes, and reads the replies of all commands sent before it plus its
  // own. The reply is the last one; the error is the first server error among all replies read,
  // or the fatal error. With an empty `cmd` nothing is written and the reply is an array of the
  // pending replies in order (server errors in it as error replies, not as the error); with
  // nothing pending it returns at once. A zero timeout means no read deadline.
  virtual Response DoWithTimeout(std::chrono::nanoseconds timeout, std::string_view cmd,
                                 std::span<const Arg> args) = 0;
  // DoWithTimeout with the connection's read timeout.
  virtual Response DoArgs(std::string_view cmd, std::span<const Arg> args) = 0;
  // Writes the command into the output buffer and counts its reply as pending.
  virtual Status SendArgs(std::string_view cmd, std::span<const Arg> args) = 0;
  virtual Status Flush() = 0;
  // Reads one reply; a server error reply comes back as the error with no reply.
  virtual Response ReceiveWithTimeout(std::chrono::nanoseconds timeout) = 0;
  virtual Response Receive() = 0;

  template <class... A>
  Response Do(std::string_view cmd, const A&... args) {
    const std::array<Arg, sizeof...(A)> a{Arg(args)...};
    return DoArgs(cmd, a);
  }
  template <class... A>
  Status Send(std::string_view cmd, const A&... args) {
    const std::array<Arg, sizeof...(A)> a{Arg(args)...};
    return SendArgs(cmd, a);
  }
};

struct DialOptions {
  std::chrono::nanoseconds read_timeout{0};
  std::chrono::nanoseconds write_timeout{0};
  std::chrono::nanoseconds connect_timeout{0};  // 0: none
  std::chrono::seconds keep_alive{std::chrono::minutes(5)};
  std::string password;
  bool use_tls = false;
  bool skip_verify = false;
  // PEM file of the certificate authorities to trust; empty: the platform's trusted roots.
  std::string tls_ca_file;
  // What one reply may hold; a larger one is a protocol error that breaks the connection.
  ReplyLimits reply_limits;
};

// Changes one field of DialOptions.
using DialOption = std::function<void(DialOptions&)>;

DialOption DialConnectTimeout(std::chrono::nanoseconds d);
DialOption DialReadTimeout(std::chrono::nanoseconds d);
DialOption DialWriteTimeout(std::chrono::nanoseconds d);
DialOption DialPassword(std::string password);
DialOption DialUseTLS(bool use_tls);
DialOption DialTLSSkipVerify(bool skip);
DialOption DialTLSCAFile(std::string path);
DialOption DialReplyLimits(ReplyLimits limits);

// Connects to `address` ("host:port") over `network` ("tcp"). The TLS handshake gets its own
// budget of the connect timeout, so a server that never answers it cannot hang the caller.
// A failed AUTH closes the connection and is the result, with the password masked as "****"
// wherever the server's text repeats it (a server without AUTH echoes its arguments).
Result<std::unique_ptr<Conn>> Dial(std::string_view network, std::string_view address,
                                   std::span<const DialOption> options = {});
inline Result<std::unique_ptr<Conn>> Dial(std::string_view network, std::string_view address,
                                          std::initializer_list<DialOption> options) {
  return Dial(network, address, std::span<const DialOption>(options.begin(), options.size()));
}

}  // namespace pd::redis
