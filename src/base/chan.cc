#include "base/chan.h"

namespace pd {

bool Signal::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
  }
  cv_.notify_all();
  WakeWaiters();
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
  cases_.push_back({&s, [&s] { return s.closed(); }});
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

  detail::Waiter waiter;
  for (const Case& c : cases_) c.source->AddWaiter(&waiter);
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
  for (const Case& c : cases_) c.source->RemoveWaiter(&waiter);
  return fired;
}

}  // namespace pd
