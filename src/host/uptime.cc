#include "host/uptime.h"

#include <limits>

namespace pd::uptime {

namespace {

// Set during static initialisation, before main and before any task reads it.
const std::chrono::steady_clock::time_point process_start = std::chrono::steady_clock::now();

}  // namespace

uint32_t CountAt(std::chrono::steady_clock::time_point start,
                 std::chrono::steady_clock::time_point now) {
  auto ticks = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
  if (ticks <= 1) return 0;
  // A 32-bit count of seconds wraps after 136 years, as an atomically added counter would.
  return static_cast<uint32_t>(static_cast<uint64_t>(ticks - 1) &
                               std::numeric_limits<uint32_t>::max());
}

uint32_t Uptime() { return CountAt(process_start, std::chrono::steady_clock::now()); }

}  // namespace pd::uptime
