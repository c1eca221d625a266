// An in-process parameter store for the registry's tests: pages keyed by (path, token), failures
// keyed the same way, and a record of every request. The real store is an outside service.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/parameter_store.h"

namespace pd::config {

inline GetParametersByPathOutput Page(std::vector<Parameter> parameters, std::string next = "") {
  return GetParametersByPathOutput{std::move(parameters), std::move(next)};
}

class FakeSsm final : public SsmClient {
 public:
  using Key = std::pair<std::string, std::string>;  // path, token sent
  std::map<Key, GetParametersByPathOutput> pages;
  std::map<Key, Error> failures;
  bool endless = false;  // every answer carries a new token
  std::vector<GetParametersByPathInput> requests;

  Result<std::optional<GetParametersByPathOutput>> GetParametersByPath(
      const GetParametersByPathInput& input) override {
    requests.push_back(input);
    if (endless) return std::optional(Page({}, "t" + std::to_string(requests.size())));
    Key key{input.Path, input.NextToken};
    if (auto failure = failures.find(key); failure != failures.end()) return failure->second;
    if (auto page = pages.find(key); page != pages.end()) return std::optional(page->second);
    return std::optional<GetParametersByPathOutput>();
  }

  std::vector<Key> Sent() const {
    std::vector<Key> sent;
    for (const auto& r : requests) sent.emplace_back(r.Path, r.NextToken);
    return sent;
  }
};

// What the registry's client factory hands out: a client that forwards to a FakeSsm the test keeps.
class ForwardingSsm final : public SsmClient {
 public:
  explicit ForwardingSsm(FakeSsm* target) : target_(target) {}
  Result<std::optional<GetParametersByPathOutput>> GetParametersByPath(
      const GetParametersByPathInput& input) override {
    return target_->GetParametersByPath(input);
  }

 private:
  FakeSsm* target_;
};

}  // namespace pd::config
