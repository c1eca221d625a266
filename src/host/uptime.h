// How long the agent has been up, in whole seconds. The connection orchestration reads it to tell
// a fresh start (at most 300 seconds) from a long-running agent.
//
// The count behaves like a one-second ticker started with the process whose first tick is let pass
// and every further tick adds one; it is derived from the monotonic clock instead of a thread that
// only counts. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>

namespace pd::uptime {

// Seconds since the process started, less the first one: 0 during the first two seconds.
uint32_t Uptime();

// The count at `now` for a process started at `start`.
uint32_t CountAt(std::chrono::steady_clock::time_point start,
                 std::chrono::steady_clock::time_point now);

}  // namespace pd::uptime
