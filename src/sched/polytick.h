// The agent's one clock: a ticker that hands the same tick times, aligned to whole periods, to many
// named subscribers, each on a queue of its own.
//
// Every periodic task subscribes under its name, takes its queue with C() and works once per tick
// until the queue is closed, then unsubscribes. A subscriber that is still busy when the next tick
// comes loses its pending tick (the newer one replaces it and the loss is counted); the clock never
// waits on anybody. Stopping the ticker closes every queue, and the finish signal fires once the
// last subscriber has unsubscribed, which is how the agent's shutdown knows that every periodic
// task has finished its last cycle.
//
// Ticker and Subscriber are interfaces so that tasks can be driven by other clocks in tests. Both
// implementations here are thread-safe; a Subscriber keeps its ticker's shared state alive, so it
// may outlive the Ticker handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/chan.h"

namespace pd::polytick {

using Time = std::chrono::system_clock::time_point;

// Where the clock task reads the time and sleeps. The real one is the system's wall clock for tick
// times and alignment and the monotonic clock for the period; tests step a fake one.
class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time: the tick times handed out and the alignment phase.
  virtual Time Now() = 0;
  // Monotonic time: the schedule of the periodic ticks.
  virtual std::chrono::steady_clock::time_point Monotonic() = 0;
  // Sleeps until Monotonic() reaches `deadline` or `stop` closes. False when `stop` closed first.
  virtual bool SleepUntil(std::chrono::steady_clock::time_point deadline, const Signal& stop) = 0;
};

std::shared_ptr<Clock> SystemClock();

class Subscriber {
 public:
  virtual ~Subscriber() = default;

  // Marks the subscriber started and returns its tick queue (capacity 1). Ticks are delivered only
  // after the first call.
  virtual Chan<Time>& C() = 0;
  virtual std::string Name() const = 0;
  // Closes the queue if it is open; the subscriber stays registered.
  virtual void Nuke() = 0;
  // 1..99: close the queue once more than `percent` percent of the last 32 recorded outcomes are
  // drops. Every tick handed over records a success; a dropped tick records a drop only when it
  // starts a run, so a subscriber busy across many ticks records one drop for the run (its dropped
  // count still counts each tick). The limit is checked when a drop is recorded and 32 outcomes
  // are. Any other value switches the limit off.
  virtual void NukeOnDroppedRate(int percent) = 0;
  virtual bool NukedByDroppedRate() = 0;
  // From now on deliver every `period`-th tick (never when period < 1). An offset in [0, period)
  // makes the next delivery come after period - offset ticks; any other offset delivers the next
  // tick.
  virtual void SetPeriod(int period, int offset) = 0;
  // Removes the registration (unless another subscriber replaced it) and closes the queue. Must be
  // called also when the queue was closed by Stop.
  virtual void Unsubscribe() = 0;
};

// Unsubscribes on every way out of a task's scope, also while an exception unwinds it, so a task
// that fails and is started again leaves no subscription of its failed run behind.
class UnsubscribeGuard {
 public:
  explicit UnsubscribeGuard(std::shared_ptr<Subscriber> sub) : sub_(std::move(sub)) {}
  UnsubscribeGuard(const UnsubscribeGuard&) = delete;
  UnsubscribeGuard& operator=(const UnsubscribeGuard&) = delete;
  ~UnsubscribeGuard() { sub_->Unsubscribe(); }
  Subscriber* operator->() const { return sub_.get(); }

 private:
  std::shared_ptr<Subscriber> sub_;
};

class Ticker {
 public:
  virtual ~Ticker() = default;

  // Ticks dropped over all subscribers since the start.
  virtual int64_t Dropped() = 0;
  // Dropped ticks of every registered subscriber, plus "ticker" with the total.
  virtual std::map<std::string, int64_t> DroppedDetails() = 0;
  // A subscription whose queue is closed at once: the finish signal waits for it too.
  virtual std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) = 0;
  // Closed once the ticker is stopped and no subscriber is left.
  virtual const Signal& FinishCh() = 0;
  virtual bool IsSubscribed(const std::string& name) = 0;
  // Stops the clock and closes every queue. Later calls do nothing.
  virtual void Stop() = 0;
  virtual const Signal& StopCh() = 0;
  virtual bool Stopped() = 0;
  // Registers a subscriber for every tick. One already registered under `name` is replaced: its
  // queue is closed and its dropped count carries over. After Stop the queue is closed at once.
  virtual std::shared_ptr<Subscriber> Subscribe(const std::string& name) = 0;
  // Stops the ticker when `cancel` closes. `cancel` must stay alive until the ticker is stopped.
  virtual Ticker& WithContext(std::shared_ptr<const Signal> cancel) = 0;
  // A queue holding the time of the last tick handed out (the older one is replaced), for one
  // watcher of the ticker's counts that would otherwise need a timer of its own: a thread woken by
  // a timer costs several times one woken by another thread. Nullptr when the ticker has none.
  virtual Chan<Time>* Heartbeat() { return nullptr; }
};

// Starts a ticker with the given period (must be positive). With a non-negative offset the first
// tick comes as soon as the wall clock's phase within the period equals the offset, and then every
// period; with a negative one the first tick comes one period after the call. The agent uses a
// period and an offset of one second: ticks at whole seconds.
//
// Destroying the returned handle stops the ticker and waits for its clock task.
std::shared_ptr<Ticker> New(std::chrono::nanoseconds period, std::chrono::nanoseconds offset,
                            std::shared_ptr<Clock> clock = SystemClock());

}  // namespace pd::polytick
