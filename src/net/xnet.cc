/*
 * Parses and prints IP addresses, address-and-port texts and proxy URLs. IP texts go through
 * inet_pton, IP::V6 folds IPv4-mapped addresses to 4 bytes, and String prints the canonical form.
 * getIPandPort splits a text at its colons and hands the pieces to GetIP and ParsePort;
 * GetIPandPortStr and GetBindStr format what it returns. ParseURL cuts off the fragment, then
 * ParseURLParts finds the scheme, the authority (host checked by CheckHost, user information
 * unescaped) and the path. On failure, RedactText and WithoutQuotedParts replace user information
 * in the error text. No function keeps state between calls.
 */
#include "net/xnet.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "base/text.h"

namespace pd::xnet {

namespace {

// The 12-byte prefix of an IPv4-mapped IPv6 address (::ffff:a.b.c.d); V6 compares its input
// against it.
constexpr uint8_t kV4InV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// A decimal port of at most 65535; leading zeros allowed, nothing else.
std::optional<uint16_t> ParsePort(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // A 32-bit sum is checked after every digit, so it never wraps: "70000" fails at its fifth
  // digit, however many digits follow, while "000080" gives 80.
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

// Longest run of zero groups (at least two); {-1, 0} when there is none. The first run wins ties.
std::pair<int, int> LongestZeroRun(const uint16_t (&groups)[8]) {
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict '>' keeps the first of equal runs, and a single zero group is never compressed:
    // groups 1,0,0,2,0,0,3,4 give {1, 2}.
    if (j - i > best_len && j - i >= 2) best_start = i, best_len = j - i;
    i = j;
  }
  return {best_start, best_len};
}

std::string V6String(const std::array<uint8_t, 16>& b) {
  uint16_t groups[8];
  // Groups are read big-endian: bytes 0x20, 0x01 give 0x2001.
  for (size_t i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  auto [zero_start, zero_len] = LongestZeroRun(groups);
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == zero_start) {
      out += "::";
      // Together with the loop's ++i this jumps past the run. For ::1 the run is groups 0..6: out
      // becomes "::", i goes to 7, no ':' is added because out ends in one, and the result is
      // "::1". All zeros give "::".
      i += zero_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    // Lower-case hex without leading zeros, so 0x0db8 prints as "db8".
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

}  // namespace

IP IP::V4(const uint8_t (&b)[4]) {
  IP ip;
  std::copy(b, b + 4, ip.bytes.begin());
  ip.size = 4;
  return ip;
}

IP IP::V6(const uint8_t (&b)[16]) {
  if (std::memcmp(b, kV4InV6Prefix, sizeof kV4InV6Prefix) == 0) {
    return V4({b[12], b[13], b[14], b[15]});
  }
  IP ip;
  std::copy(b, b + 16, ip.bytes.begin());
  ip.size = 16;
  return ip;
}

std::string IP::String() const {
  if (size == 4) return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
  if (size == 16) return V6String(bytes);
  // A default IP has size 0.
  return "<nil>";
}

std::string IPPort::String() const {
  // The brackets keep the port's colon apart from the address's group separators.
  if (ip.size == 16) return fmt::format("[{}]:{}", ip.String(), port);
  return fmt::format("{}:{}", ip.String(), port);
}

std::optional<IP> GetIP(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  if (text.front() == '[') {
    if (text.back() != ']') return std::nullopt;
    text = text.substr(1, text.size() - 2);
  }
  // inet_pton needs a terminated string; longer texts are no address anyway.
  if (text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton reads a NUL-terminated string, which a string_view does not guarantee.
  std::string s(text);
  uint8_t buf[16];
  // IPv4 is tried first; buf has room for the 16 bytes of either family.
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return IP::V4({buf[0], buf[1], buf[2], buf[3]});
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    uint8_t b16[16];
    std::copy(buf, buf + 16, b16);
    // Through V6, so a mapped address comes back with size 4.
    return IP::V6(b16);
  }
  return std::nullopt;
}

namespace {

std::optional<IPPort> Combine(std::string_view addr, std::string_view port) {
  // Both halves must parse; either failure gives no result.
  auto p = ParsePort(port);
  if (!p) return std::nullopt;
  auto ip = GetIP(addr);
  if (!ip) return std::nullopt;
  return IPPort{*ip, *p};
}

std::optional<IPPort> BracketedIPandPort(std::string_view text) {
  // substr(1) drops the '[': "[::1]:80" gives "::1" and "80".
  auto pieces = text::Split(text.substr(1), "]:");
  // Exactly one "]:" separator, an address of at least two characters and a non-empty port are
  // required.
  if (pieces.size() != 2 || pieces[0].size() < 2 || pieces[1].empty()) return std::nullopt;
  return Combine(pieces[0], pieces[1]);
}

}  // namespace

std::optional<IPPort> getIPandPort(std::string_view text, bool allow_short) {
  // Without allow_short the shortest text accepted is 4 characters; with it "0:1" also passes.
  if (text.size() < 3 || (text.size() == 3 && !allow_short)) return std::nullopt;
  if (text.front() == '[') return BracketedIPandPort(text);
  auto pieces = text::Split(text, ":");
  if (pieces.size() == 2 && pieces[0].size() >= 7 && !pieces[1].empty()) {
    return Combine(pieces[0], pieces[1]);
  }
  // "0:PORT" gives a 16-byte all-zero IP, which prints as "::", so GetBindStr("0:6379") gives
  // "[::]:6379".
  if (pieces.size() == 2 && allow_short && pieces[0] == "0" && !pieces[1].empty()) {
    auto p = ParsePort(pieces[1]);
    if (!p) return std::nullopt;
    IP any;
    any.size = 16;
    return IPPort{any, *p};
  }
  if (pieces.size() > 2) {
    // More than one colon means an unbracketed IPv6 address, whose port follows the last colon:
    // "::1:80" gives "::1" and "80".
    size_t last = text.rfind(':');
    return Combine(text.substr(0, last), text.substr(last + 1));
  }
  return std::nullopt;
}

IPandPortStr GetIPandPortStr(std::string_view text) {
  // The short forms are refused here; on failure ip is empty and port is 0.
  auto ipp = getIPandPort(text, false);
  if (!ipp) return {};
  return {ipp->ip.String(), ipp->port};
}

std::string GetBindStr(std::string_view text) {
  auto ipp = getIPandPort(text, true);
  return ipp ? ipp->String() : "";
}

}  // namespace pd::xnet

namespace pd::xnet {

namespace {

// ASCII only, whatever the locale, unlike std::isalnum.
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool HasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The scheme before the first ':', or "" when the text does not start with one.
Result<std::string> SchemeOf(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Letters can appear anywhere in a scheme.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A digit, '+', '-' or '.' may follow a letter but cannot start a scheme; such a text has no
      // scheme and is read as a path.
      if (i == 0) return std::string();
      continue;
    }
    if (c == ':') {
      // A text starting with ':' (such as ":80") is an error, not a path.
      if (i == 0) return Error("missing protocol scheme", ErrorKind::kURL);
      // "localhost:3128" gives the scheme "localhost"; ParseURLParts then takes "3128" as opaque.
      return text::Lower(text.substr(0, i));
    }
    // Any other byte before the first ':' means there is no scheme: "a/b:c" is a path.
    return std::string();
  }
  return std::string();
}

Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both hex digits must be present: a text ending in "%4" fails.
    int hi = i + 2 < s.size() ? text::HexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? text::HexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      // substr clamps at the end, so the quote shows the escape as far as it goes.
      return Error(fmt::format("invalid URL escape {}", text::Quote(s.substr(i, 3))),
                   ErrorKind::kURL);
    }
    // "%41" gives 4 * 16 + 1 = 65, 'A'.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool ValidOptionalPort(std::string_view colon_port) {
  if (colon_port.empty()) return true;
  if (colon_port[0] != ':') return false;
  // A lone ":" passes, since there are no digits to check, so "host:" is accepted.
  return std::all_of(colon_port.begin() + 1, colon_port.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

bool ValidHostByte(char c) {
  return IsAlnum(c) || std::string_view("-._~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

Status CheckHost(std::string_view host) {
  std::string_view colon_port;
  if (!host.empty() && host[0] == '[') {
    // For a bracketed host the port part follows the last ']': "[::1]:80" gives ":80", and
    // "[::1]x" fails on "x".
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host", ErrorKind::kURL);
    colon_port = host.substr(close + 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    // Otherwise the port part starts at the last ':'.
    colon_port = host.substr(colon);
  }
  if (!ValidOptionalPort(colon_port)) {
    return Error(fmt::format("invalid port {} after host", text::Quote(colon_port)),
                 ErrorKind::kURL);
  }
  for (char c : host) {
    // '%' is refused anywhere in the host, escaped or not.
    if (c == '%') return Error("invalid URL escape in host name", ErrorKind::kURL);
    // Bytes of 0x80 and above are not checked, so UTF-8 names pass.
    if (static_cast<unsigned char>(c) < 0x80 && !ValidHostByte(c)) {
      return Error(
          fmt::format("invalid character {} in host name", text::Quote(std::string_view(&c, 1))),
          ErrorKind::kURL);
    }
  }
  return {};
}

bool ValidUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return IsAlnum(c) || std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
  });
}

Status ParseAuthority(std::string_view authority, URL& url) {
  // Splitting at the last '@' lets earlier ones stay in the user information: "a@b:c@h" gives user
  // "a@b", password "c", host "h".
  size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (Status st = CheckHost(host); !st) return st;
  // The host is kept as written, with brackets and port; Hostname and Port split it later.
  url.host = std::string(host);
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Error("net/url: invalid userinfo", ErrorKind::kURL);
  // The first ':' ends the user name, so the password may itself hold ':'.
  size_t colon = userinfo.find(':');
  auto user = Unescape(userinfo.substr(0, colon));
  if (!user) return user.error();
  url.user = *user;
  // Set even for an empty user name, as in "@h".
  url.has_user = true;
  if (colon == std::string_view::npos) return {};
  auto password = Unescape(userinfo.substr(colon + 1));
  if (!password) return password.error();
  url.password = *password;
  url.has_password = true;
  return {};
}

Result<URL> ParseURLParts(std::string_view text) {
  // Control bytes are looked for in the whole text before anything else.
  if (HasControlByte(text)) return Error("net/url: invalid control character in URL");
  URL url;
  auto scheme = SchemeOf(text);
  if (!scheme) return scheme.error();
  url.scheme = *scheme;
  std::string_view rest = url.scheme.empty() ? text : text.substr(url.scheme.size() + 1);
  // A scheme without a following '/' gives an opaque URL: "localhost:3128" has opaque "3128" and
  // no host, and "http:" has an empty opaque.
  if (!url.scheme.empty() && (rest.empty() || rest[0] != '/')) {
    url.opaque = std::string(rest);
    return url;
  }
  // Without a scheme, "///x" is a path rather than an empty authority.
  if (rest.substr(0, 2) == "//" && (!url.scheme.empty() || rest.substr(0, 3) != "///")) {
    rest.remove_prefix(2);
    size_t slash = rest.find_first_of("/?");
    if (Status st = ParseAuthority(rest.substr(0, slash), url); !st) return st.error();
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  url.path = std::string(rest);
  return url;
}

// `why` without its quoted parts ("invalid port \":x\" after host" -> "invalid port after host"),
// which may hold pieces of user information.
std::string WithoutQuotedParts(std::string_view why) {
  std::string out;
  for (size_t i = 0; i < why.size(); ++i) {
    if (why[i] != '"') {
      out += why[i];
      continue;
    }
    // An unmatched quote drops the rest of the text.
    size_t close = why.find('"', i + 1);
    if (close == std::string_view::npos) break;
    i = close;
    // Skips the space after the closing quote when the text before it already ends in one, so no
    // double space is left.
    if (i + 1 < why.size() && why[i + 1] == ' ' && !out.empty() && out.back() == ' ') ++i;
  }
  return std::string(text::TrimSpace(out));
}

}  // namespace

std::string RedactText(std::string_view text) {
  size_t start = text.find("://");
  // Without "://" there is no authority to find.
  if (start == std::string_view::npos) return std::string(text);
  start += 3;
  // The last '@' of the whole text: a password may hold '/', '?' or '#', so the end of the
  // authority cannot be told from a text that did not parse.
  size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  size_t colon = text.find(':', start);
  const char* hidden = colon < at ? "xxxxx:xxxxx" : "xxxxx";
  return fmt::format("{}{}{}", text.substr(0, start), hidden, text.substr(at));
}

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    // The address between the brackets: "[::1]:80" gives "::1". Without ']' it is everything after
    // '['.
    return std::string(h.substr(1, close == std::string_view::npos ? close : close - 1));
  }
  size_t colon = h.rfind(':');
  // Without a colon, npos keeps the whole host: "h:8080" gives "h", "h" gives "h".
  return std::string(h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = host;
  size_t close = h.rfind(']');
  size_t colon = h.rfind(':');
  // A colon before the last ']' belongs to the IPv6 address: "[::1]" has no port, "[::1]:80" has
  // "80", and "h:" has "".
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) {
    return "";
  }
  return std::string(h.substr(colon + 1));
}

std::string URL::Redacted() const {
  std::string out = scheme.empty() ? "" : scheme + ":";
  // An opaque URL has no user information to replace.
  if (!opaque.empty()) return out + opaque;
  // An empty authority stays written when the path would otherwise read as one.
  if (!host.empty() || has_user || path.starts_with("//")) out += "//";
  // The user name is half of a proxy's credentials, and some proxies take a token as the user
  // name alone: neither part is printed.
  if (has_user) out += has_password ? "xxxxx:xxxxx@" : "xxxxx@";
  return out + host + path;
}

Result<URL> ParseURL(std::string_view text) {
  // The fragment starts at the first '#'; npos keeps the whole text.
  size_t hash = text.find('#');
  std::string_view without_fragment = text.substr(0, hash);
  auto url = ParseURLParts(without_fragment);
  if (!url) {
    // The whole text: a '#' before the last '@' is part of a password, not a fragment. The
    // reason's quoted parts go too when there is user information, as they may hold pieces of it.
    const std::string hidden = RedactText(text);
    // RedactText changes the text only when it finds user information.
    const bool has_user = hidden != text;
    // Without user information the error shows the text without its fragment.
    const std::string shown = has_user ? hidden : std::string(without_fragment);
    const std::string why =
        has_user ? WithoutQuotedParts(url.error().message()) : url.error().message();
    return Error(fmt::format("parse {}: {}", text::Quote(shown), why), ErrorKind::kURL);
  }
  return url;
}

std::string PercentEncode(std::string_view s, PercentEncoding mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The output is at least as long as the input.
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    // kPath keeps '/' so that path segments stay apart.
    if (unreserved || (c == '/' && mode == PercentEncoding::kPath)) {
      out += ch;
    } else if (c == ' ' && mode == PercentEncoding::kQuery) {
      out += '+';
    } else {
      out += '%';
      // The byte is unsigned, so both nibbles index kHex: ' ' gives "%20" outside kQuery, and each
      // byte of a UTF-8 character is encoded on its own.
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace pd::xnet
