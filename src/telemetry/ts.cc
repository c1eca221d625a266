/*
 * Converts between system-clock time points and 32-bit Unix seconds, and derives a repeatable
 * pseudo-random second within a span by hashing the start second.
 */
#include "telemetry/ts.h"

#include <array>
#include <string_view>

#include "base/crypto.h"
#include "base/panic.h"

namespace pd::ts {

Ts FromTime(std::chrono::system_clock::time_point t) {
  // floor rounds toward the past, so half a second before the epoch gives -1. Only the low 32 bits
  // of the seconds survive the casts.
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return static_cast<Ts>(static_cast<uint64_t>(secs));
}

Ts Now() { return FromTime(std::chrono::system_clock::now()); }

std::chrono::system_clock::time_point Time(Ts ts) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(ts));
}

Ts RandomlyWithinNext(Ts ts, uint32_t n, std::optional<uint32_t> salt) {
  if (n == 0) throw Panic("RandomlyWithinNext: span must not be 0");
  // The sum wraps modulo 2^32, so a salt only shifts which 4-byte value gets hashed.
  uint32_t v = ts + salt.value_or(0);
  std::array<char, 4> be = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                            static_cast<char>(v >> 8), static_cast<char>(v)};
  auto digest = crypto::Md5(std::string_view(be.data(), be.size()));
  // The first four digest bytes are read big-endian. r % n lies in [0, n), so ts=100 and n=10 give
  // a second from 100 to 109.
  uint32_t r = uint32_t{digest[0]} << 24 | uint32_t{digest[1]} << 16 | uint32_t{digest[2]} << 8 |
               uint32_t{digest[3]};
  return ts + r % n;
}

}  // namespace pd::ts
