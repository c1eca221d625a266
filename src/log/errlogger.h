// The error limiter: keeps an error that recurs on every cycle of a loop from flooding the log.
//
// A new error (a code different from the last one) is written at WARN at once; the same error
// again is written at WARN at most once per interval (or, with interval 0, at DEBUG every time);
// a success forgets the error unless the limiter is sticky, so its next occurrence is new again.
// The code of an error is its Code() when it is a codedError, its message otherwise; the line
// always shows the message.
//
// Not thread-safe: each limiter belongs to one task.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "base/error.h"

namespace pd::log {

// Errors that carry a stable code, so that messages which differ only in details (a request id,
// a time) count as the same error.
class codedError {
 public:
  virtual ~codedError() = default;
  virtual std::string Code() const = 0;
  virtual std::string Message() const = 0;
};

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

class currentError {
 public:
  currentError(std::string prefix, std::chrono::nanoseconds interval, bool sticky,
               SteadyClock clock);

  // Each returns true exactly when the error was written as a new error.
  bool Update(std::nullptr_t);  // a success
  bool Update(const Error& err);
  bool Update(const codedError& err);
  template <class T>
  bool Update(const Result<T>& result) {
    return result.ok() ? Update(nullptr) : Update(result.error());
  }

 private:
  bool update(const std::string& code, const std::string& message);

  std::string lastErrCode_;  // empty when no error is pending
  std::string prefix_;
  std::chrono::steady_clock::time_point lastLog_{};
  std::chrono::nanoseconds interval_;
  bool sticky_;
  SteadyClock clock_;
};

// A non-empty prefix gets a trailing blank. An empty clock means steady_clock.
currentError ErrLogger(std::string prefix, std::chrono::nanoseconds interval, bool sticky,
                       SteadyClock clock = {});

}  // namespace pd::log
