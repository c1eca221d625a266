// Bounded queues, close-once signals and a select over both.
//
// These are the only way tasks (threads) hand data to each other. A `Chan<T>` has a capacity fixed
// at creation; senders wait while it is full, receivers while it is empty, and `close` wakes
// everyone: receivers drain what is left and then get an empty optional, senders get false. A
// `Signal` is a queue that only ever gets closed (cancel, exit request, finished). `Select` waits
// on several of them and a deadline at once. All types here are thread-safe.
//
// A queue or signal must outlive every call on it, `close` included: `close` wakes its waiters
// after it has marked the object closed, so a waiter that saw the close may already be running
// while `close` finishes. Share one that a waiter may destroy (through a shared_ptr, say).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/panic.h"

namespace pd {

namespace detail {

// The point `timeout` from now. A timeout the clock cannot count from now (hours(2562047), say)
// gives the clock's last point, a wait without end, instead of wrapping into the past; a negative
// one gives now.
template <class Rep, class Period>
std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::duration<Rep, Period> timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  const std::chrono::duration<double> wanted = timeout;
  if (wanted <= std::chrono::duration<double>::zero()) return now;
  // A second short of the end: the comparison in floating point is not exact.
  if (wanted >= Clock::time_point::max() - now - std::chrono::seconds(1)) {
    return Clock::time_point::max();
  }
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

// What a Select waits for from a source: a value (or the close), or room for a value. A queue
// wakes only the Selects that can use what changed, so taking a value off a queue that nobody
// waits to fill costs no lock.
enum class WaitFor { kValue, kRoom };

// The Select of one thread. Sources set `ready` under `mu` and notify; the Select re-checks every
// source after each wake-up, so a notification between its check and its wait is never lost.
//
// A source notifies after releasing its own lock: a Select woken while that lock is still held
// would block on it again when it unregisters, a second context switch for every wake-up. So that
// the Waiter outlives such a late notification, it belongs to the thread rather than to one Select
// (a thread waits in one Select at a time), and a source pins it across the notification; the
// thread's exit waits for the pins. A late notification can only wake a later Select of the same
// thread spuriously, which re-checks and waits again.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;        // guarded by mu
  std::atomic<int> pins{0};  // notifications under way

  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter();

  // The calling thread's Waiter.
  static Waiter& OfThisThread();

  void SetReady() {
    std::lock_guard lock(mu);
    ready = true;
  }
  // Notifies and lets go of a pin taken by the caller; the last touch of the Waiter.
  void NotifyAndUnpin() {
    cv.notify_one();
    pins.fetch_sub(1, std::memory_order_release);
  }
};

// The part of a queue or signal that a Select registers with. Thread-safe.
class Waitable {
 public:
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;

  void AddWaiter(Waiter* w, WaitFor what) const;
  void RemoveWaiter(Waiter* w, WaitFor what) const;

 protected:
  ~Waitable() = default;
  // Called after every state change that can make a Select case of that kind ready. The waiters
  // of every kind given are taken in one go: after the lock is released, a woken Select may return
  // and its owner destroy this object, so this must be the last touch of it.
  void WakeWaiters(std::initializer_list<WaitFor> kinds);

 private:
  struct List {
    std::vector<Waiter*> waiters;  // guarded by waiters_mu_
    // Its size, read without the lock: a Select registers before it checks the source under the
    // source's lock, and a change checks the count after releasing that lock, so a change that
    // the Select's check missed always sees the Select here.
    std::atomic<std::size_t> count{0};
  };
  List& ListFor(WaitFor what) const { return what == WaitFor::kValue ? for_value_ : for_room_; }

  mutable std::mutex waiters_mu_;
  mutable List for_value_;
  mutable List for_room_;
};

}  // namespace detail

// A bounded, closable multi-producer multi-consumer queue.
template <class T>
class Chan : public detail::Waitable {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Chan(std::size_t capacity) : capacity_(capacity) {
    if (capacity == 0) throw Panic("Chan: capacity must be at least 1");
  }

  // Waits while the queue is full. Returns false (and drops the value) when it is or gets closed.
  bool send(T value) { return SendUntil(value, std::nullopt); }

  // Never waits: false when the queue is full or closed.
  bool try_send(T value) { return SendUntil(value, Clock::time_point::min()); }

  // Waits at most `timeout` for room: false on time-out or when closed.
  template <class Rep, class Period>
  bool send_for(T value, std::chrono::duration<Rep, Period> timeout) {
    return SendUntil(value, detail::DeadlineAfter(timeout));
  }

  // Waits for a value; empty once the queue is closed and drained.
  std::optional<T> recv() { return RecvUntil(std::nullopt); }

  // Never waits: empty when nothing is queued. `closed` (when given) tells whether the queue was
  // closed and drained, from the same look: asking `closed()` afterwards could pass over a value
  // sent just before the close.
  std::optional<T> try_recv(bool* closed = nullptr) {
    return RecvUntil(Clock::time_point::min(), closed);
  }

  // Waits at most `timeout`: empty on time-out or once closed and drained.
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    return RecvUntil(detail::DeadlineAfter(timeout));
  }

  // Closes the queue and wakes every waiter. Returns false when it was closed already.
  bool close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
    WakeWaiters({detail::WaitFor::kValue, detail::WaitFor::kRoom});
    return true;
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  friend class Select;

  // deadline: nullopt waits for ever; time_point::min() never waits. `value` is moved from only
  // when it was queued.
  bool SendUntil(T& value, std::optional<Clock::time_point> deadline) {
    {
      std::unique_lock lock(mu_);
      auto room = [&] { return closed_ || items_.size() < capacity_; };
      if (!deadline) {
        not_full_.wait(lock, room);
      } else if (!not_full_.wait_until(lock, *deadline, room)) {
        return false;
      }
      if (closed_) return false;
      items_.push_back(std::move(value));
    }
    not_empty_.notify_one();
    WakeWaiters({detail::WaitFor::kValue});
    return true;
  }

  // Without a value, *closed (when given) tells whether the queue was closed and drained.
  std::optional<T> RecvUntil(std::optional<Clock::time_point> deadline, bool* closed = nullptr) {
    std::optional<T> value;
    if (closed) *closed = false;
    {
      std::unique_lock lock(mu_);
      auto ready = [&] { return closed_ || !items_.empty(); };
      if (!deadline) {
        not_empty_.wait(lock, ready);
      } else if (!not_empty_.wait_until(lock, *deadline, ready)) {
        return std::nullopt;
      }
      if (items_.empty()) {
        if (closed) *closed = true;
        return std::nullopt;
      }
      value.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    not_full_.notify_one();
    WakeWaiters({detail::WaitFor::kRoom});
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

// A close-once broadcast: cancel, exit request, finished. Thread-safe.
class Signal : public detail::Waitable {
 public:
  // Returns true for the call that closed it, false for every later one.
  bool close();
  bool closed() const;
  void wait() const;
  // True when closed within the time.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    return wait_until(detail::DeadlineAfter(timeout));
  }
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_
};

// Waits for the first of several cases: a value (or the close) of a queue, a room in a queue for a
// value, the close of a signal, or a deadline. Cases are tried in the order they were added, so an
// earlier case wins when several are ready. A Select is used once:
//
//   std::optional<Tick> tick;
//   switch (Select().Recv(sub.C, &tick).On(stop).For(5s).Wait()) {
//     case 0: ...; case 1: ...; case Select::kTimedOut: ...
//   }
//
// For a Recv case, `*out` is empty when the queue was closed and drained. A thread waits in one
// Select at a time: nothing a Select runs while it waits (taking or queueing a value) may wait in
// another one, since both would share the thread's Waiter.
class Select {
 public:
  static constexpr int kTimedOut = -1;

  Select() = default;
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  template <class T>
  Select& Recv(Chan<T>& ch, std::optional<T>* out) {
    cases_.push_back({&ch, detail::WaitFor::kValue, [&ch, out] {
                        bool closed = false;
                        *out = ch.try_recv(&closed);
                        return out->has_value() || closed;
                      }});
    return *this;
  }

  // Ready when the value was queued, or when the queue is closed (`*sent` tells which).
  template <class T>
  Select& Send(Chan<T>& ch, T value, bool* sent) {
    cases_.push_back({&ch, detail::WaitFor::kRoom, [&ch, v = std::move(value), sent]() mutable {
                        if (ch.SendUntil(v, Chan<T>::Clock::time_point::min())) return *sent = true;
                        *sent = false;
                        return ch.closed();
                      }});
    return *this;
  }

  Select& On(const Signal& s);
  Select& Until(std::chrono::steady_clock::time_point deadline);
  template <class Rep, class Period>
  Select& For(std::chrono::duration<Rep, Period> timeout) {
    return Until(detail::DeadlineAfter(timeout));
  }

  // Blocks until a case is ready and returns its index (order of adding), or kTimedOut.
  int Wait();

 private:
  struct Case {
    const detail::Waitable* source;
    detail::WaitFor what;
    std::function<bool()> try_fire;
  };
  int TryAll();

  std::vector<Case> cases_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace pd
