#include "net/event.h"

#include <fmt/format.h>

#include <cmath>
#include <iterator>
#include <string_view>

#include "base/text.h"

namespace pd::apiclient {

namespace {

// Length of the well-formed UTF-8 sequence starting `s` (at least 2 bytes), or 0. Overlong forms,
// surrogates and code points above U+10FFFF are not well-formed.
std::size_t Utf8SequenceLength(std::string_view s, char32_t& rune) {
  const auto lead = static_cast<unsigned char>(s[0]);
  std::size_t len = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
  }
  if (len == 0 || s.size() < len) return 0;
  rune = lead & (0xFFu >> (len + 1));
  for (std::size_t i = 1; i < len; i++) {
    const auto cont = static_cast<unsigned char>(s[i]);
    if ((cont & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (cont & 0x3Fu);
  }
  const char32_t smallest = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
  if (rune < smallest || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

// The escape for an ASCII byte, or empty when it is written as it is.
std::string_view AsciiEscape(unsigned char c, char (&buf)[7]) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      break;
  }
  // HTML-sensitive characters are escaped so that an event text can never close a script or
  // markup context in a page that embeds it.
  if (c < 0x20 || c == '<' || c == '>' || c == '&') {
    fmt::format_to(buf, "\\u{:04x}", c);
    return {buf, 6};
  }
  return {};
}

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      char buf[7];
      std::string_view escape = AsciiEscape(c, buf);
      if (escape.empty()) {
        out += static_cast<char>(c);
      } else {
        out += escape;
      }
      i++;
      continue;
    }
    char32_t rune = 0;
    const std::size_t len = Utf8SequenceLength(s.substr(i), rune);
    if (len == 0) {
      out += "\\ufffd";
      i++;
    } else if (rune == 0x2028 || rune == 0x2029) {
      // Line separators end a statement in older script parsers.
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<uint32_t>(rune));
      i += len;
    } else {
      out.append(s, i, len);
      i += len;
    }
  }
  out += '"';
}

void AppendFloat(std::string& out, double v) {
  out += std::isfinite(v) ? text::FormatFloatJSON(v) : "null";
}

void AppendKey(std::string& out, std::string_view key) {
  if (out.back() != '{') out += ',';
  out += '"';
  out += key;
  out += "\":";
}

// A number or literal written as it is.
void AppendRaw(std::string& out, std::string_view key, std::string_view json) {
  AppendKey(out, key);
  out += json;
}

void AppendStringField(std::string& out, std::string_view key, std::string_view value) {
  AppendKey(out, key);
  AppendString(out, value);
}

}  // namespace

void AppendJSON(std::string& out, const Event& e) {
  out += '{';
  AppendRaw(out, "start", std::to_string(e.Start));
  AppendStringField(out, "uuid", e.UUID);
  AppendRaw(out, "host", std::to_string(e.Host));
  AppendStringField(out, "type", e.Type);
  if (!e.Category.empty()) AppendStringField(out, "category", e.Category);
  AppendStringField(out, "group", e.Group);
  AppendStringField(out, "metric", e.Metric);
  AppendKey(out, "duration");
  AppendFloat(out, e.Duration);
  AppendStringField(out, "level", e.Level);
  AppendKey(out, "score");
  AppendFloat(out, e.Score);
  AppendStringField(out, "digest", std::to_string(e.Digest));
  AppendStringField(out, "message", e.Message);
  AppendStringField(out, "meta", e.Meta);
  if (!e.Action.empty()) AppendStringField(out, "action", e.Action);
  if (e.Alert != 0) AppendRaw(out, "alert", std::to_string(e.Alert));
  if (e.Internal) AppendRaw(out, "internal", "true");
  if (e.Resolved) AppendRaw(out, "resolved", "true");
  out += '}';
}

std::string ToJSON(const Event& event) {
  std::string out;
  AppendJSON(out, event);
  return out;
}

}  // namespace pd::apiclient
