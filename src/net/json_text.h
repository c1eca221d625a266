// JSON texts as the API's peers write them: "<", ">" and "&" escaped as \u003c \u003e \u0026 and
// the two Unicode line separators as \u2028 \u2029 (so a text can never close a script or markup
// context of a page that embeds it), other control bytes as \u00XX, and bytes that are not UTF-8
// replaced by \ufffd. Used by every wire record the agent writes. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace pd::apiclient {

// Appends `s` as a double-quoted JSON string.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace pd::apiclient
