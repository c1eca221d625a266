#include "host/uptime.h"

#include <gtest/gtest.h>

namespace pd::uptime {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(UptimeTest, FirstTickPassesThenOnePerSecond) {
  const auto start = std::chrono::steady_clock::time_point() + seconds(1000);
  const std::pair<milliseconds, uint32_t> cases[] = {
      {milliseconds(0), 0},    {milliseconds(999), 0},  {milliseconds(1000), 0},
      {milliseconds(1999), 0}, {milliseconds(2000), 1}, {milliseconds(2999), 1},
      {seconds(301), 300},     {seconds(302), 301},
  };
  for (const auto& [elapsed, want] : cases) {
    SCOPED_TRACE(elapsed.count());
    EXPECT_EQ(CountAt(start, start + elapsed), want);
  }
  // The process has been up for less than a day while this test runs.
  EXPECT_LT(Uptime(), 86400u);
}

}  // namespace
}  // namespace pd::uptime
