// Exponentially weighted moving averages: the failure rate that the robust runner compares with its
// limit. A fixed-decay average for the conventional age of 30 samples, and a variable one that
// warms up on its first ten samples before it reports anything. Not thread-safe: each user keeps
// its own.
#pragma once

#include <cstdint>
#include <memory>

namespace pd::ewma {

class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double sample) = 0;
  virtual double Value() const = 0;
  virtual void Set(double value) = 0;
};

// Decay 2 / 31. While the value is 0 the next sample replaces it.
class SimpleEWMA final : public MovingAverage {
 public:
  void Add(double sample) override;
  double Value() const override { return value_; }
  void Set(double value) override { value_ = value; }

 private:
  double value_ = 0;
};

// Decay 2 / (age + 1). Reports 0 until it has seen more than ten samples; the eleventh replaces
// their sum by its mean and blends in like every later sample.
class VariableEWMA final : public MovingAverage {
 public:
  explicit VariableEWMA(double age) : decay_(2 / (age + 1)) {}
  void Add(double sample) override;
  double Value() const override;
  void Set(double value) override;

 private:
  static constexpr uint8_t kWarmupSamples = 10;
  double decay_;
  double value_ = 0;
  uint8_t count_ = 0;
};

// SimpleEWMA for an age of exactly 30, VariableEWMA for any other.
std::unique_ptr<MovingAverage> NewMovingAverage(double age);

}  // namespace pd::ewma
