#include "telemetry/ts.h"

#include <gtest/gtest.h>

#include "base/panic.h"

namespace pd::ts {
namespace {

using std::chrono::system_clock;

TEST(Ts, FromTimeKeepsWholeSecondsAndLow32Bits) {
  EXPECT_EQ(FromTime(system_clock::time_point(std::chrono::milliseconds(1700000000999))),
            1700000000u);
  // 2^32 + 5 seconds: the count is cut to its low 32 bits.
  EXPECT_EQ(FromTime(system_clock::time_point(std::chrono::seconds((int64_t{1} << 32) + 5))), 5u);
  EXPECT_EQ(Time(1700000000).time_since_epoch(), std::chrono::seconds(1700000000));
  EXPECT_EQ(FromTime(Time(123456789)), 123456789u);
}

TEST(Ts, NowFollowsTheWallClock) {
  Ts before = FromTime(system_clock::now());
  Ts now = Now();
  Ts after = FromTime(system_clock::now());
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(RandomlyWithinNext, DependsOnlyOnSecondSpanAndSalt) {
  // Values from the MD5 of the 4 big-endian bytes of ts (+ salt).
  EXPECT_EQ(RandomlyWithinNext(1700000000, 60), 1700000027u);
  EXPECT_EQ(RandomlyWithinNext(1700000000, 60, 7), 1700000052u);
  EXPECT_EQ(RandomlyWithinNext(1700000000, 3600), 1700002487u);
  // Both the salted value and the result wrap around 2^32.
  EXPECT_EQ(RandomlyWithinNext(0xffffffff, 1000, 5), 690u);
}

TEST(RandomlyWithinNext, SpanOfOneIsTheSecondItself) {
  for (Ts t : {0u, 1u, 1700000000u, 0xffffffffu}) {
    EXPECT_EQ(RandomlyWithinNext(t, 1), t);
    EXPECT_EQ(RandomlyWithinNext(t, 1, 99), t);
  }
}

TEST(RandomlyWithinNext, ZeroSpanIsAProgrammingError) {
  EXPECT_THROW(RandomlyWithinNext(1, 0), Panic);
}

}  // namespace
}  // namespace pd::ts
