// Termination signals. Hang-up, interrupt and terminate are blocked in every thread and taken on
// one thread with sigwait, so no real work ever runs in an asynchronous signal handler.
//
// The agent blocks the signals first thing in main (BlockStandardSignals, before any thread
// starts: threads inherit the mask), then runs HandleStandardSignals on a thread of its own. On the
// first signal the termination handler sends the "Agent Shutdown" event and runs the agent's
// clean-up in parallel, waits at most 5.5 seconds for both, logs how the exit went and ends the
// process with status 0.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "base/error.h"

namespace pd::signals {

// Blocks SIGHUP, SIGINT and SIGTERM in the calling thread and in every thread it starts later.
void BlockStandardSignals();

// Calls `handler` with each of SIGHUP, SIGINT and SIGTERM, one at a time, on the calling thread,
// for ever. Blocks the three signals in the calling thread itself. May be called once per process;
// a second call is a Panic "HandleStandardSignals called twice".
[[noreturn]] void HandleStandardSignals(const std::function<void(int sig)>& handler);

// "hangup", "interrupt", "terminated", or "signal N".
std::string Description(int sig);

// Where the clean-up says what it is waiting for, step by step; printed when it runs out of time.
// Thread-safe.
class Progress {
 public:
  void Set(std::string value);
  std::string Get() const;

 private:
  mutable std::mutex mu_;
  std::string value_;  // guarded by mu_
};

// Sends the "Agent Shutdown" event with this message and returns how it went.
using ShutdownEventSender = std::function<Status(const std::string& message)>;
// Shuts the agent's tasks down; true when everything ended cleanly.
using Cleanup = std::function<bool(int sig, Progress& progress)>;

struct TerminationOptions {
  std::string agent_name;
  std::string version;
  ShutdownEventSender send_event;
  Cleanup cleanup;  // may be empty
  std::chrono::nanoseconds limit = std::chrono::milliseconds(5500);
};

// What the first termination signal does: the line
//   <agent> version <version> exiting on <signal> [event:sent|timeout] [extra:...]
// then pd::Exit(0), under the fatal exits' watchdog so that a blocked log cannot hold the exit.
// Runs on the caller's thread.
[[noreturn]] void Terminate(int sig, const TerminationOptions& opts);

// The agent's signal task: HandleStandardSignals with Terminate.
[[noreturn]] void HandleStandardSignals(TerminationOptions opts);

}  // namespace pd::signals
