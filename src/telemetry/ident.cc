/*
 * Hashes text with MD5 and folds the first eight digest bytes, the first byte highest, into one
 * id.
 */
#include "telemetry/ident.h"

#include "base/crypto.h"

namespace pd::ident {

uint64_t IDFromString(std::string_view text) {
  auto digest = crypto::Md5(text);
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = id << 8 | digest[static_cast<std::size_t>(i)];
  return id;
}

}  // namespace pd::ident
