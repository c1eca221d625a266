#include "net/ssm.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/text.h"
#include "log/log.h"
#include "net/http.h"
#include "net/json_text.h"

namespace pd::ssm {

namespace {

using std::chrono::system_clock;

constexpr std::size_t kMaxSharedFileBytes = 1 << 20;
constexpr std::size_t kMaxMetadataBytes = 64 << 10;
constexpr std::size_t kMaxAnswerBytes = 4 << 20;
constexpr int kMaxJsonDepth = 32;
constexpr std::size_t kMaxServiceText = 512;
constexpr std::string_view kDefaultMetadataEndpoint = "http://169.254.169.254";
// How long before their expiry credentials are fetched again.
constexpr auto kExpiryMargin = std::chrono::minutes(1);

std::string_view Trim(std::string_view s) {
  std::size_t begin = s.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  std::size_t end = s.find_last_not_of(" \t\r\n");
  return s.substr(begin, end - begin + 1);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A small local file whole; empty when it does not exist.
Result<std::optional<std::string>> ReadSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return Error::FromErrno("open " + path, errno);
  }
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = Error::FromErrno("read " + path, errno);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    if (content.size() > kMaxSharedFileBytes) {
      ::close(fd);
      return Error(fmt::format("read {}: larger than {} bytes", path, kMaxSharedFileBytes));
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(content));
}

// Parses a bounded JSON text; the error never quotes the text, which may hold secrets.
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
  nlohmann::json::parser_callback_t limit = [&too_deep](int depth, nlohmann::json::parse_event_t,
                                                        nlohmann::json&) {
    if (depth > kMaxJsonDepth) too_deep = true;
    return depth <= kMaxJsonDepth;
  };
  nlohmann::json value = nlohmann::json::parse(text, limit, /*allow_exceptions=*/false);
  if (too_deep) {
    return Error(fmt::format("{}: answer nested deeper than {}", what, kMaxJsonDepth),
                 ErrorKind::kProtocol);
  }
  if (value.is_discarded()) {
    return Error(fmt::format("{}: answer is not valid JSON", what), ErrorKind::kProtocol);
  }
  return value;
}

// A member that must be a text when present; empty when absent or null.
Result<std::string> OptionalText(const nlohmann::json& object, const char* key,
                                 std::string_view what) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return Error(fmt::format("{}: {} is not a text", what, key), ErrorKind::kProtocol);
  }
  return it->get<std::string>();
}

// A member's text; empty when it is absent or not a text.
std::string TextOrEmpty(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "2026-12-16T20:00:00Z"; empty for any other form.
std::optional<system_clock::time_point> ParseUtcTime(const std::string& text) {
  std::tm tm{};
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6 ||
      static_cast<std::size_t>(consumed) != text.size()) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return system_clock::from_time_t(timegm(&tm));
}

// Region names end up in a host name: letters, digits and dashes only.
bool ValidRegion(std::string_view region) {
  if (region.empty() || region.size() > 64) return false;
  for (char c : region) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// Role names end up in a URL path: the characters IAM allows in them.
bool ValidRoleName(std::string_view role) {
  if (role.empty() || role.size() > 128) return false;
  for (char c : role) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("+=,.@_-").find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool ParseSectionLine(std::string_view line, std::string& section) {
  if (line.front() != '[' || line.back() != ']') return false;
  section = std::string(Trim(line.substr(1, line.size() - 2)));
  return true;
}

}  // namespace

Environment ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

Result<IniFile> ParseIni(std::string_view text) {
  IniFile file;
  std::string section;
  bool in_section = false;
  int line_number = 0;
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    std::string_view raw = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    ++line_number;
    std::string_view line = Trim(raw);
    // Indented lines continue a nested setting ("s3 =" and its keys), which nothing here reads.
    if (line.empty() || line[0] == '#' || line[0] == ';' || raw[0] == ' ' || raw[0] == '\t') {
      continue;
    }
    if (ParseSectionLine(line, section)) {
      in_section = true;
      file[section];
      continue;
    }
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || !in_section || Trim(line.substr(0, eq)).empty()) {
      return Error(
          fmt::format("line {}: not a [section], a key = value setting or a comment", line_number),
          ErrorKind::kSyntax);
    }
    file[section][Lower(Trim(line.substr(0, eq)))] = std::string(Trim(line.substr(eq + 1)));
  }
  return file;
}

// ---- Instance metadata ----------------------------------------------------------------------

InstanceMetadata::InstanceMetadata(std::string endpoint, std::chrono::milliseconds timeout)
    : endpoint_(std::move(endpoint)), timeout_(timeout) {
  while (endpoint_.ends_with('/')) endpoint_.pop_back();
}

Status InstanceMetadata::FetchToken() {
  if (token_) return {};
  xnet::HttpRequest request{"PUT",
                            endpoint_ + "/latest/api/token",
                            {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}},
                            "",
                            timeout_};
  auto response = xnet::Do(request);
  if (!response) return response.error().Wrap("instance metadata token");
  // A service without session tokens (version 1) does not know the request.
  if (response->status_code == 404 || response->status_code == 405) {
    token_.emplace();
    return {};
  }
  std::string_view token = Trim(response->body);
  if (response->status_code != 200 || token.empty() || token.size() > 4096) {
    return Error(fmt::format("instance metadata token: {}", response->status),
                 ErrorKind::kHTTPStatus, response->status_code);
  }
  token_ = std::string(token);
  return {};
}

Result<std::string> InstanceMetadata::Get(const std::string& path) {
  if (Status status = FetchToken(); !status) return status.error();
  xnet::HttpRequest request{"GET", endpoint_ + path, {}, "", timeout_};
  if (!token_->empty()) request.headers.emplace_back("X-aws-ec2-metadata-token", *token_);
  auto response = xnet::Do(request);
  if (!response) return response.error().Wrap("instance metadata " + path);
  if (response->status_code != 200) {
    return Error(fmt::format("instance metadata {}: {}", path, response->status),
                 ErrorKind::kHTTPStatus, response->status_code);
  }
  if (response->body.size() > kMaxMetadataBytes) {
    return Error(
        fmt::format("instance metadata {}: answer larger than {} bytes", path, kMaxMetadataBytes),
        ErrorKind::kProtocol);
  }
  return std::move(response->body);
}

Result<std::string> InstanceMetadata::Region() {
  auto region = Get("/latest/meta-data/placement/region");
  if (!region) return region.error();
  std::string name(Trim(*region));
  if (!ValidRegion(name)) {
    return Error("instance metadata: the region is not a region name", ErrorKind::kProtocol);
  }
  return name;
}

Result<TimedCredentials> InstanceMetadata::RoleCredentials() {
  const std::string base = "/latest/meta-data/iam/security-credentials/";
  auto roles = Get(base);
  if (!roles) return roles.error();
  std::string role(Trim(std::string_view(*roles).substr(0, roles->find('\n'))));
  if (role.empty()) return Error("instance metadata: the instance has no role");
  if (!ValidRoleName(role)) {
    return Error("instance metadata: the role name is not a role name", ErrorKind::kProtocol);
  }
  auto answer = Get(base + role);
  if (!answer) return answer.error();
  const std::string what = "instance metadata: credentials of role " + role;
  auto json = ParseJson(*answer, what);
  if (!json) return json.error();
  if (!json->is_object()) return Error(what + ": not a JSON object", ErrorKind::kProtocol);
  auto code = OptionalText(*json, "Code", what);
  auto id = OptionalText(*json, "AccessKeyId", what);
  auto secret = OptionalText(*json, "SecretAccessKey", what);
  auto token = OptionalText(*json, "Token", what);
  auto expiration = OptionalText(*json, "Expiration", what);
  for (const auto* part : {&code, &id, &secret, &token, &expiration}) {
    if (!*part) return part->error();
  }
  if (!code->empty() && *code != "Success") {
    return Error(fmt::format("{}: code {}", what, code->substr(0, kMaxServiceText)));
  }
  if (id->empty() || secret->empty() || token->empty()) {
    return Error(what + ": AccessKeyId, SecretAccessKey or Token missing", ErrorKind::kProtocol);
  }
  return TimedCredentials{{*id, *secret, *token}, ParseUtcTime(*expiration)};
}

// ---- The default chain ----------------------------------------------------------------------

namespace {

std::string ExpandHome(std::string path, const std::string& home) {
  if (path == "~" || path.starts_with("~/")) path.replace(0, 1, home);
  return path;
}

// The config file names profiles "[profile NAME]", the default one also "[default]".
std::vector<std::string> ConfigSections(const std::string& profile) {
  if (profile == "default") return {"default", "profile default"};
  return {"profile " + profile};
}

}  // namespace

DefaultChain::DefaultChain(Options options) : options_(std::move(options)) {
  profile_ = Env("AWS_PROFILE");
  if (profile_.empty()) profile_ = "default";
  std::string home = Env("HOME");
  credentials_file_ = ExpandHome(Env("AWS_SHARED_CREDENTIALS_FILE"), home);
  if (credentials_file_.empty() && !home.empty()) credentials_file_ = home + "/.aws/credentials";
  config_file_ = ExpandHome(Env("AWS_CONFIG_FILE"), home);
  if (config_file_.empty() && !home.empty()) config_file_ = home + "/.aws/config";
}

std::string DefaultChain::Env(const std::string& name) const {
  return options_.env(name).value_or("");
}

Result<IniSection> DefaultChain::ProfileOf(const std::string& path, const std::string& section) {
  if (path.empty()) return IniSection();
  auto cached = files_.find(path);
  if (cached == files_.end()) {
    auto content = ReadSmallFile(path);
    if (!content) return content.error();
    IniFile parsed;
    if (content->has_value()) {
      auto ini = ParseIni(**content);
      if (!ini) return ini.error().Wrap("parse " + path);
      parsed = std::move(*ini);
    }
    cached = files_.emplace(path, std::move(parsed)).first;
  }
  auto it = cached->second.find(section);
  return it == cached->second.end() ? IniSection() : it->second;
}

InstanceMetadata* DefaultChain::Metadata(std::string& why_not) {
  if (Lower(Env("AWS_EC2_METADATA_DISABLED")) == "true") {
    why_not = "instance metadata is off (AWS_EC2_METADATA_DISABLED)";
    return nullptr;
  }
  if (!metadata_) {
    std::string endpoint = Env("AWS_EC2_METADATA_SERVICE_ENDPOINT");
    if (endpoint.empty()) endpoint = kDefaultMetadataEndpoint;
    metadata_.emplace(std::move(endpoint), options_.metadata_timeout);
  }
  return &*metadata_;
}

Result<std::string> DefaultChain::RegionFromConfig() {
  for (const std::string& section : ConfigSections(profile_)) {
    auto profile = ProfileOf(config_file_, section);
    if (!profile) return profile.error().Wrap("AWS region");
    if (!(*profile)["region"].empty()) return (*profile)["region"];
  }
  return std::string();
}

Result<std::string> DefaultChain::Region() {
  std::string source = "AWS_REGION";
  std::string region = Env(source);
  if (region.empty()) region = Env(source = "AWS_DEFAULT_REGION");
  if (region.empty()) {
    auto from_config = RegionFromConfig();
    if (!from_config) return from_config.error();
    region = std::move(*from_config);
    source = config_file_;
  }
  if (region.empty()) {
    std::string why_not;
    if (InstanceMetadata* metadata = Metadata(why_not)) {
      auto answer = metadata->Region();
      if (answer) return *answer;
      why_not = answer.error().message();
    }
    return Error(fmt::format("no AWS region: AWS_REGION and AWS_DEFAULT_REGION are not set; {}; {}",
                             config_file_.empty() ? "no config file (HOME is not set)"
                                                  : fmt::format("{} has no region for profile {}",
                                                                config_file_, profile_),
                             why_not));
  }
  if (!ValidRegion(region)) {
    return Error(
        fmt::format("AWS region from {}: {} is not a region name", source, text::Quote(region)));
  }
  return region;
}

Result<std::optional<TimedCredentials>> DefaultChain::KeysFromEnvironment() {
  std::string id = Env("AWS_ACCESS_KEY_ID");
  std::string secret = Env("AWS_SECRET_ACCESS_KEY");
  if (id.empty() && secret.empty()) return std::optional<TimedCredentials>();
  if (id.empty() || secret.empty()) {
    return Error(id.empty() ? "AWS_SECRET_ACCESS_KEY is set but AWS_ACCESS_KEY_ID is not"
                            : "AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not");
  }
  credentials_source_ = "environment";
  return std::optional<TimedCredentials>({{id, secret, Env("AWS_SESSION_TOKEN")}, std::nullopt});
}

Result<std::optional<TimedCredentials>> DefaultChain::KeysFromFile(const std::string& path,
                                                                   const std::string& section,
                                                                   std::string& looked_at) {
  auto profile = ProfileOf(path, section);
  if (!profile) return profile.error();
  const std::string& id = (*profile)["aws_access_key_id"];
  const std::string& secret = (*profile)["aws_secret_access_key"];
  std::string where = fmt::format("{} [{}]", path, section);
  if (id.empty() && secret.empty()) {
    looked_at = path.empty() ? "no shared file (HOME is not set)" : where + " has no keys";
    return std::optional<TimedCredentials>();
  }
  if (id.empty() || secret.empty()) {
    return Error(where + ": aws_access_key_id and aws_secret_access_key must both be set");
  }
  credentials_source_ = where;
  return std::optional<TimedCredentials>(
      {{id, secret, (*profile)["aws_session_token"]}, std::nullopt});
}

Result<TimedCredentials> DefaultChain::Resolve() {
  std::vector<std::string> looked_at = {"AWS_ACCESS_KEY_ID is not set"};
  auto found = KeysFromEnvironment();
  std::vector<std::pair<std::string, std::string>> files = {{credentials_file_, profile_}};
  for (const std::string& section : ConfigSections(profile_))
    files.emplace_back(config_file_, section);
  for (const auto& [path, section] : files) {
    if (!found || found->has_value()) break;
    found = KeysFromFile(path, section, looked_at.emplace_back());
  }
  if (!found) return found.error().Wrap("AWS credentials");
  if (found->has_value()) return **found;
  std::string why_not;
  if (InstanceMetadata* metadata = Metadata(why_not)) {
    auto role = metadata->RoleCredentials();
    if (role) {
      credentials_source_ = "instance metadata at " + metadata->endpoint();
      return *role;
    }
    why_not = role.error().message();
  }
  looked_at.push_back(why_not);
  return Error(fmt::format("no AWS credentials: {}", fmt::join(looked_at, "; ")));
}

Result<TimedCredentials> DefaultChain::Credentials() {
  if (credentials_ &&
      (!credentials_->expires || system_clock::now() + kExpiryMargin < *credentials_->expires)) {
    return *credentials_;
  }
  auto fresh = Resolve();
  if (!fresh) return fresh.error();
  credentials_ = *fresh;
  return fresh;
}

Result<std::string> DefaultChain::Endpoint(const std::string& region) const {
  for (const char* name : {"AWS_ENDPOINT_URL_SSM", "AWS_ENDPOINT_URL"}) {
    std::string url = Env(name);
    if (url.empty()) continue;
    std::string lower = Lower(url);
    if (!lower.starts_with("http://") && !lower.starts_with("https://")) {
      return Error(fmt::format("{} {}: not an http or https URL", name, text::Quote(url)),
                   ErrorKind::kURL);
    }
    if (!url.ends_with('/')) url += '/';
    return url;
  }
  std::string_view domain = region.starts_with("cn-") ? "amazonaws.com.cn" : "amazonaws.com";
  return fmt::format("https://ssm.{}.{}/", region, domain);
}

// ---- The client -----------------------------------------------------------------------------

namespace {

std::string RequestBody(const config::GetParametersByPathInput& input) {
  std::string body = "{\"Path\":";
  apiclient::AppendJSONString(body, input.Path);
  body += input.WithDecryption ? ",\"WithDecryption\":true" : ",\"WithDecryption\":false";
  if (!input.NextToken.empty()) {
    body += ",\"NextToken\":";
    apiclient::AppendJSONString(body, input.NextToken);
  }
  body += '}';
  return body;
}

std::string Bounded(std::string text) {
  if (text.size() > kMaxServiceText) text.resize(kMaxServiceText);
  return text;
}

// An error answer: {"__type":"...#AccessDeniedException","message":"..."} with a 4xx or 5xx.
Error ServiceError(const std::string& context, const xnet::HttpResponse& response) {
  std::string type, message;
  auto json = ParseJson(response.body, context);
  if (json && json->is_object()) {
    type = TextOrEmpty(*json, "__type");
    message = TextOrEmpty(*json, "message");
    if (message.empty()) message = TextOrEmpty(*json, "Message");
  }
  if (type.empty()) type = response.Header("X-Amzn-ErrorType");
  type = type.substr(type.rfind('#') + 1);
  type = type.substr(0, type.find(':'));
  std::string text = fmt::format("{}: {}", context, response.status);
  if (!type.empty()) text += ": " + Bounded(type);
  if (!message.empty()) text += ": " + Bounded(message);
  return Error(text, ErrorKind::kHTTPStatus, response.status_code);
}

}  // namespace

Result<config::GetParametersByPathOutput> ParseAnswer(const std::string& context,
                                                      std::string_view body) {
  auto json = ParseJson(body, context);
  if (!json) return json.error();
  if (!json->is_object())
    return Error(context + ": answer is not a JSON object", ErrorKind::kProtocol);
  config::GetParametersByPathOutput output;
  auto token = OptionalText(*json, "NextToken", context);
  if (!token) return token.error();
  output.NextToken = std::move(*token);
  auto parameters = json->find("Parameters");
  if (parameters == json->end() || parameters->is_null()) return output;
  if (!parameters->is_array())
    return Error(context + ": Parameters is not a list", ErrorKind::kProtocol);
  for (const nlohmann::json& parameter : *parameters) {
    if (parameter.is_null()) continue;
    auto name = parameter.is_object() ? parameter.find("Name") : parameter.end();
    auto value = parameter.is_object() ? parameter.find("Value") : parameter.end();
    if (name == parameter.end() || value == parameter.end() || !name->is_string() ||
        !value->is_string()) {
      return Error(context + ": a parameter without a Name and Value text", ErrorKind::kProtocol);
    }
    output.Parameters.push_back({name->get<std::string>(), value->get<std::string>()});
  }
  return output;
}

Client::Client(std::unique_ptr<DefaultChain> chain, std::string region, std::string endpoint,
               std::chrono::milliseconds timeout)
    : chain_(std::move(chain)),
      region_(std::move(region)),
      endpoint_(std::move(endpoint)),
      timeout_(timeout) {}

Result<std::optional<config::GetParametersByPathOutput>> Client::GetParametersByPath(
    const config::GetParametersByPathInput& input) {
  const std::string context = fmt::format("ssm GetParametersByPath {}", input.Path);
  auto credentials = chain_->Credentials();
  if (!credentials) return credentials.error().Wrap(context);
  xnet::HttpRequest request{"POST",
                            endpoint_,
                            {{"Content-Type", "application/x-amz-json-1.1"},
                             {"X-Amz-Target", "AmazonSSM.GetParametersByPath"}},
                            RequestBody(input),
                            timeout_};
  Status signed_ok = sigv4::Sign(request, credentials->keys, {region_, "ssm"}, system_clock::now());
  if (!signed_ok) return signed_ok.error().Wrap(context);
  auto response = xnet::Do(request);
  if (!response) return response.error().Wrap(context);
  if (response->status_code < 200 || response->status_code > 299) {
    return ServiceError(context, *response);
  }
  auto output = ParseAnswer(context, response->body);
  if (!output) return output.error();
  return std::optional(std::move(*output));
}

Result<std::unique_ptr<config::SsmClient>> NewClient(Options options) {
  std::chrono::milliseconds timeout = options.request_timeout;
  auto chain = std::make_unique<DefaultChain>(std::move(options));
  auto region = chain->Region();
  if (!region) return region.error();
  auto endpoint = chain->Endpoint(*region);
  if (!endpoint) return endpoint.error();
  auto credentials = chain->Credentials();
  if (!credentials) return credentials.error();
  log::Debugf("Parameter store {} in region {}, credentials from {}", *endpoint, *region,
              chain->credentials_source());
  return std::unique_ptr<config::SsmClient>(
      std::make_unique<Client>(std::move(chain), *region, *endpoint, timeout));
}

void InstallParameterStoreClient(Options options) {
  config::SetSsmClientFactory([options = std::move(options)] { return NewClient(options); });
}

}  // namespace pd::ssm
