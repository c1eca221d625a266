/*
 * Takes the agent's termination and sample-text signals synchronously on one thread with sigwait,
 * instead of in asynchronous handlers. Sample-text signals go to the channel that Notify
 * registered for them in the mutex-guarded g_notify map. Termination signals go to a
 * caller-supplied handler. The default handler, Terminate, starts the exit watchdog, then sends
 * the shutdown event and runs the optional clean-up, each on its own detached thread. It waits for
 * both until a deadline, logs one exit line and exits.
 */
#include "sched/signals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <utility>

#include "base/chan.h"
#include "base/panic.h"
#include "base/process.h"
#include "log/log.h"
#include "sched/robustly.h"

namespace pd::signals {
namespace {

std::mutex g_handle_mu;
// Set on the first call and never cleared, so any later call panics.
bool g_handling = false;  // guarded by g_handle_mu

std::mutex g_notify_mu;
std::map<int, std::shared_ptr<Chan<int>>> g_notify;  // guarded by g_notify_mu

sigset_t StandardSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

sigset_t AgentSignals() {
  sigset_t set = StandardSignals();
  sigaddset(&set, kSampleTextOff);
  sigaddset(&set, kSampleTextOn);
  return set;
}

// A signal with no registered channel is dropped. The pointer is copied under the lock so try_send
// runs unlocked and the channel outlives a concurrent Notify that replaces it.
void Deliver(int sig) {
  std::shared_ptr<Chan<int>> ch;
  {
    std::lock_guard lock(g_notify_mu);
    auto it = g_notify.find(sig);
    if (it == g_notify.end()) return;
    ch = it->second;
  }
  (void)ch->try_send(sig);
}

enum class CleanupResult { kClean, kDirty, kPanic };

// The clean-up's own thread and what the handler reads of it.
struct CleanupRun {
  Progress progress;
  std::atomic<CleanupResult> result{CleanupResult::kDirty};
  Signal done;
};

// The thread is detached and shares `done`, so a send that hangs cannot hold the exit; the caller
// stops waiting at its deadline.
std::shared_ptr<Signal> StartEventTask(const ShutdownEventSender& send, std::string message) {
  auto done = std::make_shared<Signal>();
  std::thread([send, message = std::move(message), done] {
    NameThisThread("shutdownEvent");
    try {
      // A failure to send counts as sent: the attempt is over, which is all the exit waits for.
      (void)send(message);
    } catch (...) {
    }
    done->close();
  }).detach();
  return done;
}

// The run is shared with the detached thread, which may outlive Terminate's wait if the clean-up
// overruns.
std::shared_ptr<CleanupRun> StartCleanupTask(const Cleanup& cleanup, int sig) {
  auto run = std::make_shared<CleanupRun>();
  std::thread([cleanup, sig, run] {
    NameThisThread("cleanup");
    try {
      run->result = cleanup(sig, run->progress) ? CleanupResult::kClean : CleanupResult::kDirty;
    } catch (...) {
      run->result = CleanupResult::kPanic;
      log::Printf("EXIT CLEANUP PANIC: {}\n{}", robustly::FailureText(std::current_exception()),
                  robustly::Stack());
    }
    // Closed only after `result` is stored, so a waiter woken by `done` reads the final result.
    run->done.close();
  }).detach();
  return run;
}

std::string CleanupPart(CleanupResult r) {
  switch (r) {
    case CleanupResult::kClean:
      return "[extra:clean]";
    case CleanupResult::kDirty:
      return "[extra:dirty]";
    case CleanupResult::kPanic:
      return "[extra:panic]";
  }
  return "";
}

// Waits for the event task and the clean-up (if any) until the deadline; returns the two parts of
// the exit line.
std::pair<std::string, std::string> AwaitShutdown(const Signal& event_done,
                                                  const std::shared_ptr<CleanupRun>& cleanup,
                                                  std::chrono::steady_clock::time_point deadline) {
  std::string event_part = "[event:timeout]";
  std::string cleanup_part;
  bool event_running = true;
  bool cleanup_running = cleanup != nullptr;
  // Select numbers its cases in the order they were added. With both running, 0 is the event and 1
  // the clean-up. Once the event has finished, the clean-up alone is case 0, hence the
  // `event_running` test below.
  while (event_running || cleanup_running) {
    Select select;
    if (event_running) select.On(event_done);
    if (cleanup_running) select.On(cleanup->done);
    int ready = select.Until(deadline).Wait();
    if (ready == Select::kTimedOut) {
      // Whatever the clean-up last put in Progress names what it was stuck on. The event part
      // stays "[event:timeout]" if the event has not finished either.
      if (cleanup_running) cleanup_part = "[extra:timeout:" + cleanup->progress.Get() + "]";
      break;
    }
    if (ready == 0 && event_running) {
      event_running = false;
      event_part = "[event:sent]";
    } else {
      cleanup_running = false;
      cleanup_part = CleanupPart(cleanup->result);
    }
  }
  return {event_part, cleanup_part};
}

}  // namespace

void BlockAgentSignals() {
  sigset_t set = AgentSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void Notify(std::shared_ptr<Chan<int>> ch, const std::vector<int>& sigs) {
  std::lock_guard lock(g_notify_mu);
  // A later call for the same signal replaces the earlier channel.
  for (int sig : sigs) g_notify[sig] = ch;
}

void HandleStandardSignals(const std::function<void(int sig)>& handler) {
  {
    std::lock_guard lock(g_handle_mu);
    if (g_handling) throw Panic("HandleStandardSignals called twice");
    g_handling = true;
  }
  // sigwait requires the set to be blocked in the waiting thread. Blocking again is harmless when
  // BlockAgentSignals already did it.
  sigset_t set = AgentSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  for (;;) {
    int sig = 0;
    // A failed sigwait just waits again.
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == kSampleTextOff || sig == kSampleTextOn) {
      Deliver(sig);
    } else {
      handler(sig);
    }
  }
}

std::string Description(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(sig);
  }
}

void Progress::Set(std::string value) {
  std::lock_guard lock(mu_);
  value_ = std::move(value);
}

std::string Progress::Get() const {
  std::lock_guard lock(mu_);
  return value_;
}

void Terminate(int sig, const TerminationOptions& opts) {
  auto deadline = std::chrono::steady_clock::now() + opts.limit;
  // Started before any other step, so even a hang in the event, clean-up or log ends the process
  // at limit plus grace. With the defaults, that is 6 s after the signal.
  std::shared_ptr<Signal> bound = robustly::StartExitWatchdog(0, opts.limit + opts.last_line_grace);
  std::string description = Description(sig);
  std::shared_ptr<Signal> event_done =
      StartEventTask(opts.send_event, fmt::format("{} {} stopped: signal received ({})",
                                                  opts.agent_name, opts.version, description));
  std::shared_ptr<CleanupRun> cleanup;
  if (opts.cleanup) cleanup = StartCleanupTask(opts.cleanup, sig);

  auto [event_part, cleanup_part] = AwaitShutdown(*event_done, cleanup, deadline);
  // Example: "pd version 1 exiting on terminated [event:sent] [extra:clean]". With no clean-up,
  // the trailing space is dropped too.
  const std::string line =
      fmt::format("{} version {} exiting on {} {}{}{}", opts.agent_name, opts.version, description,
                  event_part, cleanup_part.empty() ? "" : " ", cleanup_part);
  try {
    robustly::ExitUnderWatchdog(0, [&line] { log::Printf("{}", line); });
  } catch (const ExitCalled&) {
    bound->close();  // an exit function that returns (tests): nothing ends the process
    throw;
  }
}

void HandleStandardSignals(TerminationOptions opts) {
  HandleStandardSignals([opts = std::move(opts)](int sig) { Terminate(sig, opts); });
}

}  // namespace pd::signals
