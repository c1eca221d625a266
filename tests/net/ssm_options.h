// Parameter-store client options whose environment is a fixed table, for the client's tests.
// Retries wait a few milliseconds.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "net/ssm.h"

namespace pd::ssm {

using EnvMap = std::map<std::string, std::string>;

inline Options OptionsWith(EnvMap env) {
  Options options;
  options.env = [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  options.retry.base_delay = std::chrono::milliseconds(2);
  options.retry.max_delay = std::chrono::milliseconds(10);
  return options;
}

}  // namespace pd::ssm
