// Option values kept in the cloud parameter store (SSM): parameters under configured paths, named
// after options (/team/redis/log-level sets option log-level). The registry needs only one
// operation of the store, GetParametersByPath, behind the small `SsmClient` interface; the signed
// network client plugs in through the process-wide factory hook. Not thread-safe: used on the
// start-up task.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pd::config {

struct GetParametersByPathInput {
  std::string Path;
  bool WithDecryption = false;
  // Empty on the first request of a path; the previous response's NextToken after that.
  std::string NextToken;
};

struct Parameter {
  std::string Name;
  std::string Value;
};

struct GetParametersByPathOutput {
  // Entries that the service sent as null are left out by the client.
  std::vector<Parameter> Parameters;
  std::string NextToken;  // empty: no further page
};

class SsmClient {
 public:
  virtual ~SsmClient() = default;
  // An error for a failed request; an empty optional when no response arrived at all.
  virtual Result<std::optional<GetParametersByPathOutput>> GetParametersByPath(
      const GetParametersByPathInput& input) = 0;
};

// Makes a client with the platform's default credentials and region. An error is a set-up
// failure; a null client is reported as "failed to create ssm client".
using SsmClientFactory = std::function<Result<std::unique_ptr<SsmClient>>()>;

// Installs the factory that Parse uses when parameter paths are configured and returns the previous
// one. With none installed, creating a client fails with "failed to create ssm client".
SsmClientFactory SetSsmClientFactory(SsmClientFactory factory);

// A client from the installed factory, or the error that prevents one.
Result<std::unique_ptr<SsmClient>> NewSsmClient();

// Reads the parameters under each comma-separated path, in order, into option name -> text; the
// first path and the first page that name an option win. Paths without a trailing "/" get one.
// `client` may be null only when `paths` is empty. On a failed request, the error and the values
// gathered until then.
struct ParameterStoreValues {
  std::map<std::string, std::string> values;
  std::optional<Error> error;
};
ParameterStoreValues readParameterStore(SsmClient* client, std::string_view paths);

}  // namespace pd::config
