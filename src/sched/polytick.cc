#include "sched/polytick.h"

#include <bit>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/process.h"

namespace pd::polytick {
namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;

class RealClock final : public Clock {
 public:
  Time Now() override { return std::chrono::system_clock::now(); }
  steady_clock::time_point Monotonic() override { return steady_clock::now(); }
  bool SleepUntil(steady_clock::time_point deadline, const Signal& stop) override {
    return !stop.wait_until(deadline);
  }
};

// The drop-rate window: one bit per recorded delivery (1 delivered, 0 dropped), newest in bit 0.
struct MovingAverage {
  uint32_t val = 0;
  uint32_t samples = 0;

  // Records one delivery; true when the window was already full before it.
  bool AddSample(bool ok) {
    bool full = samples == 31;
    val = (val << 1) | (ok ? 1u : 0u);
    if (samples < 31) ++samples;
    return full;
  }
  int PercentSuccess() const { return std::popcount(val) * 100 / 32; }
};

struct Core;

class SubscriberImpl final : public Subscriber {
 public:
  SubscriberImpl(std::shared_ptr<Core> owner, std::string name)
      : owner_(std::move(owner)), name_(std::move(name)) {}

  Chan<Time>& C() override;
  std::string Name() const override { return name_; }
  void Nuke() override;
  void NukeOnDroppedRate(int percent) override;
  bool NukedByDroppedRate() override;
  void SetPeriod(int period, int offset) override;
  void Unsubscribe() override;

 private:
  friend struct Core;

  // Under the owner's lock: takes a pending tick out of the queue and accounts for it. True when
  // the drop-rate limit closed the queue.
  bool DropPendingTick();

  Chan<Time> ch_{1};
  const std::shared_ptr<Core> owner_;
  const std::string name_;
  // All below guarded by owner_->mux.
  bool started_ = false;
  bool ch_closed_ = false;
  bool unsubscribed_ = false;
  bool nuked_by_lost_ticks_ = false;
  bool last_tick_lost_ = false;
  int64_t dropped_ = 0;
  int period_ = 1;
  int ticks_to_skip_ = 0;  // negative: never deliver
  int min_success_pct_ = 0;
  std::optional<MovingAverage> success_pct_;
};

// The state the ticker handle, its subscribers and its clock task share.
struct Core {
  std::mutex mux;
  std::map<std::string, std::shared_ptr<SubscriberImpl>> subscribers;  // guarded by mux
  Signal stop_ch;
  Signal finish_ch;
  Chan<Time> heartbeat{1};
  bool stop_ch_closed = false;    // guarded by mux
  bool finish_ch_closed = false;  // guarded by mux
  int64_t dropped = 0;            // guarded by mux

  // Callers hold mux for the three below.
  static void CloseQueue(SubscriberImpl& s) {
    s.ch_closed_ = true;
    s.ch_.close();
  }
  void MaybeFinish() {
    if (stop_ch_closed && !finish_ch_closed && subscribers.empty()) {
      finish_ch_closed = true;
      finish_ch.close();
    }
  }
  void DeliverTo(SubscriberImpl& s, Time t) {
    if (!s.started_ || s.ch_closed_ || s.ticks_to_skip_ < 0) return;
    if (s.ticks_to_skip_ > 0) {
      --s.ticks_to_skip_;
      return;
    }
    s.ticks_to_skip_ = s.period_ - 1;
    if (s.DropPendingTick()) return;
    s.ch_.try_send(t);  // the queue is empty now: this never fails
  }

  void Distribute(Time t) {
    std::lock_guard lock(mux);
    if (stop_ch_closed) return;
    for (auto& [name, s] : subscribers) DeliverTo(*s, t);
    heartbeat.try_recv();
    heartbeat.try_send(t);
  }
  void CloseAllQueues() {
    std::lock_guard lock(mux);
    for (auto& [name, s] : subscribers) {
      if (!s->ch_closed_) CloseQueue(*s);
    }
  }
  std::map<std::string, int64_t> DroppedDetails() {
    std::lock_guard lock(mux);
    std::map<std::string, int64_t> out;
    for (auto& [name, s] : subscribers) out[name] = s->dropped_;
    out["ticker"] = dropped;
    return out;
  }
  std::shared_ptr<SubscriberImpl> Register(std::shared_ptr<Core> self, const std::string& name,
                                           bool dry) {
    auto sub = std::make_shared<SubscriberImpl>(std::move(self), name);
    std::lock_guard lock(mux);
    auto it = subscribers.find(name);
    if (it != subscribers.end()) {
      SubscriberImpl& old = *it->second;
      if (!old.ch_closed_) {
        CloseQueue(old);
        old.unsubscribed_ = true;
      }
      sub->dropped_ = old.dropped_;
    }
    subscribers[name] = sub;
    if (stop_ch_closed || dry) CloseQueue(*sub);
    return sub;
  }
};

bool SubscriberImpl::DropPendingTick() {
  if (ch_.try_recv()) {
    ++dropped_;
    ++owner_->dropped;
    // A run of consecutive drops counts once in the window.
    if (!success_pct_ || last_tick_lost_) return false;
    last_tick_lost_ = true;
    bool full = success_pct_->AddSample(false);
    if (full && success_pct_->PercentSuccess() < min_success_pct_) {
      nuked_by_lost_ticks_ = true;
      Core::CloseQueue(*this);
      return true;
    }
  } else if (success_pct_) {
    last_tick_lost_ = false;
    success_pct_->AddSample(true);
  }
  return false;
}

Chan<Time>& SubscriberImpl::C() {
  std::lock_guard lock(owner_->mux);
  started_ = true;
  return ch_;
}

void SubscriberImpl::Nuke() {
  std::lock_guard lock(owner_->mux);
  if (!ch_closed_) Core::CloseQueue(*this);
}

void SubscriberImpl::NukeOnDroppedRate(int percent) {
  std::lock_guard lock(owner_->mux);
  if (percent >= 1 && percent <= 99) {
    min_success_pct_ = 100 - percent;
    success_pct_.emplace();
  } else {
    min_success_pct_ = 0;
    success_pct_.reset();
  }
  last_tick_lost_ = false;
}

bool SubscriberImpl::NukedByDroppedRate() {
  std::lock_guard lock(owner_->mux);
  return nuked_by_lost_ticks_;
}

void SubscriberImpl::SetPeriod(int period, int offset) {
  std::lock_guard lock(owner_->mux);
  bool changed = true;
  if (period < 1) {
    period_ = 0;
    ticks_to_skip_ = -1;
  } else {
    changed = period != period_;
    period_ = period;
    ticks_to_skip_ = offset >= 0 && offset < period ? period - offset - 1 : 0;
  }
  // A tick still pending from the old schedule would be delivered out of the new one.
  if (changed && started_ && !ch_closed_ && ch_.try_recv() && ticks_to_skip_ > 0) {
    --ticks_to_skip_;
  }
}

void SubscriberImpl::Unsubscribe() {
  std::lock_guard lock(owner_->mux);
  if (!unsubscribed_) {
    unsubscribed_ = true;
    // The name may belong to a subscriber that replaced this one: that one stays.
    auto it = owner_->subscribers.find(name_);
    if (it != owner_->subscribers.end() && it->second.get() == this) {
      owner_->subscribers.erase(it);
    }
  }
  if (!ch_closed_) Core::CloseQueue(*this);
  owner_->MaybeFinish();
}

// The wait until the wall clock's phase within `period` equals `offset`.
nanoseconds AlignmentWait(Time now, nanoseconds period, nanoseconds offset) {
  nanoseconds c = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()) % period;
  if (c == offset) return nanoseconds(0);
  if (c < offset) return offset - c;
  return offset + period - c;
}

// The first deadline after `now` on the schedule of `last` + k * period: ticks that a stalled
// clock task missed are skipped, not delivered late in a burst.
steady_clock::time_point NextDeadline(steady_clock::time_point last, nanoseconds period,
                                      steady_clock::time_point now) {
  auto next = last + period;
  if (next <= now) next += ((now - next) / period + 1) * period;
  return next;
}

void RunClock(const std::shared_ptr<Core>& core, Clock& clock, nanoseconds period,
              nanoseconds offset) {
  bool running = true;
  if (offset >= nanoseconds(0)) {
    running = clock.SleepUntil(clock.Monotonic() + AlignmentWait(clock.Now(), period, offset),
                               core->stop_ch);
  }
  auto next = clock.Monotonic() + period;
  if (running && offset >= nanoseconds(0)) core->Distribute(clock.Now());
  while (running && clock.SleepUntil(next, core->stop_ch)) {
    core->Distribute(clock.Now());
    next = NextDeadline(next, period, clock.Monotonic());
  }
  core->CloseAllQueues();
}

class TickerImpl final : public Ticker {
 public:
  TickerImpl(nanoseconds period, nanoseconds offset, std::shared_ptr<Clock> clock)
      : core_(std::make_shared<Core>()) {
    clock_task_ = std::thread([core = core_, clock = std::move(clock), period, offset] {
      NameThisThread("ticker");
      RunClock(core, *clock, period, offset);
    });
  }

  ~TickerImpl() override {
    Stop();
    clock_task_.join();
    std::vector<std::thread> watchers;
    {
      std::lock_guard lock(watchers_mu_);
      watchers.swap(watchers_);
    }
    for (auto& t : watchers) t.join();
    // Subscribers hold the core; the core's map holds them. Break the cycle.
    std::lock_guard lock(core_->mux);
    core_->subscribers.clear();
  }

  int64_t Dropped() override {
    std::lock_guard lock(core_->mux);
    return core_->dropped;
  }

  std::map<std::string, int64_t> DroppedDetails() override { return core_->DroppedDetails(); }

  std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) override {
    return core_->Register(core_, name, true);
  }
  std::shared_ptr<Subscriber> Subscribe(const std::string& name) override {
    return core_->Register(core_, name, false);
  }

  const Signal& FinishCh() override { return core_->finish_ch; }
  const Signal& StopCh() override { return core_->stop_ch; }
  Chan<Time>* Heartbeat() override { return &core_->heartbeat; }

  bool IsSubscribed(const std::string& name) override {
    std::lock_guard lock(core_->mux);
    return core_->subscribers.contains(name);
  }

  void Stop() override {
    std::lock_guard lock(core_->mux);
    if (core_->stop_ch_closed) return;
    core_->stop_ch_closed = true;
    core_->stop_ch.close();
    core_->MaybeFinish();
  }

  bool Stopped() override {
    std::lock_guard lock(core_->mux);
    return core_->stop_ch_closed;
  }

  Ticker& WithContext(std::shared_ptr<const Signal> cancel) override {
    std::lock_guard lock(watchers_mu_);
    watchers_.emplace_back([this, cancel = std::move(cancel)] {
      NameThisThread("tickerContext");
      if (Select().On(*cancel).On(core_->stop_ch).Wait() == 0) Stop();
    });
    return *this;
  }

 private:
  const std::shared_ptr<Core> core_;
  std::thread clock_task_;
  std::mutex watchers_mu_;
  std::vector<std::thread> watchers_;  // guarded by watchers_mu_
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const auto clock = std::make_shared<RealClock>();
  return clock;
}

std::shared_ptr<Ticker> New(nanoseconds period, nanoseconds offset, std::shared_ptr<Clock> clock) {
  if (period <= nanoseconds(0)) throw Panic("polytick: non-positive period");
  return std::make_shared<TickerImpl>(period, offset, std::move(clock));
}

}  // namespace pd::polytick
