/*
 * Splits "host:port" strings, with IPv6 hosts in brackets, and joins them back, putting brackets
 * around any host that holds a colon.
 */
#include "base/hostport.h"

#include <fmt/format.h>

namespace pd {

// With a leading '[' the host is the text inside the first brackets, and ':' must follow the ']'.
// Otherwise the last colon splits, and any other colon in the host fails, so "::1:80" must be
// written "[::1]:80". The port is everything after the colon.
Result<HostPort> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return Error(fmt::format("address {}: {}", address, why), ErrorKind::kURL);
  };
  std::size_t colon;
  std::string_view host;
  if (!address.empty() && address[0] == '[') {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':')
      return fail("missing port in address");
    host = address.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  const bool bracket = host.find(':') != std::string_view::npos && !host.starts_with('[');
  std::string out;
  if (bracket) out += '[';
  out += host;
  if (bracket) out += ']';
  out += ':';
  out += port;
  return out;
}

}  // namespace pd
