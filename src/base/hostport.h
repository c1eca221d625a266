// Splitting network addresses as the agent writes them: "host:port" or "[v6 address]:port". Used by
// every client that dials (Redis, the aggregator). Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pd {

struct HostPort {
  std::string host;
  std::string port;
};

// Errors (kind kURL): "address x: missing port in address", "address x: missing ']' in address",
// "address x: too many colons in address".
Result<HostPort> SplitHostPort(std::string_view address);

// "host:port", with an IPv6 address put in brackets ("[::1]:6379") unless it has them already.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace pd
