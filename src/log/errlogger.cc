/*
 * Implements the error limiter. Both error overloads reduce to update with a code and a message,
 * and update alone decides between a new-error WARN, a throttled WARN, a DEBUG line and silence.
 */
#include "log/errlogger.h"

#include <utility>

#include "log/log.h"

namespace pd::log {

currentError::currentError(std::string prefix, std::chrono::nanoseconds interval, bool sticky,
                           SteadyClock clock)
    : prefix_(std::move(prefix)), interval_(interval), sticky_(sticky), clock_(std::move(clock)) {
  // Replacing an empty clock here means update can always call clock_ without a check.
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

currentError ErrLogger(std::string prefix, std::chrono::nanoseconds interval, bool sticky,
                       SteadyClock clock) {
  if (!prefix.empty()) prefix += ' ';
  return currentError(std::move(prefix), interval, sticky, std::move(clock));
}

bool currentError::Update(std::nullptr_t) {
  if (!sticky_ && !lastErrCode_.empty()) {
    lastErrCode_.clear();
    lastLog_ = {};
  }
  return false;
}

bool currentError::Update(const Error& err) { return update(err.message(), err.message()); }

bool currentError::Update(const codedError& err) { return update(err.Code(), err.Message()); }

bool currentError::update(const std::string& code, const std::string& message) {
  if (code != lastErrCode_) {
    lastErrCode_ = code;
    lastLog_ = clock_();
    Warnln(prefix_ + message);
    return true;
  }
  if (interval_ == std::chrono::nanoseconds::zero()) {
    Debugln(prefix_ + message);
  } else if (auto now = clock_(); now - lastLog_ >= interval_) {
    lastLog_ = now;
    Warnln(prefix_ + message);
  }
  return false;
}

}  // namespace pd::log
