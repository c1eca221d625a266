/*
 * JSON text writers that append to a caller's string: escaped UTF-8 strings, base64 strings,
 * floats that become null when not finite, and keys with the comma between members. Callers write
 * the object's opening brace first, and AppendJSONKey decides on the comma from the last
 * character.
 */
#include "net/json_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>

#include "base/text.h"

namespace pd::apiclient {

namespace {

void AppendUnicodeEscape(std::string& out, char32_t rune) {
  fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<uint32_t>(rune));
}

void AppendAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  if (c < 0x20 || c == '<' || c == '>' || c == '&') {
    AppendUnicodeEscape(out, c);
  } else {
    out += static_cast<char>(c);
  }
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      AppendAscii(out, c);
      ++i;
      continue;
    }
    char32_t rune = 0;
    const std::size_t n = text::DecodeUtf8(s.substr(i), &rune);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (rune == 0x2028 || rune == 0x2029) {
      AppendUnicodeEscape(out, rune);
      i += n;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  out += '"';
}

void AppendJSONBase64(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out += '"';
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // A final group of n bytes yields n+1 characters padded with '=' to four, e.g. "ab" gives
    // "YWI=".
    std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    uint32_t group = 0;
    for (std::size_t j = 0; j < 3; j++) {
      group = group << 8 | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0u);
    }
    for (std::size_t j = 0; j < 4; j++) {
      out += j <= n ? kAlphabet[(group >> (18 - 6 * j)) & 0x3F] : '=';
    }
  }
  out += '"';
}

void AppendJSONFloat(std::string& out, double v) {
  out += std::isfinite(v) ? text::FormatFloatJSON(v) : "null";
}

void AppendJSONKey(std::string& out, std::string_view key) {
  // `out` must not be empty; no comma is added right after '{', so the first member gets none.
  if (out.back() != '{') out += ',';
  out += '"';
  out += key;
  out += "\":";
}

void AppendJSONRaw(std::string& out, std::string_view key, std::string_view json) {
  AppendJSONKey(out, key);
  // The value is inserted verbatim, so the caller must pass valid JSON.
  out += json;
}

void AppendJSONField(std::string& out, std::string_view key, std::string_view value) {
  AppendJSONKey(out, key);
  AppendJSONString(out, value);
}

}  // namespace pd::apiclient
