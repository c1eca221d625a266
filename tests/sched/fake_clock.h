// A ticker clock that moves only when the test says so, for tests of tasks that run on the shared
// ticker: every Tick() is one tick of the ticker, handed to every subscriber before it returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/chan.h"
#include "sched/polytick.h"

namespace pd::testing {

class FakeClock final : public polytick::Clock {
 public:
  explicit FakeClock(polytick::Time wall) : wall_(wall) {}

  polytick::Time Now() override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  std::chrono::steady_clock::time_point Monotonic() override {
    std::lock_guard lock(mu_);
    return mono_;
  }
  bool SleepUntil(std::chrono::steady_clock::time_point deadline, const Signal& stop) override {
    std::unique_lock lock(mu_);
    ++sleeps_;
    deadline_ = deadline;
    cv_.notify_all();
    while (mono_ < deadline) {
      std::shared_ptr<Signal> wake = wake_;
      lock.unlock();
      int which = Select().On(stop).On(*wake).Wait();
      lock.lock();
      if (which == 0) return false;
    }
    return true;
  }

  // The first sleep's deadline: the wait the clock task chose before its first tick.
  std::chrono::steady_clock::duration FirstWait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sleeps_ > 0; });
    return deadline_ - mono_;
  }

  // Waits until the clock task sleeps, moves time to the end of that sleep and waits until the
  // task sleeps again: by then the tick it woke for has been handed to every subscriber.
  void Tick() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sleeps_ > 0 && mono_ < deadline_; });
    uint64_t seen = sleeps_;
    auto step = deadline_ - mono_;
    mono_ += step;
    wall_ += std::chrono::duration_cast<polytick::Time::duration>(step);
    wake_->close();
    wake_ = std::make_shared<Signal>();
    cv_.wait(lock, [&] { return sleeps_ > seen; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  polytick::Time wall_;                                                            // guarded by mu_
  std::chrono::steady_clock::time_point mono_ = std::chrono::steady_clock::now();  // guarded by mu_
  std::chrono::steady_clock::time_point deadline_;                                 // guarded by mu_
  uint64_t sleeps_ = 0;                                                            // guarded by mu_
  std::shared_ptr<Signal> wake_ = std::make_shared<Signal>();                      // guarded by mu_
};

}  // namespace pd::testing
