// Expected failures as values.
//
// An `Error` carries the exact text the agent prints, a kind that lets callers classify it without
// parsing text, an optional numeric code (errno, HTTP status) and an optional cause. `Result<T>`
// holds a value or an Error; `Result<void>` holds nothing or an Error. Both are [[nodiscard]].
//
//   Result<int> r = ParseInt("0x1f");
//   if (!r) return r.error().Wrap("port");      // "port: <cause text>"
//   if (err.Is(ErrorKind::kConnectionRefused)) ...
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/panic.h"

namespace pd {

enum class ErrorKind {
  kGeneric,
  kServerReply,        // the peer answered with an error (Redis -ERR, API error payload)
  kProtocol,           // malformed bytes from a peer
  kNetwork,            // a network operation failed (dial, read, write)
  kNameResolution,     // a host name did not resolve
  kConnectionRefused,  // the peer refused the connection
  kTimeout,            // a deadline passed
  kURL,                // a URL or address did not parse
  kHTTPStatus,         // an HTTP answer with a non-success status; code() is the status
  kIO,                 // a file or descriptor operation failed; code() is errno
  kSyntax,             // a text did not parse
  kRange,              // a number is out of range for its kind
  kEOF,                // the input ended
  kCanceled,           // the operation was cancelled
  kClosed,             // the object was closed
};

// The name a message prints for "%T" of an error of this kind.
std::string_view KindName(ErrorKind kind);

class [[nodiscard]] Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric, int code = 0);

  // "<errno text>" with context: FromErrno("open /x", ENOENT) -> "open /x: no such file or
  // directory", kind kIO (or kConnectionRefused / kTimeout where errno says so), code errno.
  static Error FromErrno(std::string_view context, int err);

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  int code() const { return code_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any of its causes has the kind.
  bool Is(ErrorKind kind) const;

  // A new error "<context>: <message>" whose cause is this one; kind and code stay.
  Error Wrap(std::string_view context) const;
  // A new error with its own text and kind whose cause is `cause`.
  static Error WithCause(std::string message, ErrorKind kind, const Error& cause);

 private:
  std::string message_;
  ErrorKind kind_;
  int code_;
  std::shared_ptr<const Error> cause_;  // shared: errors are copied freely and never mutated
};

// errno as the lower-case text Go programs print ("connection refused", "no such file or
// directory").
std::string ErrnoText(int err);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    Check();
    return std::get<0>(v_);
  }
  const T& value() const& {
    Check();
    return std::get<0>(v_);
  }
  T&& value() && {
    Check();
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    if (ok()) throw Panic("Result: error() called on a value");
    return std::get<1>(v_);
  }

 private:
  void Check() const {
    if (!ok()) throw Panic("Result: value() called on error: " + std::get<1>(v_).message());
  }
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    if (ok()) throw Panic("Result: error() called on success");
    return *e_;
  }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

}  // namespace pd

// An Error prints as its message: fmt::format("dial {}: {}", addr, err).
template <>
struct fmt::formatter<pd::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const pd::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
