/*
 * Keeps tasks alive and ends the process when they cannot be kept. Run loops a task and feeds each
 * caught failure to a RateGuard, which throws Panic once the failure rate has stayed above the
 * limit past the timeout. GoRobust runs that loop on a detached thread and turns the Panic into a
 * status-2 exit. Every fatal path goes through ExitUnderWatchdog, whose detached thread calls
 * _exit if the last line and the exit have not finished within the delay.
 */
#include "sched/robustly.h"

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "base/chan.h"
#include "base/panic.h"
#include "base/process.h"
#include "base/text.h"
#include "host/profiles.h"
#include "log/log.h"
#include "sched/ewma.h"

namespace pd::robustly {
namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

// Status of a GoRobust thread that gave up; kPanicStatus is the status when a failure escapes
// CatchPanic's main task.
constexpr int kGiveUpStatus = 2;
constexpr int kPanicStatus = 125;

std::mutex g_options_mu;
RunOptions g_agent_options;        // guarded by g_options_mu
bool g_agent_options_set = false;  // guarded by g_options_mu

// Read at each fatal exit, so SetExitWatchdog affects only exits that start after it.
std::atomic<int64_t> g_watchdog_delay_ns{5'000'000'000};

RunOptions WithDefaults(RunOptions o) {
  if (o.RateLimit == 0) o.RateLimit = 1;
  if (o.Timeout == nanoseconds(0)) o.Timeout = std::chrono::seconds(1);
  if (!o.Logger) {
    o.Logger = [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); };
  }
  if (!o.Now) o.Now = [] { return steady_clock::now(); };
  return o;
}

// Tracks the failure rate and decides when to give up.
class RateGuard {
 public:
  // Keeps a reference to the options, so they must outlive the guard; in Run both are locals of
  // the same call. The first failure's interval is measured from construction.
  explicit RateGuard(const RunOptions& o)
      : opts_(o),
        average_(ewma::NewMovingAverage(std::chrono::duration<double>(o.Timeout).count())),
        last_(o.Now()) {}

  // Accounts for one failure; a Panic when it is time to give up.
  void Failed() {
    ++count_;
    steady_clock::time_point now = opts_.Now();
    // Each failure adds the rate 1/elapsed, where elapsed is the seconds since the previous
    // failure. Two failures at the same clock reading change no state, so that second failure
    // cannot make Run give up.
    double elapsed = std::chrono::duration<double>(now - last_).count();
    if (elapsed > 0) {
      average_->Add(1 / elapsed);
      if (average_->Value() > opts_.RateLimit) {
        // Example with limit 1 and timeout 5 s: failures 0.1 s apart push the average above 1. The
        // first such failure sets since_, and in_grace_ stays true until 5 s have passed. The
        // first failure at or after since_ + 5 s, with the average still high, throws. A failure
        // that brings the average under the limit ends the episode.
        if (within_rate_) {
          since_ = now;
          since_wall_ = system_clock::now();
        }
        in_grace_ = now < since_ + opts_.Timeout;
        within_rate_ = false;
      } else {
        within_rate_ = true;
      }
    }
    last_ = now;
    if (!within_rate_ && !in_grace_) {
      throw Panic(fmt::format("giving up after {} errors at {:.2f}/sec since {}", count_,
                              average_->Value(), text::FormatWallTime(since_wall_)));
    }
  }
  int count() const { return count_; }

 private:
  const RunOptions& opts_;
  std::unique_ptr<ewma::MovingAverage> average_;
  steady_clock::time_point last_;
  steady_clock::time_point since_{};
  system_clock::time_point since_wall_{};
  bool within_rate_ = true;
  bool in_grace_ = true;
  int count_ = 0;
};

std::shared_ptr<Signal> StartWatchdog(int code) {
  return StartExitWatchdog(code, nanoseconds(g_watchdog_delay_ns.load()));
}

[[noreturn]] void GuardedExit(int code, const std::string& text, const log::SourceLocation& loc) {
  ExitUnderWatchdog(code, [&] { logFatal(text, loc); });
}

}  // namespace

int Run(const std::function<void()>& task, RunOptions opts) {
  opts = WithDefaults(std::move(opts));
  RateGuard guard(opts);
  for (;;) {
    std::exception_ptr failure;
    try {
      task();
      return guard.count();
    } catch (const ExitCalled&) {
      throw;
    } catch (...) {
      failure = std::current_exception();
    }
    // Called outside the try, so the Panic it throws leaves Run instead of being caught as one
    // more failure.
    guard.Failed();
    if (opts.PrintStack)
      opts.Logger(fmt::format("[robustly] {}\n{}", FailureText(failure), Stack()));
    if (opts.RetryDelay > nanoseconds(0)) std::this_thread::sleep_for(opts.RetryDelay);
  }
}

void SetAgentRunOptions(RunOptions opts) {
  std::lock_guard lock(g_options_mu);
  g_agent_options = std::move(opts);
  g_agent_options_set = true;
}

RunOptions AgentRunOptions() {
  std::lock_guard lock(g_options_mu);
  if (g_agent_options_set) return g_agent_options;
  RunOptions o;
  o.RateLimit = 1;
  o.Timeout = std::chrono::seconds(5);
  o.PrintStack = true;
  o.Logger = [](const std::string& text) { log::Warnf("{}", text); };
  return o;
}

void GoRobust(std::function<void()> task) { GoRobust({}, std::move(task)); }

void GoRobust(std::string_view name, std::function<void()> task) {
  prof::RecordThreadCreation();
  std::thread([task = std::move(task), name = std::string(name)] {
    if (!name.empty()) NameThisThread(name);
    try {
      // The options are read when the thread starts running, so it uses whatever had been set by
      // then.
      Run(task, AgentRunOptions());
    } catch (const ExitCalled&) {
      // A test's exit function returned: the task is over.
    } catch (const Panic& giving_up) {
      try {
        // Where a test's exit function throws ExitCalled instead of ending the process, it is
        // swallowed so the detached thread ends quietly.
        Fatalln(kGiveUpStatus, "panic:", giving_up.what());
      } catch (const ExitCalled&) {
      }
    }
  }).detach();
}

void SetExitWatchdog(nanoseconds delay) { g_watchdog_delay_ns.store(delay.count()); }

std::shared_ptr<Signal> StartExitWatchdog(int code, nanoseconds delay) {
  auto cancel = std::make_shared<Signal>();
  std::thread([cancel, code, delay] {
    // The thread holds its own reference to the signal, so closing it still calls the exit off
    // after the caller dropped its copy.
    if (!cancel->wait_for(delay)) _exit(code);
  }).detach();
  return cancel;
}

void ExitUnderWatchdog(int code, const std::function<void()>& last_words) {
  std::shared_ptr<Signal> watchdog = StartWatchdog(code);
  try {
    last_words();
    // Only a throw from the last words or from pd::Exit calls the watchdog off; the exception then
    // goes on to the caller.
    pd::Exit(code);
  } catch (...) {
    watchdog->close();
    throw;
  }
}

std::string FailureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

std::string Stack() {
  void* frames[64];
  // At most 64 frames, this function's own included. When the symbol lookup fails, symbols is null
  // and the raw addresses are printed.
  int n = backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += symbols ? symbols.get()[i] : fmt::format("{}", frames[i]);
    out += '\n';
  }
  return out;
}

void logFatal(const std::string& text, const log::SourceLocation& loc) {
  // With FATAL lines disabled nothing is written, but the exit that follows still happens.
  if (log::Enabled(log::kFatal)) log::detail::WriteWithPid(log::kFatal, text, loc);
}

namespace detail {
void FatalExit(int code, const std::string& text, const log::SourceLocation& loc) {
  GuardedExit(code, text, loc);
}
}  // namespace detail

void CatchPanic(const std::function<void()>& main_task) {
  try {
    main_task();
  } catch (const ExitCalled&) {
    throw;
  } catch (...) {
    std::string text = fmt::format("PANIC: {}\n{}", FailureText(std::current_exception()), Stack());
    GuardedExit(kPanicStatus, text, log::SourceLocation::current());
  }
}

}  // namespace pd::robustly
