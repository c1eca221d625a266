// How the agent survives or ends after something goes wrong.
//
// Run restarts a task function after each unexpected failure (any exception but pd::ExitCalled)
// unless failures keep coming faster than a rate limit for longer than a timeout; then it gives up
// with a Panic, which under GoRobust ends the process. Fatalln / Fatalf log one FATAL line and end
// the process with a chosen status; CatchPanic turns a failure escaping the main task into status
// 125. Both arm a watchdog first, so a blocked logger cannot keep the process alive.
//
// Thread-safe. The watchdog ends the process with _exit: it never waits for the logger's lock.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/chan.h"
#include "log/log.h"

namespace pd::robustly {

struct RunOptions {
  // Highest tolerated failure rate (failures per second, moving average); 0 means 1.
  double RateLimit = 0;
  // How long the rate may stay above RateLimit before Run gives up; also the age of the moving
  // average in seconds. 0 means one second.
  std::chrono::nanoseconds Timeout{0};
  // Pause before each restart; none when not positive.
  std::chrono::nanoseconds RetryDelay{0};
  // Pass the failure and the stack to Logger at each restart.
  bool PrintStack = false;
  // Where that text goes; empty means a line on standard error.
  std::function<void(const std::string&)> Logger;
  // The clock the rate is measured with; empty means the monotonic clock.
  std::function<std::chrono::steady_clock::time_point()> Now;
};

// Calls `task` on this thread until it returns normally and returns the number of failures it
// survived. Throws pd::Panic "giving up after N errors at R/sec since T" when the failure rate
// stayed above the limit for longer than the timeout. pd::ExitCalled passes through untouched.
int Run(const std::function<void()>& task, RunOptions opts = {});

// The options GoRobust uses: set once at start-up from the agent's options. Until then: rate 1,
// timeout 5 s, stacks printed as WARN lines.
void SetAgentRunOptions(RunOptions opts);
RunOptions AgentRunOptions();

// Starts a thread that runs `task` under Run with the agent's options (its creation stack is kept
// for the "threadcreate" profile). Giving up ends the process with status 2 after a FATAL line
// "panic: giving up ...". The second form names the thread (cut to 15 bytes) so that /proc and
// debuggers tell the tasks apart; the first leaves it with its starter's name.
void GoRobust(std::function<void()> task);
void GoRobust(std::string_view name, std::function<void()> task);

// The delay after which the watchdogs of the fatal exits end the process (default 5 s).
void SetExitWatchdog(std::chrono::nanoseconds delay);

// Ends the process with `code` after `delay` unless the returned signal closes first.
std::shared_ptr<Signal> StartExitWatchdog(int code, std::chrono::nanoseconds delay);

// Writes the last line (`last_words`) and ends the process with `code`, under the same watchdog
// as the fatal exits: a blocked standard error or a hung log file cannot keep the process alive.
// Where the exit function returns (tests), the watchdog is called off and ExitCalled goes on.
[[noreturn]] void ExitUnderWatchdog(int code, const std::function<void()>& last_words);

// The text form of a failure: an exception's message, or "unknown failure".
std::string FailureText(const std::exception_ptr& failure);
// The calling thread's stack, one frame a line.
std::string Stack();

// Writes "[FATAL] pid[N] <text>" through the log unless logging is disabled, with the caller's
// position; pid[N] at every log level, unlike the other families' lines.
void logFatal(const std::string& text, const log::SourceLocation& loc);

namespace detail {
[[noreturn]] void FatalExit(int code, const std::string& text, const log::SourceLocation& loc);

template <class T>
struct WithLocation {
  T value;
  log::SourceLocation loc;
  template <class U>
  WithLocation(U&& v, log::SourceLocation l = log::SourceLocation::current())  // NOLINT
      : value(std::forward<U>(v)), loc(l) {}
};
}  // namespace detail

// Logs the values separated by blanks as one FATAL line and ends the process with `code`.
template <class... Values>
[[noreturn]] void Fatalln(detail::WithLocation<int> code, const Values&... values) {
  std::string text;
  bool first = true;
  ((text += (first ? "" : " ") + fmt::format("{}", values), first = false), ...);
  detail::FatalExit(code.value, text, code.loc);
}

// The same with an fmt format: Fatalf(3, "api-token flag required.").
template <class... Args>
[[noreturn]] void Fatalf(detail::WithLocation<int> code,
                         fmt::format_string<std::type_identity_t<Args>...> format, Args&&... args) {
  detail::FatalExit(code.value, fmt::format(format, std::forward<Args>(args)...), code.loc);
}

// Runs the main task. A failure escaping it is logged as "PANIC: <failure>" with the stack and ends
// the process with status 125.
void CatchPanic(const std::function<void()>& main_task);

}  // namespace pd::robustly
