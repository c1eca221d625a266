// The value types every metric of the agent travels in. Samplers fill a `Sample` (one host, one
// second, many named values); the aggregator sender flattens it into `Observation`s and puts those
// on the wire. Plain values: not synchronised, owned by whoever holds them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/ts.h"

namespace pd::telemetry {

// Metric kinds, as one letter on the wire.
inline constexpr uint8_t kGauge = 'g';     // a momentary level
inline constexpr uint8_t kCounter = 'd';   // a running total since the monitored server started
inline constexpr uint8_t kCount = 'c';     // a count of things within this sample
inline constexpr uint8_t kDuration = 't';  // a duration in nanoseconds

struct Specimen {
  std::string Name;  // equal to its key in Sample::Points
  double Value = 0;
  uint8_t Type = kGauge;

  bool operator==(const Specimen&) const = default;
};

struct Sample {
  uint64_t Host = 0;
  ts::Ts Timestamp = 0;
  std::map<std::string, Specimen> Points;  // each name once

  bool operator==(const Sample&) const = default;
};

struct Observation {
  uint64_t Host = 0;
  std::string Name;
  double Value = 0;
  uint8_t Type = kGauge;
  ts::Ts Timestamp = 0;
  double Rate = 0;  // never set by this agent and never sent

  bool operator==(const Observation&) const = default;
};

// One observation per point, in the order of the map, with the sample's host and second.
std::vector<Observation> GetObservations(const Sample& sample);

// `text` made safe as one component of a dotted metric name: lower-case letters, digits and "?"
// kept, upper case lowered, every other run of bytes turned into one "_" (none at the start).
// "pd-redis-metrics" -> "pd_redis_metrics".
std::string ScrubMetricNameComponent(std::string_view text);

}  // namespace pd::telemetry
