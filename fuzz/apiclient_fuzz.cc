// subsystem: net
// Feeds arbitrary bytes to what the API clients read from outside: an answer body, and a peer's
// raw JSON (plans, assert objects) that is embedded in a request body. Neither may crash; a raw
// text that is accepted must come out as valid JSON with the same value, and must also parse as
// an answer unless it nests deeper than answers may (a peer's text has no such bound).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/text.h"
#include "net/api_records.h"
#include "net/apirequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto answer = pd::apirequest::ParseAnswer(text, size);

  std::string out;
  const pd::Status compacted = pd::apiclient::AppendCompactJSON(out, text);
  if (!compacted.ok()) {
    if (!out.empty()) abort();
    return 0;
  }
  if (out.find_first_of("<>&") != std::string::npos) abort();  // escaped in strings, none outside
  const int limit = pd::apirequest::kMaxAnswerDepth;
  if (pd::text::JSONNestingDepth(text, limit) > limit) {
    if (answer.ok()) abort();
    if (nlohmann::json::parse(out) != nlohmann::json::parse(text)) abort();
    return 0;
  }
  if (!answer.ok() || !answer->has_value()) abort();
  if (nlohmann::json::parse(out) != **answer) abort();
  return 0;
}
