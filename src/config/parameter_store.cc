/*
 * Reads option values from parameter-store paths through an SsmClient made by a process-wide
 * factory. readParameterStore walks the comma-separated paths in order. ReadPath pages through
 * GetParametersByPath for one path, and Collect turns each parameter name into an option name,
 * keeping the first value seen.
 */
#include "config/parameter_store.h"

#include <fmt/format.h>

#include <utility>

#include "config/values.h"

namespace pd::config {

namespace {

// A service that keeps handing out new continuation tokens must not hold start-up for ever.
constexpr int kMaxPagesPerPath = 10000;

SsmClientFactory& Factory() {
  // A function-local static, so the installed factory lasts for the process and
  // SetSsmClientFactory swaps it in place.
  static SsmClientFactory factory;
  return factory;
}

Error NoClient() { return Error("failed to create ssm client"); }

// Adds one page's parameters that no earlier path or page named.
void Collect(const std::string& path, const std::vector<Parameter>& parameters,
             std::map<std::string, std::string>& values) {
  for (const Parameter& parameter : parameters) {
    // Names no longer than the path, such as the path itself, carry no option name and are
    // skipped.
    if (parameter.Name.size() <= path.size()) continue;
    std::string option =
        parameter.Name.starts_with(path) ? parameter.Name.substr(path.size()) : parameter.Name;
    values.try_emplace(std::move(option), parameter.Value);
  }
}

// Reads all pages of one path into `values`.
std::optional<Error> ReadPath(SsmClient& client, std::string path,
                              std::map<std::string, std::string>& values) {
  // The slash keeps the prefix "/team/redis" from also matching names under "/team/redis2/".
  if (!path.ends_with('/')) path += '/';
  GetParametersByPathInput input{path, true, ""};
  for (int page = 0; page < kMaxPagesPerPath; ++page) {
    auto response = client.GetParametersByPath(input);
    if (!response) return response.error();
    if (!response->has_value()) return Error("unexpected EOF", ErrorKind::kEOF);
    const GetParametersByPathOutput& output = **response;
    Collect(path, output.Parameters, values);
    // A repeated token ends the path just as an empty one does, so a service that echoes the same
    // token cannot loop.
    if (output.NextToken.empty() || output.NextToken == input.NextToken) return std::nullopt;
    input.NextToken = output.NextToken;
  }
  return Error(fmt::format("parameter store path {}: more than {} pages", path, kMaxPagesPerPath));
}

}  // namespace

SsmClientFactory SetSsmClientFactory(SsmClientFactory factory) {
  return std::exchange(Factory(), std::move(factory));
}

Result<std::unique_ptr<SsmClient>> NewSsmClient() {
  if (!Factory()) return NoClient();
  auto client = Factory()();
  if (!client) return client.error();
  if (*client == nullptr) return NoClient();
  return client;
}

ParameterStoreValues readParameterStore(SsmClient* client, std::string_view paths) {
  ParameterStoreValues result;
  for (const std::string& path : SplitList(paths)) {
    if (client == nullptr) {
      result.error = NoClient();
      break;
    }
    result.error = ReadPath(*client, path, result.values);
    if (result.error) break;
  }
  return result;
}

}  // namespace pd::config
