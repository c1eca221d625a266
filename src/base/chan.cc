#include "base/chan.h"

#include <algorithm>
#include <array>
#include <span>
#include <thread>

namespace pd {

namespace detail {

Waiter::~Waiter() {
  // Notifications still under way finish within a system call; the thread cannot go before them.
  while (pins.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

Waiter& Waiter::OfThisThread() {
  thread_local Waiter waiter;
  return waiter;
}

void Waitable::AddWaiter(Waiter* w, WaitFor what) const {
  std::lock_guard lock(waiters_mu_);
  List& list = ListFor(what);
  list.waiters.push_back(w);
  list.count.store(list.waiters.size(), std::memory_order_seq_cst);
}

void Waitable::RemoveWaiter(Waiter* w, WaitFor what) const {
  std::lock_guard lock(waiters_mu_);
  List& list = ListFor(what);
  std::erase(list.waiters, w);
  list.count.store(list.waiters.size(), std::memory_order_seq_cst);
}

void Waitable::WakeWaiters(std::initializer_list<WaitFor> kinds) {
  if (std::all_of(kinds.begin(), kinds.end(), [&](WaitFor what) {
        return ListFor(what).count.load(std::memory_order_seq_cst) == 0;
      })) {
    return;
  }
  // Mostly one waiter; a signal that every task watches may have dozens.
  std::array<Waiter*, 16> few;
  std::vector<Waiter*> many;
  std::span<Waiter*> woken;
  {
    std::lock_guard lock(waiters_mu_);
    std::size_t n = 0;
    for (WaitFor what : kinds) n += ListFor(what).waiters.size();
    // What may throw comes before the first pin: a pin never released would hold its thread's
    // exit for ever.
    if (n > few.size()) many.resize(n);
    woken = n > few.size() ? std::span(many) : std::span(few.data(), n);
    auto out = woken.begin();
    for (WaitFor what : kinds)
      out = std::copy(ListFor(what).waiters.begin(), ListFor(what).waiters.end(), out);
    for (Waiter* w : woken) {
      w->SetReady();
      w->pins.fetch_add(1, std::memory_order_relaxed);
    }
  }
  for (Waiter* w : woken) w->NotifyAndUnpin();
}

}  // namespace detail

bool Signal::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
  }
  cv_.notify_all();
  WakeWaiters({detail::WaitFor::kValue});
  return true;
}

bool Signal::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void Signal::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_; });
}

bool Signal::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return closed_; });
}

Select& Select::On(const Signal& s) {
  cases_.push_back({&s, detail::WaitFor::kValue, [&s] { return s.closed(); }});
  return *this;
}

Select& Select::Until(std::chrono::steady_clock::time_point deadline) {
  deadline_ = deadline_ ? std::min(*deadline_, deadline) : deadline;
  return *this;
}

int Select::TryAll() {
  for (std::size_t i = 0; i < cases_.size(); ++i) {
    if (cases_[i].try_fire()) return static_cast<int>(i);
  }
  return kTimedOut;
}

int Select::Wait() {
  if (int i = TryAll(); i != kTimedOut) return i;
  if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) return kTimedOut;

  detail::Waiter& waiter = detail::Waiter::OfThisThread();
  {
    // No source holds it now: the last Select of this thread unregistered everywhere.
    std::lock_guard lock(waiter.mu);
    waiter.ready = false;
  }
  // Unregistered on every way out, a case that throws included: a Waiter left in a source would be
  // woken there after its thread is gone.
  struct Registration {
    const std::vector<Case>& cases;
    detail::Waiter& waiter;
    ~Registration() {
      for (const Case& c : cases) c.source->RemoveWaiter(&waiter, c.what);
    }
  } registration{cases_, waiter};
  for (const Case& c : cases_) c.source->AddWaiter(&waiter, c.what);
  int fired = kTimedOut;
  for (;;) {
    // Registered before this check: a change after it sets waiter.ready, so no wake-up is lost.
    fired = TryAll();
    if (fired != kTimedOut) break;
    std::unique_lock lock(waiter.mu);
    if (deadline_) {
      if (!waiter.cv.wait_until(lock, *deadline_, [&] { return waiter.ready; })) break;
    } else {
      waiter.cv.wait(lock, [&] { return waiter.ready; });
    }
    waiter.ready = false;
  }
  return fired;
}

}  // namespace pd
