/*
 * Feeds each moving average one sample at a time and checks its value after every sample against a
 * table. The simple average takes a sample outright while its value is zero and blends after that.
 * The variable one reads zero through ten warm-up samples, then blends their mean with the
 * eleventh, and Set ends that warm-up early.
 */
#include "sched/ewma.h"

#include <gtest/gtest.h>

#include <vector>

namespace pd::ewma {
namespace {

struct Step {
  double sample;
  double value_after;
};

// SCOPED_TRACE labels any failure with the step index, so a mismatch names the sample that caused
// it.
void Feed(MovingAverage& avg, const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    avg.Add(steps[i].sample);
    EXPECT_DOUBLE_EQ(avg.Value(), steps[i].value_after);
  }
}

TEST(SimpleEWMA, ReplacesAZeroValueAndThenBlends) {
  SimpleEWMA avg;
  // 5 * 29/31 + 36 * 2/31 = 7
  Feed(avg, {{0, 0}, {0, 0}, {5, 5}, {36, 7}});
  avg.Set(0);
  Feed(avg, {{3, 3}});
}

TEST(VariableEWMA, WarmsUpOnTenSamplesThenBlendsTheirMean) {
  VariableEWMA age1(1);  // decay 1: the value is the latest sample
  std::vector<Step> steps(10, Step{4, 0});
  steps.push_back({9, 9});
  steps.push_back({2, 2});
  Feed(age1, steps);

  VariableEWMA age5(5);  // decay 1/3
  std::vector<Step> steps5(10, Step{3, 0});
  steps5.push_back({6, 4});  // mean 3 * 2/3 + 6 * 1/3
  steps5.push_back({1, 3});
  Feed(age5, steps5);
}

TEST(VariableEWMA, SetEndsTheWarmUp) {
  VariableEWMA avg(5);
  avg.Add(100);
  avg.Set(2);
  EXPECT_DOUBLE_EQ(avg.Value(), 2);
  avg.Add(5);  // 2 * 2/3 + 5 * 1/3
  EXPECT_DOUBLE_EQ(avg.Value(), 3);
}

TEST(NewMovingAverage, AgeThirtyIsTheFixedDecayOne) {
  auto fixed = NewMovingAverage(30);
  fixed->Add(8);
  EXPECT_DOUBLE_EQ(fixed->Value(), 8);
  auto variable = NewMovingAverage(29.5);
  variable->Add(8);
  EXPECT_DOUBLE_EQ(variable->Value(), 0);
}

}  // namespace
}  // namespace pd::ewma
