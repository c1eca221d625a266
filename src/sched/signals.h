// Termination signals and the supervisor's two sample-text signals. Hang-up, interrupt, terminate
// and kSampleTextOff/kSampleTextOn are blocked in every thread and taken on one thread with
// sigwait, so no real work ever runs in an asynchronous signal handler.
//
// The agent blocks the signals first thing in main (BlockAgentSignals, before any thread starts:
// threads inherit the mask), then runs HandleStandardSignals on a thread of its own. On the first
// termination signal the handler sends the "Agent Shutdown" event and runs the agent's clean-up in
// parallel, waits at most 5.5 seconds for both, logs how the exit went and ends the process with
// status 0.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/error.h"

namespace pd::signals {

// The real-time signals by which the supervisor switches full query sample text off and on.
inline constexpr int kSampleTextOff = 50;
inline constexpr int kSampleTextOn = 51;

// Blocks the standard signals and kSampleTextOff and kSampleTextOn in the calling thread and in
// every thread it starts later. The agent calls it first thing in main: a real-time signal that
// found a thread without it blocked would end the process.
void BlockAgentSignals();

// From now on the signal thread (HandleStandardSignals) puts each of `sigs` (kSampleTextOff,
// kSampleTextOn) on `ch` without waiting: a signal that finds the queue full is dropped. Until a
// queue is registered for them these signals are taken and ignored. Thread-safe.
void Notify(std::shared_ptr<Chan<int>> ch, const std::vector<int>& sigs);

// Calls `handler` with each of SIGHUP, SIGINT and SIGTERM, one at a time, on the calling thread,
// for ever, and hands kSampleTextOff and kSampleTextOn to the queues registered with Notify. Blocks
// the five signals in the calling thread itself. May be called once per process;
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
  // How long after `limit` the exit line may take before the process ends without it.
  std::chrono::nanoseconds last_line_grace = std::chrono::milliseconds(500);
};

// What the first termination signal does: the line
//   <agent> version <version> exiting on <signal> [event:sent|timeout] [extra:...]
// then pd::Exit(0), under the fatal exits' watchdog so that a blocked log cannot hold the exit.
// The whole of it is bounded from the signal on: the process ends `limit` + `last_line_grace`
// after the signal at the latest, also when the log blocks the clean-up and the line.
// Runs on the caller's thread.
[[noreturn]] void Terminate(int sig, const TerminationOptions& opts);

// The agent's signal task: HandleStandardSignals with Terminate.
[[noreturn]] void HandleStandardSignals(TerminationOptions opts);

}  // namespace pd::signals
