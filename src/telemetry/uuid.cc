/*
 * Hex-encodes freshly drawn random bytes, two characters for each byte.
 */
#include "telemetry/uuid.h"

#include "base/crypto.h"

namespace pd::uuid {

std::string Rand(std::size_t bytes) {
  std::vector<uint8_t> raw = crypto::RandomBytes(bytes);
  return crypto::HexEncode(raw.data(), raw.size());
}

}  // namespace pd::uuid
