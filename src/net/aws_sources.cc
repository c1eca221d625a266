/*
 * Gets temporary AWS credentials from three sources: the security token service (AssumeRole and
 * AssumeRoleWithWebIdentity through CallSts, which posts a form and reads an XML answer), a
 * container credentials endpoint (ContainerCredentialsURL checks the URL, ContainerCredentials
 * fetches JSON), and an external program (SplitCommand splits its command line,
 * RunCredentialProcess runs it and reads JSON from its output). The HTTP calls go through
 * SendWithRetry, which retries throttled and server-error answers after a random wait from
 * Backoff, and SendForCredentials adds a size cap on the answer. Error text that comes from a
 * service passes through Sanitized before it goes into an Error. Each source ends in
 * TimedCredentials, whose expiry ParseTime reads.
 */
#include "net/aws_sources.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <random>
#include <thread>

#include "base/crypto.h"
#include "log/log.h"
#include "net/xnet.h"

// posix_spawnp is handed this environment, so the credential program inherits the agent's
// variables.
extern char** environ;

namespace pd::ssm {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

// The cap that ParseJson applies to any JSON text it is given.
constexpr std::size_t kMaxAnswerBytes = 4 << 20;
// The stricter cap SendForCredentials puts on each answer, checked after the retries are over.
constexpr std::size_t kMaxCredentialAnswerBytes = 64 << 10;
constexpr int kMaxJsonDepth = 32;
// Sanitized cuts service-supplied text to this length after masking secrets.
constexpr std::size_t kMaxServiceText = 512;
// Sent as the Version field of every security token service form.
constexpr std::string_view kStsVersion = "2011-06-15";

// 429 and the listed 5xx codes are always retried, 501 never is; any other code of 400 or above is
// retried only when code_of maps the answer to a throttling code.
bool Retryable(const xnet::HttpResponse& response, const ErrorCodeOf& code_of) {
  switch (response.status_code) {
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      break;
  }
  if (response.status_code < 400 || !code_of) return false;
  return IsThrottlingCode(code_of(response));
}

// The ceiling starts at base_delay and doubles once for each earlier retry: with a base of 100 ms
// and a max of 1000 ms, retry 3 gets a ceiling of 400 ms, and the wait is drawn uniformly from 0
// to 400. The loop stops doubling once the max is reached, which also keeps the value from growing
// without bound.
milliseconds Backoff(const RetryPolicy& retry, int retry_number) {
  // One generator per thread, seeded once from crypto::RandomUint64, so threads share no state and
  // need no lock.
  static thread_local std::mt19937_64 random(crypto::RandomUint64());
  auto ceiling = retry.base_delay;
  for (int i = 1; i < retry_number && ceiling < retry.max_delay; ++i) ceiling *= 2;
  ceiling = std::min(ceiling, retry.max_delay);
  // A zero or negative base delay means no wait, and also keeps the distribution's range valid.
  if (ceiling.count() <= 0) return milliseconds(0);
  std::uniform_int_distribution<int64_t> pick(0, ceiling.count());
  return milliseconds(pick(random));
}

// The content of the first <tag>...</tag> inside `xml`, as written; none when absent.
std::optional<std::string_view> XmlContent(std::string_view xml, std::string_view tag) {
  // A plain text search: the first match wins, nesting is ignored, and a tag written with
  // attributes such as "<Code x>" is not found.
  const std::string open = fmt::format("<{}>", tag), close = fmt::format("</{}>", tag);
  std::size_t begin = xml.find(open);
  if (begin == std::string_view::npos) return std::nullopt;
  begin += open.size();
  std::size_t end = xml.find(close, begin);
  if (end == std::string_view::npos) return std::nullopt;
  return xml.substr(begin, end - begin);
}

// The text of the first <tag>...</tag> inside `xml`, entities decoded; none when absent.
std::optional<std::string> XmlElement(std::string_view xml, std::string_view tag) {
  auto content = XmlContent(xml, tag);
  if (!content) return std::nullopt;
  std::string_view raw = *content;
  std::string out;
  // Only the five named entities and numeric ones from 1 to 127 decode: "&#65;" and "&#x41;" both
  // give "A", while "&#233;", "&nbsp;" or an "&" with no ";" make the whole element count as
  // absent.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      out += raw[i];
      continue;
    }
    std::size_t semi = raw.find(';', i);
    if (semi == std::string_view::npos) return std::nullopt;
    std::string_view entity = raw.substr(i + 1, semi - i - 1);
    static const std::pair<std::string_view, char> kNamed[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    bool known = false;
    for (const auto& [name, c] : kNamed) {
      if (entity == name) {
        out += c;
        known = true;
      }
    }
    if (!known && entity.size() > 1 && entity[0] == '#') {
      bool hex = entity[1] == 'x';
      unsigned long code = 0;
      std::string digits(entity.substr(hex ? 2 : 1));
      char* stop = nullptr;
      code = std::strtoul(digits.c_str(), &stop, hex ? 16 : 10);
      if (digits.empty() || *stop != '\0' || code == 0 || code > 0x7f) return std::nullopt;
      out += static_cast<char>(code);
      known = true;
    }
    if (!known) return std::nullopt;
    // Moves i onto the ";" so that the loop's ++i resumes after the entity.
    i = semi;
  }
  return out;
}

std::string StsErrorCode(const xnet::HttpResponse& response) {
  // A missing Code gives the empty string, which is not a throttling code, so such an answer is
  // retried only on its status.
  return XmlElement(response.body, "Code").value_or("");
}

}  // namespace

// Exact, case-sensitive match against a fixed list.
bool IsThrottlingCode(std::string_view code) {
  static constexpr std::string_view kCodes[] = {
      "Throttling",
      "ThrottlingException",
      "ThrottledException",
      "RequestThrottledException",
      "TooManyRequestsException",
      "ProvisionedThroughputExceededException",
      "TransactionInProgressException",
      "RequestLimitExceeded",
      "BandwidthLimitExceeded",
      "LimitExceededException",
      "RequestThrottled",
      "SlowDown",
      "PriorRequestNotComplete",
      "EC2ThrottledException",
      "RequestTimeout",
      "RequestTimeoutException",
      "IDPCommunicationError",
  };
  return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

Result<xnet::HttpResponse> SendWithRetry(const xnet::HttpRequest& request,
                                         const proxy::EnvironmentRule& rule,
                                         const RetryPolicy& retry, const ErrorCodeOf& code_of,
                                         std::string_view what) {
  // With max_attempts 3 there are at most three sends and two waits; a transport error is returned
  // at once without a retry, and the last answer is returned as it is even when it would be
  // retryable.
  for (int attempt = 1;; ++attempt) {
    auto response = xnet::DoWithProxyRule(request, rule);
    if (!response || attempt >= retry.max_attempts || !Retryable(*response, code_of)) {
      return response;
    }
    // Backoff gets the number of the attempt that just failed, so the first wait uses a ceiling of
    // base_delay.
    milliseconds wait = Backoff(retry, attempt);
    log::Debugf("{} answered {}; attempt {} of {} in {} ms", what, response->status, attempt + 1,
                retry.max_attempts, wait.count());
    std::this_thread::sleep_for(wait);
  }
}

std::string Sanitized(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    // An empty secret is skipped, since find("") would match at position 0 forever.
    if (secret.empty()) continue;
    for (std::size_t at; (at = text.find(secret)) != std::string::npos;) {
      text.replace(at, secret.size(), "xxxxx");
    }
  }
  // Masking runs before the cut, so a secret that crosses the cut point is still replaced in full.
  if (text.size() > kMaxServiceText) text.resize(kMaxServiceText);
  return text;
}

std::optional<system_clock::time_point> ParseTime(std::string_view text) {
  std::tm tm{};
  int consumed = 0;
  std::string s(text);
  // Expects exactly "YYYY-MM-DDThh:mm:ss"; %4d and %2d also accept fewer digits, so a field
  // written short ends before position 19, and the check on consumed rejects it.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6 ||
      consumed != 19) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(19);
  if (rest.starts_with('.')) {
    std::size_t digits = rest.find_first_not_of("0123456789", 1);
    // A "." must be followed by at least one digit; the fraction is then dropped, so the result is
    // in whole seconds.
    if (digits == 1) return std::nullopt;
    rest = rest.substr(digits == std::string_view::npos ? rest.size() : digits);
  }
  int offset_minutes = 0;
  // "Z" or "z" means UTC and leaves offset_minutes at 0; any other suffix than a "+hh:mm" or
  // "-hh:mm" offset is rejected.
  if (rest == "Z" || rest == "z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int hours = 0, minutes = 0, used = 0;
    std::string offset(rest.substr(1));
    if (std::sscanf(offset.c_str(), "%2d:%2d%n", &hours, &minutes, &used) != 2 || used != 5) {
      return std::nullopt;
    }
    // "+02:00" gives +120, and subtracting it below turns a local 12:00 into 10:00 UTC.
    offset_minutes = (rest[0] == '+' ? 1 : -1) * (hours * 60 + minutes);
  } else {
    return std::nullopt;
  }
  // std::tm counts years from 1900 and months from 0; timegm then reads the fields as UTC.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // The clock counts nanoseconds in 64 bits (years 1678 to 2262); a time outside that is not one
  // the clock can hold, and converting it would overflow.
  const int64_t seconds = int64_t{timegm(&tm)} - int64_t{offset_minutes} * 60;
  constexpr auto kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::max());
  if (seconds > kLimit.count() || seconds < -kLimit.count()) return std::nullopt;
  return system_clock::time_point(std::chrono::seconds(seconds));
}

Result<nlohmann::json> ParseJson(std::string_view text, std::string_view what) {
  if (text.size() > kMaxAnswerBytes) {
    return Error(fmt::format("{}: answer of {} bytes is larger than {} bytes", what, text.size(),
                             kMaxAnswerBytes),
                 ErrorKind::kProtocol);
  }
  // The parser stops at a NUL byte as if the text ended there; no JSON text holds one.
  if (text.find('\0') != std::string_view::npos) {
    return Error(fmt::format("{}: answer is not valid JSON", what), ErrorKind::kProtocol);
  }
  bool too_deep = false;
  // The callback discards every value deeper than kMaxJsonDepth and records that one was seen, so
  // the depth error can be told apart from a syntax error.
  nlohmann::json::parser_callback_t limit = [&too_deep](int depth, nlohmann::json::parse_event_t,
                                                        nlohmann::json&) {
    if (depth > kMaxJsonDepth) too_deep = true;
    return depth <= kMaxJsonDepth;
  };
  // With exceptions off, text that does not parse yields a discarded value instead of a throw.
  nlohmann::json value = nlohmann::json::parse(text, limit, /*allow_exceptions=*/false);
  // Depth is checked before is_discarded, so nesting beyond the limit is reported as such, not as
  // invalid JSON.
  if (too_deep) {
    return Error(fmt::format("{}: answer nested deeper than {}", what, kMaxJsonDepth),
                 ErrorKind::kProtocol);
  }
  if (value.is_discarded()) {
    return Error(fmt::format("{}: answer is not valid JSON", what), ErrorKind::kProtocol);
  }
  return value;
}

Result<std::string> OptionalText(const nlohmann::json& object, const char* key,
                                 std::string_view what) {
  auto it = object.find(key);
  // A missing key, a null and an empty string all come back as "", so callers cannot tell them
  // apart.
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return Error(fmt::format("{}: {} is not a text", what, key), ErrorKind::kProtocol);
  }
  return it->get<std::string>();
}

Result<TimedCredentials> CredentialsFromJson(const nlohmann::json& object, std::string_view what,
                                             const char* token_key, bool token_required) {
  if (!object.is_object()) {
    return Error(fmt::format("{}: not a JSON object", what), ErrorKind::kProtocol);
  }
  auto id = OptionalText(object, "AccessKeyId", what);
  auto secret = OptionalText(object, "SecretAccessKey", what);
  auto token = OptionalText(object, token_key, what);
  auto expiration = OptionalText(object, "Expiration", what);
  // All four fields are read first; the first type error in the order id, secret, token,
  // expiration is the one returned.
  for (const auto* part : {&id, &secret, &token, &expiration}) {
    if (!*part) return part->error();
  }
  // token_required false lets a credential program leave out its session token.
  if (id->empty() || secret->empty() || (token_required && token->empty())) {
    return Error(token_required ? fmt::format("{}: AccessKeyId, SecretAccessKey or {} missing",
                                              what, token_key)
                                : fmt::format("{}: AccessKeyId or SecretAccessKey missing", what),
                 ErrorKind::kProtocol);
  }
  TimedCredentials found{{*id, *secret, *token}, std::nullopt};
  // An empty or missing Expiration leaves expires empty; text that is present but not a time is an
  // error.
  if (!expiration->empty()) {
    found.expires = ParseTime(*expiration);
    if (!found.expires) {
      return Error(fmt::format("{}: Expiration is not a time", what), ErrorKind::kProtocol);
    }
  }
  return found;
}

// ---- Security token service -------------------------------------------------------------------

namespace {

// SendWithRetry for an answer that carries credentials, which is small; errors begin with `what`.
Result<xnet::HttpResponse> SendForCredentials(const xnet::HttpRequest& request,
                                              const proxy::EnvironmentRule& rule,
                                              const RetryPolicy& retry, const ErrorCodeOf& code_of,
                                              const std::string& what) {
  auto response = SendWithRetry(request, rule, retry, code_of, what);
  // Transport errors are wrapped with `what`; the size cap applies to error answers as well as to
  // successful ones.
  if (!response) return response.error().Wrap(what);
  if (response->body.size() > kMaxCredentialAnswerBytes) {
    return Error(fmt::format("{}: answer larger than {} bytes", what, kMaxCredentialAnswerBytes),
                 ErrorKind::kProtocol);
  }
  return response;
}

Result<TimedCredentials> CallSts(const StsService& sts, const std::string& action,
                                 const std::vector<std::pair<std::string, std::string>>& params,
                                 const sigv4::Credentials* signer,
                                 const std::vector<std::string>& secrets) {
  const std::string what = "security token service " + action;
  // Action and version go in unescaped and the parameter names are fixed, so only the parameter
  // values are percent-encoded.
  std::string body = fmt::format("Action={}&Version={}", action, kStsVersion);
  for (const auto& [name, value] : params) {
    body += fmt::format("&{}={}", name, xnet::PercentEncode(value, xnet::PercentEncoding::kQuery));
  }
  xnet::HttpRequest request{"POST",
                            sts.endpoint,
                            {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
                            std::move(body),
                            sts.timeout};
  // AssumeRoleWithWebIdentity passes no signer, so its request goes out unsigned.
  if (signer != nullptr) {
    Status signed_ok =
        sigv4::Sign(request, *signer, {sts.region, "sts"}, std::chrono::system_clock::now());
    if (!signed_ok) return signed_ok.error().Wrap(what);
  }
  // StsErrorCode lets XML throttling codes be retried, not only the retryable statuses.
  auto response = SendForCredentials(request, *sts.proxy_rule, sts.retry, StsErrorCode, what);
  if (!response) return response.error();
  if (response->status_code != 200) {
    std::string text = fmt::format("{}: {}", what, response->status);
    // Code and Message are each added only when present and non-empty, each masked with the call's
    // secrets, after the status text.
    for (const char* part : {"Code", "Message"}) {
      std::string value = XmlElement(response->body, part).value_or("");
      if (!value.empty()) text += ": " + Sanitized(std::move(value), secrets);
    }
    return Error(text, ErrorKind::kHTTPStatus, response->status_code);
  }
  // The four fields are looked for only inside <Credentials>, so tags with the same names
  // elsewhere in the answer are not picked up.
  auto credentials = XmlContent(response->body, "Credentials");
  std::optional<std::string> id, secret, token, expiration;
  if (credentials) {
    id = XmlElement(*credentials, "AccessKeyId");
    secret = XmlElement(*credentials, "SecretAccessKey");
    token = XmlElement(*credentials, "SessionToken");
    expiration = XmlElement(*credentials, "Expiration");
  }
  // Unlike the JSON sources, this answer must carry a session token and an Expiration.
  if (!id || !secret || !token || !expiration || id->empty() || secret->empty() || token->empty()) {
    return Error(
        what + ": answer without AccessKeyId, SecretAccessKey, SessionToken and Expiration",
        ErrorKind::kProtocol);
  }
  auto expires = ParseTime(*expiration);
  if (!expires) return Error(what + ": Expiration is not a time", ErrorKind::kProtocol);
  return TimedCredentials{{*id, *secret, *token}, expires};
}

}  // namespace

Result<TimedCredentials> AssumeRoleWithWebIdentity(const StsService& sts,
                                                   const std::string& role_arn,
                                                   const std::string& session_name,
                                                   const std::string& token) {
  // The web identity token is passed as a secret so that it is masked in any error text.
  return CallSts(
      sts, "AssumeRoleWithWebIdentity",
      {{"RoleArn", role_arn}, {"RoleSessionName", session_name}, {"WebIdentityToken", token}},
      nullptr, {token});
}

Result<TimedCredentials> AssumeRole(const StsService& sts, const sigv4::Credentials& source,
                                    const AssumeRoleInput& input) {
  std::vector<std::pair<std::string, std::string>> params = {
      {"RoleArn", input.role_arn}, {"RoleSessionName", input.session_name}};
  if (!input.duration_seconds.empty())
    params.emplace_back("DurationSeconds", input.duration_seconds);
  if (!input.external_id.empty()) params.emplace_back("ExternalId", input.external_id);
  // The source secret key, the session token and the external id are masked in error text.
  return CallSts(sts, "AssumeRole", params, &source,
                 {source.SecretAccessKey, source.SessionToken, input.external_id});
}

// ---- Container credentials --------------------------------------------------------------------

Result<std::string> ContainerCredentialsURL(const std::string& relative, const std::string& full) {
  // A relative URI takes precedence over a full one when both are set.
  if (!relative.empty()) {
    // Anything but a path would move the request to another host ("@evil.example/").
    if (!relative.starts_with('/')) {
      return Error("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI: not a path beginning with \"/\"");
    }
    return "http://169.254.170.2" + relative;
  }
  auto url = xnet::ParseURL(full);
  if (!url) return url.error().Wrap("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  // Over https, any URL with a host is accepted.
  if (url->scheme == "https" && !url->Hostname().empty()) return full;
  if (url->scheme != "http") {
    return Error("AWS_CONTAINER_CREDENTIALS_FULL_URI: not an http or https URL", ErrorKind::kURL);
  }
  std::string host = url->Hostname();
  auto ip = xnet::GetIP(host);
  // Plain http is allowed only to the name "localhost", to any 127.x.x.x address, or to one of the
  // addresses listed below; a host name that GetIP does not turn into an address fails unless it
  // is "localhost".
  bool allowed = host == "localhost";
  if (ip) {
    allowed = (ip->size == 4 && ip->bytes[0] == 127) || *ip == *xnet::GetIP("::1") ||
              *ip == *xnet::GetIP("169.254.170.2") || *ip == *xnet::GetIP("169.254.170.23") ||
              *ip == *xnet::GetIP("fd00:ec2::23");
  }
  if (!allowed) {
    return Error(fmt::format("AWS_CONTAINER_CREDENTIALS_FULL_URI: plain http only to a loopback "
                             "address or the container credentials agent, not {}",
                             host),
                 ErrorKind::kURL);
  }
  return full;
}

Result<TimedCredentials> ContainerCredentials(const std::string& url,
                                              const std::string& authorization,
                                              std::chrono::milliseconds timeout,
                                              const RetryPolicy& retry,
                                              const proxy::EnvironmentRule& rule) {
  const std::string what = "container credentials";
  // A CR or LF in the token would split the Authorization header, so it is refused before any
  // request is made.
  if (authorization.find_first_of("\r\n") != std::string::npos) {
    return Error(what + ": the authorization token holds a line break");
  }
  xnet::HttpRequest request{"GET", url, {{"Accept", "application/json"}}, "", timeout};
  // An empty token sends no Authorization header at all.
  if (!authorization.empty()) request.headers.emplace_back("Authorization", authorization);
  // No error-code reader is given, so only the retryable statuses are retried.
  auto response = SendForCredentials(request, rule, retry, nullptr, what);
  if (!response) return response.error();
  if (response->status_code != 200) {
    std::string text = fmt::format("{}: {}", what, response->status);
    // Parsing the error body is best effort: if it is not JSON, the error keeps just the status,
    // and "code" and "message" are added masked with the token.
    auto json = ParseJson(response->body, what);
    if (json && json->is_object()) {
      for (const char* key : {"code", "message"}) {
        auto it = json->find(key);
        if (it != json->end() && it->is_string()) {
          text += ": " + Sanitized(it->get<std::string>(), {authorization});
        }
      }
    }
    return Error(text, ErrorKind::kHTTPStatus, response->status_code);
  }
  auto json = ParseJson(response->body, what);
  if (!json) return json.error();
  // This source requires a "Token" field.
  return CredentialsFromJson(*json, what, "Token", true);
}

// ---- Credential program -----------------------------------------------------------------------

Result<std::vector<std::string>> SplitCommand(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    // Set before quotes are read, so '' produces an empty word: `a ''` gives "a" and "".
    in_word = true;
    if (c == '\\') {
      if (++i == command.size()) return Error("credential_process: ends with a backslash");
      word += command[i];
    } else if (c == '\'') {
      std::size_t end = command.find('\'', i + 1);
      if (end == std::string_view::npos) return Error("credential_process: unterminated quote");
      word += command.substr(i + 1, end - i - 1);
      i = end;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i >= command.size()) return Error("credential_process: unterminated quote");
        if (command[i] == '"') break;
        if (command[i] == '\\' && i + 1 < command.size() &&
            std::string_view("\"\\$`").find(command[i + 1]) != std::string_view::npos) {
          ++i;
        }
        word += command[i];
      }
    } else {
      word += c;
    }
  }
  if (in_word) words.push_back(std::move(word));
  // An empty or blank-only command is an error, so a successful result always has at least one
  // word.
  if (words.empty()) return Error("credential_process: no command");
  return words;
}

namespace {

// A child process in its own process group, killed with its group unless it was reaped.
class Child {
 public:
  // The negative pid signals the whole process group, so the child's descendants die too; the wait
  // has no deadline, so no zombie is left behind.
  ~Child() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      Reap(steady_clock::time_point::max());
    }
  }
  // Above 0 only while a started child has not yet been reaped; -1 tells the destructor there is
  // nothing to kill.
  pid_t pid_ = -1;

  // The wait status, or none when the child is still running at `deadline`.
  std::optional<int> Reap(steady_clock::time_point deadline) {
    for (;;) {
      int status = 0;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      // A waitpid error other than EINTR also ends the wait and clears pid_, so the destructor
      // does not wait again.
      if (done == pid_ || (done < 0 && errno != EINTR)) {
        pid_ = -1;
        return status;
      }
      if (steady_clock::now() >= deadline) return std::nullopt;
      // The child is polled every 2 ms until the deadline, since WNOHANG never blocks.
      std::this_thread::sleep_for(milliseconds(2));
    }
  }
};

}  // namespace

Result<TimedCredentials> RunCredentialProcess(const std::vector<std::string>& argv,
                                              std::chrono::milliseconds timeout,
                                              std::size_t max_output, const std::string& what) {
  // argv must not be empty, as at(0) throws otherwise; SplitCommand never returns an empty list.
  const std::string program = what + ": " + argv.at(0);
  int pipe_fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child except through the dup2 onto its standard
  // output.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Error::FromErrno(program + ": pipe", errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With input from /dev/null, the program reads EOF at once if it asks for input instead of
  // waiting for it.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  // What the program says on its standard error may hold secrets: it goes nowhere.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Group 0 puts the child in a new group named by its own pid, which is what ~Child signals; the
  // signal mask is cleared and every signal is reset to its default, so what the agent blocks or
  // ignores does not carry over.
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  Child child;
  // posix_spawnp searches PATH when argv[0] has no slash.
  int spawned = ::posix_spawnp(&child.pid_, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    // A failed spawn leaves no child, so pid_ is reset so that the destructor kills nothing.
    child.pid_ = -1;
    ::close(pipe_fds[0]);
    return Error::FromErrno(program + ": start", spawned);
  }
  // One deadline covers both reading the output and waiting for the exit.
  const auto deadline = steady_clock::now() + timeout;
  std::string output;
  std::optional<Error> failure;
  char buf[4096];
  while (!failure) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    pollfd p{pipe_fds[0], POLLIN, 0};
    // When no time is left, poll is skipped and ready stays 0, which is reported as a timeout.
    int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      failure = Error(fmt::format("{}: no answer within {} ms", program, timeout.count()),
                      ErrorKind::kTimeout);
      break;
    }
    ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = Error::FromErrno(program + ": read", errno);
    // A read of 0 is EOF and ends the loop without a failure; a read error sets one.
    if (n <= 0) break;
    output.append(buf, static_cast<std::size_t>(n));
    // Going past max_output sets failure, which ends the loop at its next check.
    if (output.size() > max_output) {
      failure = Error(fmt::format("{}: output larger than {} bytes", program, max_output),
                      ErrorKind::kProtocol);
    }
  }
  ::close(pipe_fds[0]);
  if (failure) return *failure;  // the child's group is killed on the way out
  // After EOF the program may still be running; it must exit within what is left of the deadline.
  auto status = child.Reap(deadline);
  if (!status) {
    return Error(fmt::format("{}: no answer within {} ms", program, timeout.count()),
                 ErrorKind::kTimeout);
  }
  if (WIFSIGNALED(*status)) {
    return Error(fmt::format("{}: killed by signal {}", program, WTERMSIG(*status)));
  }
  if (WEXITSTATUS(*status) != 0) {
    return Error(fmt::format("{}: exit status {}", program, WEXITSTATUS(*status)));
  }
  auto json = ParseJson(output, program);
  if (!json) return json.error();
  // Version must equal the number 1; a text "1" does not match.
  if (!json->is_object() || !json->contains("Version") || (*json)["Version"] != 1) {
    return Error(program + ": output is not a JSON object with Version 1", ErrorKind::kProtocol);
  }
  // The session token is optional for a credential program.
  return CredentialsFromJson(*json, program, "SessionToken", false);
}

}  // namespace pd::ssm
