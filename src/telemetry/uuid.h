// Fresh random identifiers (event ids): bytes from the cryptographic random source as lower-case
// hexadecimal text without dashes. Thread-safe.
#pragma once

#include <cstddef>
#include <string>

namespace pd::uuid {

// `bytes` random bytes as 2 * bytes hexadecimal characters (32 by default).
std::string Rand(std::size_t bytes = 16);

}  // namespace pd::uuid
