// The credential sources of the parameter-store client's default chain that reach beyond the
// shared files: the security token service (a role assumed with a web identity token or with other
// keys), the container credentials endpoint and an external credential program. Also the retry
// rule that every request of the client follows. Used by net/ssm.cc only.
//
// Secrets (secret keys, session tokens, web identity tokens, container authorization tokens and
// the program's output) never appear in an error text or a log line; texts that come from a
// service are cut short and cleared of the secrets the request carried.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http.h"
#include "net/proxy.h"
#include "net/sigv4.h"

namespace pd::ssm {

// Keys together with the time they stop working (none for long-term keys).
struct TimedCredentials {
  sigv4::Credentials keys;
  std::optional<std::chrono::system_clock::time_point> expires;
};

// Answers that ask to try later (429, 500, 502, 503, 504, and the throttling error codes in any
// status) are retried: at most `max_attempts` requests in all, the n-th retry after a random wait
// below min(base_delay * 2^(n-1), max_delay).
struct RetryPolicy {
  int max_attempts = 3;
  std::chrono::milliseconds base_delay = std::chrono::seconds(1);
  std::chrono::milliseconds max_delay = std::chrono::seconds(20);
};

// The error code a service put in an answer ("ThrottlingException"); empty when none.
using ErrorCodeOf = std::function<std::string(const xnet::HttpResponse&)>;

// True for the codes the SDKs treat as throttling.
bool IsThrottlingCode(std::string_view code);

// Sends `request` with `rule` choosing its proxy, again while the answer asks to try later. The
// last answer (or the error when none came) is returned; `what` names the request in the debug
// line of each retry.
Result<xnet::HttpResponse> SendWithRetry(const xnet::HttpRequest& request,
                                         const proxy::EnvironmentRule& rule,
                                         const RetryPolicy& retry, const ErrorCodeOf& code_of,
                                         std::string_view what);

// `text` cut to a few hundred bytes, with every non-empty secret of `secrets` replaced by "xxxxx".
std::string Sanitized(std::string text, const std::vector<std::string>& secrets);

// "2026-12-16T20:00:00Z", also with fractional seconds and with a "+hh:mm"/"-hh:mm" offset; none
// for any other form and for a time the clock cannot hold (before 1678 or after 2262).
std::optional<std::chrono::system_clock::time_point> ParseTime(std::string_view text);

// A bounded JSON text (at most 4 MiB, 32 levels deep); the error begins with `what` and never
// quotes the text, which may hold secrets.
Result<nlohmann::json> ParseJson(std::string_view text, std::string_view what);
// A member that must be a text when present; empty when absent or null.
Result<std::string> OptionalText(const nlohmann::json& object, const char* key,
                                 std::string_view what);
// Keys from a JSON object with AccessKeyId, SecretAccessKey, the session token under `token_key`
// (required when `token_required`) and an optional Expiration time.
Result<TimedCredentials> CredentialsFromJson(const nlohmann::json& object, std::string_view what,
                                             const char* token_key, bool token_required);

// The security token service at `endpoint` (an http(s) URL ending in "/"), signing in `region`.
struct StsService {
  std::string endpoint;
  std::string region;
  std::chrono::milliseconds timeout;
  RetryPolicy retry;
  const proxy::EnvironmentRule* proxy_rule;
};

// AssumeRoleWithWebIdentity (unsigned): the token is sent in the body, never logged.
Result<TimedCredentials> AssumeRoleWithWebIdentity(const StsService& sts,
                                                   const std::string& role_arn,
                                                   const std::string& session_name,
                                                   const std::string& token);

// AssumeRole, signed with `source`.
struct AssumeRoleInput {
  std::string role_arn;
  std::string session_name;
  std::string external_id;       // sent when not empty
  std::string duration_seconds;  // sent when not empty
};
Result<TimedCredentials> AssumeRole(const StsService& sts, const sigv4::Credentials& source,
                                    const AssumeRoleInput& input);

// The container credentials endpoint: GET `url` with `authorization` (when not empty) as the
// Authorization header. The URL must already have passed ContainerCredentialsURL.
Result<TimedCredentials> ContainerCredentials(const std::string& url,
                                              const std::string& authorization,
                                              std::chrono::milliseconds timeout,
                                              const RetryPolicy& retry,
                                              const proxy::EnvironmentRule& rule);

// The URL of AWS_CONTAINER_CREDENTIALS_RELATIVE_URI (a path under http://169.254.170.2) or of
// AWS_CONTAINER_CREDENTIALS_FULL_URI (https anywhere; plain http only to a loopback address,
// "localhost", or the container and pod identity agents 169.254.170.2, 169.254.170.23 and
// fd00:ec2::23). An error names the variable.
Result<std::string> ContainerCredentialsURL(const std::string& relative, const std::string& full);

// The words of a credential_process setting, split as a POSIX shell splits a simple command but
// without any expansion: blanks separate words, 'single quotes' keep everything, "double quotes"
// keep everything but \" \\ \$ \` , a backslash outside quotes keeps the next character.
Result<std::vector<std::string>> SplitCommand(std::string_view command);

// Runs `argv` (found on PATH) with no input and its standard error discarded, reads at most
// `max_output` bytes of its standard output and parses them as the credential program's JSON
// (Version 1, AccessKeyId, SecretAccessKey, optional SessionToken and Expiration). The program and
// everything it started is killed after `timeout`. Errors name `what` and the program, never its
// arguments or output.
Result<TimedCredentials> RunCredentialProcess(const std::vector<std::string>& argv,
                                              std::chrono::milliseconds timeout,
                                              std::size_t max_output, const std::string& what);

}  // namespace pd::ssm
