// Stable 64-bit identifiers derived from text, so that the same name always maps to the same id
// on every host and in every run. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace pd::ident {

// The first 8 bytes of the MD5 digest of `text`, read big-endian.
uint64_t IDFromString(std::string_view text);

}  // namespace pd::ident
