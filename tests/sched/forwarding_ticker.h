// A ticker that passes every call to a real one, for tests that watch or alter a few of them:
// derive and override those.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "sched/polytick.h"

namespace pd::testing {

class ForwardingTicker : public polytick::Ticker {
 public:
  explicit ForwardingTicker(std::shared_ptr<polytick::Ticker> real) : real_(std::move(real)) {}

  int64_t Dropped() override { return real_->Dropped(); }
  std::map<std::string, int64_t> DroppedDetails() override { return real_->DroppedDetails(); }
  std::shared_ptr<polytick::Subscriber> DrySubscribe(const std::string& name) override {
    return real_->DrySubscribe(name);
  }
  const Signal& FinishCh() override { return real_->FinishCh(); }
  bool IsSubscribed(const std::string& name) override { return real_->IsSubscribed(name); }
  void Stop() override { real_->Stop(); }
  const Signal& StopCh() override { return real_->StopCh(); }
  bool Stopped() override { return real_->Stopped(); }
  std::shared_ptr<polytick::Subscriber> Subscribe(const std::string& name) override {
    return real_->Subscribe(name);
  }
  polytick::Ticker& WithContext(std::shared_ptr<const Signal> cancel) override {
    real_->WithContext(std::move(cancel));
    return *this;
  }

 protected:
  const std::shared_ptr<polytick::Ticker> real_;
};

}  // namespace pd::testing
