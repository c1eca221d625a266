/*
 * Checks that GetObservations makes one observation per point, with the sample's host and second
 * and a zero last field. Also checks, case by case, how ScrubMetricNameComponent rewrites a name
 * part.
 */
#include "telemetry/telemetry.h"

#include <gtest/gtest.h>

namespace pd::telemetry {
namespace {

TEST(GetObservations, OnePerPointWithTheSampleHostAndSecond) {
  Sample s{.Host = 42, .Timestamp = 1700000000, .Points = {}};
  s.Points["a.gauge"] = {"a.gauge", 1.5, kGauge};
  s.Points["b.total"] = {"b.total", 1e12, kCounter};
  s.Points["c.count"] = {"c.count", 3, kCount};

  std::vector<Observation> obs = GetObservations(s);

  ASSERT_EQ(obs.size(), 3u);
  std::map<std::string, Observation> by_name;
  // Keyed by name because the order of the observations is not asserted.
  for (const Observation& o : obs) by_name[o.Name] = o;
  EXPECT_EQ(by_name["a.gauge"], (Observation{42, "a.gauge", 1.5, kGauge, 1700000000, 0}));
  EXPECT_EQ(by_name["b.total"], (Observation{42, "b.total", 1e12, kCounter, 1700000000, 0}));
  EXPECT_EQ(by_name["c.count"], (Observation{42, "c.count", 3, kCount, 1700000000, 0}));
}

TEST(GetObservations, EmptySampleGivesNone) {
  EXPECT_TRUE(GetObservations(Sample{.Host = 1, .Timestamp = 2, .Points = {}}).empty());
}

TEST(ScrubMetricNameComponent, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"--Foo..Bar--", "foo_bar_"},
      {"Ab?c", "ab?c"},
      {"pd-redis-metrics", "pd_redis_metrics"},
      {"", ""},
      {"___", ""},
      {"a b\tc", "a_b_c"},
      {"caf\xc3\xa9 x", "caf_x"},  // every byte of a multi-byte character is foreign
      {"x__y", "x_y"},
      {"Z9", "z9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ScrubMetricNameComponent(c.in), c.want);
  }
}

}  // namespace
}  // namespace pd::telemetry
