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

}  // namespace pd
