#include "net/xnet.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace pd::xnet {

namespace {

constexpr uint8_t kV4InV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// A decimal port of at most 65535; leading zeros allowed, nothing else.
std::optional<uint16_t> ParsePort(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
  out.push_back(s);
  return out;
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
    if (j - i > best_len && j - i >= 2) best_start = i, best_len = j - i;
    i = j;
  }
  return {best_start, best_len};
}

std::string V6String(const std::array<uint8_t, 16>& b) {
  uint16_t groups[8];
  for (size_t i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  auto [zero_start, zero_len] = LongestZeroRun(groups);
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == zero_start) {
      out += "::";
      i += zero_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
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
  return "<nil>";
}

std::string IPPort::String() const {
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
  std::string s(text);
  uint8_t buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return IP::V4({buf[0], buf[1], buf[2], buf[3]});
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    uint8_t b16[16];
    std::copy(buf, buf + 16, b16);
    return IP::V6(b16);
  }
  return std::nullopt;
}

namespace {

std::optional<IPPort> Combine(std::string_view addr, std::string_view port) {
  auto p = ParsePort(port);
  if (!p) return std::nullopt;
  auto ip = GetIP(addr);
  if (!ip) return std::nullopt;
  return IPPort{*ip, *p};
}

std::optional<IPPort> BracketedIPandPort(std::string_view text) {
  auto pieces = Split(text.substr(1), "]:");
  if (pieces.size() != 2 || pieces[0].size() < 2 || pieces[1].empty()) return std::nullopt;
  return Combine(pieces[0], pieces[1]);
}

}  // namespace

std::optional<IPPort> getIPandPort(std::string_view text, bool allow_short) {
  if (text.size() < 3 || (text.size() == 3 && !allow_short)) return std::nullopt;
  if (text.front() == '[') return BracketedIPandPort(text);
  auto pieces = Split(text, ":");
  if (pieces.size() == 2 && pieces[0].size() >= 7 && !pieces[1].empty()) {
    return Combine(pieces[0], pieces[1]);
  }
  if (pieces.size() == 2 && allow_short && pieces[0] == "0" && !pieces[1].empty()) {
    auto p = ParsePort(pieces[1]);
    if (!p) return std::nullopt;
    IP any;
    any.size = 16;
    return IPPort{any, *p};
  }
  if (pieces.size() > 2) {
    size_t last = text.rfind(':');
    return Combine(text.substr(0, last), text.substr(last + 1));
  }
  return std::nullopt;
}

IPandPortStr GetIPandPortStr(std::string_view text) {
  auto ipp = getIPandPort(text, false);
  if (!ipp) return {};
  return {ipp->ip.String(), ipp->port};
}

std::string GetBindStr(std::string_view text) {
  auto ipp = getIPandPort(text, true);
  return ipp ? ipp->String() : "";
}

}  // namespace pd::xnet
