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

// Bytes as a JSON string of their Base64 form (standard alphabet, padded).
void AppendJSONBase64(std::string& out, std::string_view bytes);

// A number in its shortest form; null for infinities and NaN, which JSON cannot carry, so the body
// stays valid.
void AppendJSONFloat(std::string& out, double v);

// Members of an object being written into `out` (which already holds its opening brace): the key,
// preceded by a comma unless it is the first member.
void AppendJSONKey(std::string& out, std::string_view key);
// The member "key":json with `json` written as it is (a number or literal).
void AppendJSONRaw(std::string& out, std::string_view key, std::string_view json);
// The member "key":"value".
void AppendJSONField(std::string& out, std::string_view key, std::string_view value);

}  // namespace pd::apiclient
