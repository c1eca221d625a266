#include "net/json_text.h"

#include <fmt/format.h>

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

}  // namespace pd::apiclient
