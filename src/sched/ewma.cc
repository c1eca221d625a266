/*
 * Two exponentially weighted averages. NewMovingAverage picks the fixed 2/31 decay for an age of
 * exactly 30 and the warm-up variant for any other age.
 */
#include "sched/ewma.h"

namespace pd::ewma {
namespace {

constexpr double kSimpleAge = 30;
constexpr double kSimpleDecay = 2 / (kSimpleAge + 1);

}  // namespace

void SimpleEWMA::Add(double sample) {
  if (value_ == 0) {
    value_ = sample;
  } else {
    // With decay 2/31, a value of 10 and a sample of 41 give 41*2/31 + 10*29/31 = 12.
    value_ = sample * kSimpleDecay + value_ * (1 - kSimpleDecay);
  }
}

void VariableEWMA::Add(double sample) {
  if (count_ < kWarmupSamples) {
    ++count_;
    value_ += sample;
    return;
  }
  if (count_ == kWarmupSamples) {
    // count_ stays at 11 from here on, so the sum is averaged only once.
    count_ = kWarmupSamples + 1;
    value_ /= kWarmupSamples;
  }
  value_ = value_ * (1 - decay_) + sample * decay_;
}

double VariableEWMA::Value() const { return count_ <= kWarmupSamples ? 0 : value_; }

void VariableEWMA::Set(double value) {
  value_ = value;
  if (count_ <= kWarmupSamples) count_ = kWarmupSamples + 1;
}

std::unique_ptr<MovingAverage> NewMovingAverage(double age) {
  if (age == kSimpleAge) return std::make_unique<SimpleEWMA>();
  return std::make_unique<VariableEWMA>(age);
}

}  // namespace pd::ewma
