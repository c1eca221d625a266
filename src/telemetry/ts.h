// Unix-second timestamps as the aggregator and the API receive them: an unsigned 32-bit count of
// seconds since 1970-01-01 UTC. Every sample, observation and event of the agent is stamped this
// way. Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace pd::ts {

using Ts = uint32_t;

// The whole Unix second of `t`, cut to its low 32 bits.
Ts FromTime(std::chrono::system_clock::time_point t);
// The current whole Unix second.
Ts Now();
// The point in time at those Unix seconds.
std::chrono::system_clock::time_point Time(Ts ts);

// A second in [ts, ts + n) that depends only on ts, n and the salt, so that agents sharing a
// schedule spread their work over the span the same way every time. n must not be 0 (a Panic).
Ts RandomlyWithinNext(Ts ts, uint32_t n, std::optional<uint32_t> salt = std::nullopt);

}  // namespace pd::ts
