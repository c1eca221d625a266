// The cloud parameter-store (SSM) client behind the configuration registry's parameter-store
// source: GetParametersByPath over HTTPS, signed with the request signer, through the one
// outbound transport. It finds its region and keys the way the provider's own tools do:
//
//   region       AWS_REGION, AWS_DEFAULT_REGION, the profile's "region" in the config file, the
//                instance metadata service
//   credentials  AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY / AWS_SESSION_TOKEN; a web identity
//                token (AWS_WEB_IDENTITY_TOKEN_FILE, AWS_ROLE_ARN, AWS_ROLE_SESSION_NAME) exchanged
//                at the security token service; the profile in the shared files (its keys, a role
//                it assumes with "role_arn" and "source_profile", "credential_source" or
//                "web_identity_token_file", or its "credential_process"); the container
//                credentials endpoint (AWS_CONTAINER_CREDENTIALS_RELATIVE_URI or _FULL_URI, with
//                AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE or AWS_CONTAINER_AUTHORIZATION_TOKEN); the
//                role of the instance metadata service (IMDSv2, IMDSv1 when the token request is
//                answered 403, 404 or 405 unless AWS_EC2_METADATA_V1_DISABLED is "true")
//   endpoint     AWS_ENDPOINT_URL_SSM, AWS_ENDPOINT_URL, https://ssm.REGION.amazonaws.com/ (and
//                AWS_ENDPOINT_URL_STS, AWS_ENDPOINT_URL, https://sts.REGION.amazonaws.com/)
//
// A profile that is named but cannot be used is an error that names it: the chain never goes on
// to another identity in its place. Files: AWS_SHARED_CREDENTIALS_FILE (default
// ~/.aws/credentials) and AWS_CONFIG_FILE (default ~/.aws/config); profile AWS_PROFILE or
// "default". Instance metadata: endpoint AWS_EC2_METADATA_SERVICE_ENDPOINT (default
// http://169.254.169.254), off when AWS_EC2_METADATA_DISABLED is "true".
//
// The store is read while options are parsed, before the process-wide proxy exists: every request
// but those to the instance metadata service (always direct) follows HTTPS_PROXY, HTTP_PROXY and
// NO_PROXY (or their lower-case forms) of `Options::env`, as the platform's HTTP clients do.
// Answers that ask to try later are retried (RetryPolicy).
//
// Secrets (secret keys, session tokens, web identity and container tokens, the credential
// program's output) never appear in a log line or an error text. Not thread-safe: the registry
// uses one client on the start-up task.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/parameter_store.h"
#include "net/aws_sources.h"
#include "net/proxy.h"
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
  // Limit of a credential_process run, from its start until it exits.
  std::chrono::milliseconds process_timeout = std::chrono::minutes(1);
  RetryPolicy retry;
};

// The provider's INI-style shared files: section name -> key -> value. Keys are lower-cased;
// indented lines (nested settings) are skipped; a later duplicate wins.
using IniSection = std::map<std::string, std::string>;
using IniFile = std::map<std::string, IniSection>;
// An error names the line that is neither a section, a setting, a comment nor blank.
Result<IniFile> ParseIni(std::string_view text);

// The instance metadata service, version 2: one session token per object, fetched on first use.
// Version 1 (no token) is used when the token request is answered 403, 404 or 405 and
// `allow_v1`. Requests always go direct.
class InstanceMetadata {
 public:
  InstanceMetadata(std::string endpoint, std::chrono::milliseconds timeout, bool allow_v1,
                   RetryPolicy retry);
  const std::string& endpoint() const { return endpoint_; }
  Result<std::string> Region();
  Result<TimedCredentials> RoleCredentials();

 private:
  Result<std::string> Get(const std::string& path);
  Status FetchToken();

  std::string endpoint_;
  std::chrono::milliseconds timeout_;
  bool allow_v1_;
  RetryPolicy retry_;
  proxy::EnvironmentRule direct_;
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
  // The same for the security token service.
  Result<std::string> StsEndpoint(const std::string& region) const;
  // Where the current credentials came from ("environment", a file and profile, a role, the
  // metadata service), for the log.
  const std::string& credentials_source() const { return credentials_source_; }
  // The proxy rule of the variables in the options' environment.
  const proxy::EnvironmentRule& proxy_rule() const { return proxy_rule_; }

 private:
  // A profile's setting and the file and section that gave it.
  struct Setting {
    std::string value;
    std::string where;
  };

  std::string Env(const std::string& name) const;
  Result<IniSection> ProfileOf(const std::string& path, const std::string& section);
  // The credentials file's section of the profile, then the config file's.
  std::vector<std::pair<std::string, std::string>> SectionsOf(const std::string& profile) const;
  Result<Setting> SettingOf(const std::string& profile, const std::string& key);
  Result<std::string> RegionFromConfig();
  // Two variables that go together, both empty or both set; an error names the missing one.
  Result<std::pair<std::string, std::string>> VariablePair(const std::string& first,
                                                           const std::string& second) const;
  Result<std::optional<TimedCredentials>> KeysFromEnvironment();
  Result<std::optional<TimedCredentials>> KeysFromFile(const std::string& path,
                                                       const std::string& section,
                                                       std::string& looked_at);
  Result<std::optional<TimedCredentials>> FromWebIdentityEnvironment();
  // The profile's credentials; none when it holds no way to get any. `chain` lists the profiles
  // that led here through source_profile; `looked_at` (when given) gathers where keys were sought.
  Result<std::optional<TimedCredentials>> FromProfile(const std::string& profile,
                                                      std::vector<std::string>& chain,
                                                      std::vector<std::string>* looked_at);
  Result<TimedCredentials> AssumeRoleOf(const std::string& profile, const Setting& role_arn,
                                        std::vector<std::string>& chain);
  Result<std::optional<TimedCredentials>> FromContainer();
  Result<StsService> Sts();
  Result<TimedCredentials> Resolve();
  InstanceMetadata* Metadata(std::string& why_not);

  Options options_;
  proxy::EnvironmentRule proxy_rule_;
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
         std::chrono::milliseconds timeout, RetryPolicy retry);
  Result<std::optional<config::GetParametersByPathOutput>> GetParametersByPath(
      const config::GetParametersByPathInput& input) override;

 private:
  std::unique_ptr<DefaultChain> chain_;
  std::string region_;
  std::string endpoint_;
  std::chrono::milliseconds timeout_;
  RetryPolicy retry_;
};

// A client with its region, endpoint and first credentials resolved; an error when one of them
// cannot be found.
Result<std::unique_ptr<config::SsmClient>> NewClient(Options options = {});

// Makes NewClient the registry's parameter-store client factory.
void InstallParameterStoreClient(Options options = {});

}  // namespace pd::ssm
