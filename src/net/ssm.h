// The cloud parameter-store (SSM) client behind the configuration registry's parameter-store
// source: GetParametersByPath over HTTPS, signed with the request signer, through the one
// outbound transport. It finds its region and keys the way the provider's own tools do:
//
//   region       AWS_REGION, AWS_DEFAULT_REGION, the profile's "region" in the config file, the
//                instance metadata service
//   credentials  AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY / AWS_SESSION_TOKEN, the profile in
//                the shared credentials file, the profile's keys in the config file, the role of
//                the instance metadata service (IMDSv2)
//   endpoint     AWS_ENDPOINT_URL_SSM, AWS_ENDPOINT_URL, https://ssm.REGION.amazonaws.com/
//
// Files: AWS_SHARED_CREDENTIALS_FILE (default ~/.aws/credentials) and AWS_CONFIG_FILE (default
// ~/.aws/config); profile AWS_PROFILE or "default". Instance metadata: endpoint
// AWS_EC2_METADATA_SERVICE_ENDPOINT (default http://169.254.169.254), off when
// AWS_EC2_METADATA_DISABLED is "true".
//
// The secret key and session token never appear in a log line or an error text. Not thread-safe:
// the registry uses one client on the start-up task.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/parameter_store.h"
#include "net/sigv4.h"

namespace pd::ssm {

// Looks up one environment variable; empty when it is not set.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;
// The process's own environment.
Environment ProcessEnvironment();

struct Options {
  Environment env = ProcessEnvironment();
  // Limit of each request to the instance metadata service, which is absent off the cloud.
  std::chrono::milliseconds metadata_timeout = std::chrono::seconds(1);
  // Limit of each request to the parameter store.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
};

// The provider's INI-style shared files: section name -> key -> value. Keys are lower-cased;
// indented lines (nested settings) are skipped; a later duplicate wins.
using IniSection = std::map<std::string, std::string>;
using IniFile = std::map<std::string, IniSection>;
// An error names the line that is neither a section, a setting, a comment nor blank.
Result<IniFile> ParseIni(std::string_view text);

// Keys together with the time they stop working (none for long-term keys).
struct TimedCredentials {
  sigv4::Credentials keys;
  std::optional<std::chrono::system_clock::time_point> expires;
};

// The instance metadata service, version 2: one session token per object, fetched on first use.
class InstanceMetadata {
 public:
  InstanceMetadata(std::string endpoint, std::chrono::milliseconds timeout);
  const std::string& endpoint() const { return endpoint_; }
  Result<std::string> Region();
  Result<TimedCredentials> RoleCredentials();

 private:
  Result<std::string> Get(const std::string& path);
  Status FetchToken();

  std::string endpoint_;
  std::chrono::milliseconds timeout_;
  std::optional<std::string> token_;  // empty text: the service does not use tokens
};

// The region, credential and endpoint look-ups in their fixed order.
class DefaultChain {
 public:
  explicit DefaultChain(Options options);
  // An error names every place that was looked at.
  Result<std::string> Region();
  // Cached; fetched again when they expire within a minute.
  Result<TimedCredentials> Credentials();
  // The parameter store's URL for `region`; an error for an override that is not an http(s) URL.
  Result<std::string> Endpoint(const std::string& region) const;
  // Where the current credentials came from ("environment", a file and profile, the metadata
  // service), for the log.
  const std::string& credentials_source() const { return credentials_source_; }

 private:
  std::string Env(const std::string& name) const;
  Result<IniSection> ProfileOf(const std::string& path, const std::string& section);
  Result<std::string> RegionFromConfig();
  Result<std::optional<TimedCredentials>> KeysFromEnvironment();
  Result<std::optional<TimedCredentials>> KeysFromFile(const std::string& path,
                                                       const std::string& section,
                                                       std::string& looked_at);
  Result<TimedCredentials> Resolve();
  InstanceMetadata* Metadata(std::string& why_not);

  Options options_;
  std::string profile_;
  std::string credentials_file_;  // empty when neither the variable nor HOME names one
  std::string config_file_;
  std::map<std::string, IniFile> files_;  // path -> parsed content, read once
  std::optional<InstanceMetadata> metadata_;
  std::optional<TimedCredentials> credentials_;
  std::string credentials_source_;
};

// Decodes a GetParametersByPath answer body; null parameters are left out. Errors begin with
// `context` and never quote the body, which holds decrypted values.
Result<config::GetParametersByPathOutput> ParseAnswer(const std::string& context,
                                                      std::string_view body);

// GetParametersByPath over the signed transport.
class Client : public config::SsmClient {
 public:
  // `chain` gives the credentials for each request.
  Client(std::unique_ptr<DefaultChain> chain, std::string region, std::string endpoint,
         std::chrono::milliseconds timeout);
  Result<std::optional<config::GetParametersByPathOutput>> GetParametersByPath(
      const config::GetParametersByPathInput& input) override;

 private:
  std::unique_ptr<DefaultChain> chain_;
  std::string region_;
  std::string endpoint_;
  std::chrono::milliseconds timeout_;
};

// A client with its region, endpoint and first credentials resolved; an error when one of them
// cannot be found.
Result<std::unique_ptr<config::SsmClient>> NewClient(Options options = {});

// Makes NewClient the registry's parameter-store client factory.
void InstallParameterStoreClient(Options options = {});

}  // namespace pd::ssm
