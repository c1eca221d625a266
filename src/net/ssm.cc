/*
 * Resolves an AWS region and credentials from variables, shared files, STS, container and instance
 * metadata, and uses them to call the parameter store's GetParametersByPath. DefaultChain reads
 * variables through options_.env. It caches each parsed shared file in files_, the metadata client
 * in metadata_, and the last credentials until a minute before they expire. Resolve tries sources
 * in a fixed order, stops at the first error, and records why each empty source gave nothing.
 * NewClient resolves region, endpoint and credentials up front, so a bad setup fails at creation;
 * Client then signs every request and sends it with retries.
 */
#include "net/ssm.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "net/proxy.h"

namespace pd::ssm {

namespace {

using std::chrono::system_clock;

// Size limits: 1 << 20 is 1048576 bytes for shared files, and 64 << 10 is 65536 bytes for metadata
// answers, process output and token files. kMaxServiceText caps service text copied into errors.
constexpr std::size_t kMaxSharedFileBytes = 1 << 20;
constexpr std::size_t kMaxMetadataBytes = 64 << 10;
constexpr std::size_t kMaxServiceText = 512;
constexpr std::size_t kMaxProcessOutput = 64 << 10;
constexpr std::size_t kMaxTokenFileBytes = 64 << 10;
constexpr std::string_view kDefaultMetadataEndpoint = "http://169.254.169.254";
// How long before their expiry credentials are fetched again.
constexpr auto kExpiryMargin = std::chrono::minutes(1);

// A small local file whole; empty when it does not exist.
Result<std::optional<std::string>> ReadSmallFile(const std::string& path) {
  // A path that does not exist, or that has a non-directory in it, counts as no file; every other
  // open error fails. Interrupted reads are retried.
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
    // The limit is checked after each append, so a file of exactly kMaxSharedFileBytes passes and
    // one byte more fails.
    if (content.size() > kMaxSharedFileBytes) {
      ::close(fd);
      return Error(fmt::format("read {}: larger than {} bytes", path, kMaxSharedFileBytes));
    }
  }
  ::close(fd);
  // An existing empty file gives a present, empty string, which callers tell apart from a file
  // that does not exist.
  return std::optional<std::string>(std::move(content));
}

// A member's text; empty when it is absent or not a text.
std::string TextOrEmpty(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  // A member of any other kind, such as a number, gives an empty text rather than an error.
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Region names end up in a host name: letters, digits and dashes only.
bool ValidRegion(std::string_view region) {
  // Allows 1 to 64 characters of lower-case letters, digits and '-': "us-east-1" passes,
  // "US-EAST-1" fails.
  if (region.empty() || region.size() > 64) return false;
  for (char c : region) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// Role names end up in a URL path: the characters IAM allows in them.
bool ValidRoleName(std::string_view role) {
  // Allows 1 to 128 characters; anything outside letters, digits and "+=,.@_-" is refused before
  // the name goes into a metadata path.
  if (role.empty() || role.size() > 128) return false;
  for (char c : role) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("+=,.@_-").find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool ParseSectionLine(std::string_view line, std::string& section) {
  // The caller passes a trimmed, non-empty line. `section` changes only on a match, and the inside
  // is trimmed: "[ profile a ]" gives "profile a".
  if (line.front() != '[' || line.back() != ']') return false;
  section = std::string(text::TrimSpace(line.substr(1, line.size() - 2)));
  return true;
}

}  // namespace

Environment ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    // The variable is read on every call, so later changes to the process environment are seen.
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

// Splits on '\n' and counts lines from 1 for errors. Keys are lower-cased, values trimmed, and the
// value keeps everything after the first '=': "a = b=c" sets a to "b=c". A repeated key
// overwrites, and a repeated section merges into the first.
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
    std::string_view line = text::TrimSpace(raw);
    // Indented lines continue a nested setting ("s3 =" and its keys), which nothing here reads.
    if (line.empty() || line[0] == '#' || line[0] == ';' || raw[0] == ' ' || raw[0] == '\t') {
      continue;
    }
    if (ParseSectionLine(line, section)) {
      in_section = true;
      // Registers the section even when no keys follow, so a later existence check still finds it.
      file[section];
      continue;
    }
    std::size_t eq = line.find('=');
    // A setting before any section, a line without '=', or an empty key fails the whole file with
    // kSyntax.
    if (eq == std::string_view::npos || !in_section ||
        text::TrimSpace(line.substr(0, eq)).empty()) {
      return Error(
          fmt::format("line {}: not a [section], a key = value setting or a comment", line_number),
          ErrorKind::kSyntax);
    }
    file[section][text::Lower(text::TrimSpace(line.substr(0, eq)))] =
        std::string(text::TrimSpace(line.substr(eq + 1)));
  }
  return file;
}

// ---- Instance metadata ----------------------------------------------------------------------

InstanceMetadata::InstanceMetadata(std::string endpoint, std::chrono::milliseconds timeout,
                                   bool allow_v1, RetryPolicy retry)
    : endpoint_(std::move(endpoint)),
      timeout_(timeout),
      allow_v1_(allow_v1),
      retry_(retry),
      direct_([](const std::string&) { return std::string(); }) {
  while (endpoint_.ends_with('/')) endpoint_.pop_back();
}

// token_ is set once, either to a real token or to an empty string meaning version 1, and every
// later Get reuses it. The PUT asks for a token lifetime in seconds. direct_ maps every URL to an
// empty string and is passed as SendWithRetry's proxy rule.
Status InstanceMetadata::FetchToken() {
  if (token_) return {};
  xnet::HttpRequest request{"PUT",
                            endpoint_ + "/latest/api/token",
                            {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}},
                            "",
                            timeout_};
  auto response = SendWithRetry(request, direct_, retry_, nullptr, "instance metadata token");
  if (!response) return response.error().Wrap("instance metadata token");
  // A service without session tokens (version 1) does not know the request, or refuses it.
  if (response->status_code == 403 || response->status_code == 404 ||
      response->status_code == 405) {
    if (!allow_v1_) {
      return Error(fmt::format("instance metadata token: {}, and IMDSv1 is off "
                               "(AWS_EC2_METADATA_V1_DISABLED)",
                               response->status),
                   ErrorKind::kHTTPStatus, response->status_code);
    }
    // An empty token marks version 1; Get then sends no token header.
    token_.emplace();
    return {};
  }
  std::string_view token = text::TrimSpace(response->body);
  // Any status other than those above, or a token that is empty or over 4096 characters after
  // trimming, fails with the status kept as the error's code.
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
  // An empty token, the version-1 case, sends no header.
  if (!token_->empty()) request.headers.emplace_back("X-aws-ec2-metadata-token", *token_);
  auto response = SendWithRetry(request, direct_, retry_, nullptr, "instance metadata " + path);
  if (!response) return response.error().Wrap("instance metadata " + path);
  if (response->status_code != 200) {
    return Error(fmt::format("instance metadata {}: {}", path, response->status),
                 ErrorKind::kHTTPStatus, response->status_code);
  }
  // The size limit is applied after the whole body has arrived, and an oversized answer is a
  // kProtocol error.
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
  // The answer is trimmed before validation, so "us-east-1\n" is accepted as "us-east-1".
  std::string name(text::TrimSpace(*region));
  if (!ValidRegion(name)) {
    return Error("instance metadata: the region is not a region name", ErrorKind::kProtocol);
  }
  return name;
}

Result<TimedCredentials> InstanceMetadata::RoleCredentials() {
  const std::string base = "/latest/meta-data/iam/security-credentials/";
  auto roles = Get(base);
  if (!roles) return roles.error();
  // Only the first line of the role listing is used: "role-a\nrole-b" picks role-a.
  std::string role(text::TrimSpace(std::string_view(*roles).substr(0, roles->find('\n'))));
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
  if (!code) return code.error();
  // A missing or empty Code is accepted like "Success". Any other code fails, with at most
  // kMaxServiceText characters of it quoted.
  if (!code->empty() && *code != "Success") {
    return Error(fmt::format("{}: code {}", what, code->substr(0, kMaxServiceText)));
  }
  return CredentialsFromJson(*json, what, "Token", true);
}

// ---- The default chain ----------------------------------------------------------------------

namespace {

std::string ExpandHome(std::string path, const std::string& home) {
  // Only "~" and "~/..." are expanded; "~user" stays as it is. With an empty home, "~/x" becomes
  // "/x".
  if (path == "~" || path.starts_with("~/")) path.replace(0, 1, home);
  return path;
}

// The config file names profiles "[profile NAME]", the default one also "[default]".
std::vector<std::string> ConfigSections(const std::string& profile) {
  // The default profile is searched under both section names, in this order.
  if (profile == "default") return {"default", "profile default"};
  return {"profile " + profile};
}

}  // namespace

DefaultChain::DefaultChain(Options options)
    : options_(std::move(options)),
      proxy_rule_([this](const std::string& name) { return Env(name); }) {
  profile_ = Env("AWS_PROFILE");
  if (profile_.empty()) profile_ = "default";
  std::string home = Env("HOME");
  // With neither the variable nor HOME set, a path stays empty. ProfileOf and KeysFromFile treat
  // an empty path as no file.
  credentials_file_ = ExpandHome(Env("AWS_SHARED_CREDENTIALS_FILE"), home);
  if (credentials_file_.empty() && !home.empty()) credentials_file_ = home + "/.aws/credentials";
  config_file_ = ExpandHome(Env("AWS_CONFIG_FILE"), home);
  if (config_file_.empty() && !home.empty()) config_file_ = home + "/.aws/config";
}

std::string DefaultChain::Env(const std::string& name) const {
  // An unset variable and one set to an empty string read alike.
  return options_.env(name).value_or("");
}

// Each path is read and parsed at most once per chain. A missing file is cached as an empty
// IniFile, but a read or parse error is returned before caching, so it is retried on the next
// call. The section is returned as a copy.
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
  // This check runs on every call, so turning metadata off also hides a client that was already
  // created. The value is compared case-insensitively with "true".
  if (text::Lower(Env("AWS_EC2_METADATA_DISABLED")) == "true") {
    why_not = "instance metadata is off (AWS_EC2_METADATA_DISABLED)";
    return nullptr;
  }
  if (!metadata_) {
    std::string endpoint = Env("AWS_EC2_METADATA_SERVICE_ENDPOINT");
    if (endpoint.empty()) endpoint = kDefaultMetadataEndpoint;
    // Version 1 stays allowed unless AWS_EC2_METADATA_V1_DISABLED is "true", compared
    // case-insensitively.
    metadata_.emplace(std::move(endpoint), options_.metadata_timeout,
                      text::Lower(Env("AWS_EC2_METADATA_V1_DISABLED")) != "true", options_.retry);
  }
  return &*metadata_;
}

Result<std::string> DefaultChain::RegionFromConfig() {
  // The first section with a non-empty region wins. operator[] works on the returned copy, so the
  // cache is not changed.
  for (const std::string& section : ConfigSections(profile_)) {
    auto profile = ProfileOf(config_file_, section);
    if (!profile) return profile.error().Wrap("AWS region");
    if (!(*profile)["region"].empty()) return (*profile)["region"];
  }
  return std::string();
}

// Sources are tried in order: AWS_REGION, AWS_DEFAULT_REGION, the config file, then instance
// metadata. `source` tracks which one gave the value, so validation errors can name it.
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
      // A region from metadata was already validated by InstanceMetadata::Region and is returned
      // directly.
      if (answer) return *answer;
      why_not = answer.error().message();
    }
    return Error(fmt::format("no AWS region: AWS_REGION and AWS_DEFAULT_REGION are not set; {}; {}",
                             config_file_.empty() ? "no config file (HOME is not set)"
                                                  : fmt::format("{} has no region for profile {}",
                                                                config_file_, profile_),
                             why_not));
  }
  // Only regions from variables or the config file get here. " US-East-1" from AWS_REGION fails
  // with an error naming AWS_REGION.
  if (!ValidRegion(region)) {
    return Error(
        fmt::format("AWS region from {}: {} is not a region name", source, text::Quote(region)));
  }
  return region;
}

Result<std::pair<std::string, std::string>> DefaultChain::VariablePair(
    const std::string& first, const std::string& second) const {
  std::pair<std::string, std::string> values = {Env(first), Env(second)};
  // Both variables or neither must be set. With only one set, the error names which one is
  // missing.
  if (values.first.empty() != values.second.empty()) {
    return Error(values.first.empty() ? second + " is set but " + first + " is not"
                                      : first + " is set but " + second + " is not");
  }
  return values;
}

Result<std::optional<TimedCredentials>> DefaultChain::KeysFromEnvironment() {
  auto keys = VariablePair("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY");
  if (!keys) return keys.error();
  const auto& [id, secret] = *keys;
  if (id.empty()) return std::optional<TimedCredentials>();
  credentials_source_ = "environment";
  // Environment keys carry no expiry, so Credentials keeps them for the chain's lifetime.
  // AWS_SESSION_TOKEN may be empty.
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
  // `looked_at` is written only when the section holds no keys. A section with just one of the two
  // keys is an error, not an empty result.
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

std::vector<std::pair<std::string, std::string>> DefaultChain::SectionsOf(
    const std::string& profile) const {
  // For "dev" this gives the credentials file's [dev], then the config file's [profile dev];
  // "default" adds both config names.
  std::vector<std::pair<std::string, std::string>> sections = {{credentials_file_, profile}};
  for (const std::string& section : ConfigSections(profile)) {
    sections.emplace_back(config_file_, section);
  }
  return sections;
}

Result<DefaultChain::Setting> DefaultChain::SettingOf(const std::string& profile,
                                                      const std::string& key) {
  for (const auto& [path, section] : SectionsOf(profile)) {
    auto settings = ProfileOf(path, section);
    if (!settings) return settings.error();
    auto it = settings->find(key);
    // An empty value is skipped, so a later section can still supply the key. With no match, both
    // value and where are empty.
    if (it != settings->end() && !it->second.empty()) {
      return Setting{it->second, fmt::format("{} [{}]", path, section)};
    }
  }
  return Setting{};
}

Result<StsService> DefaultChain::Sts() {
  // The global endpoint signs in us-east-1; it serves callers without a region.
  auto region = Region();
  std::string name = region ? *region : "us-east-1";
  auto endpoint = StsEndpoint(region ? *region : "");
  if (!endpoint) return endpoint.error();
  return StsService{*endpoint, name, options_.request_timeout, options_.retry, &proxy_rule_};
}

namespace {

std::string DefaultSessionName() {
  // Adds the current Unix time in seconds, so names differ between calls made in different
  // seconds.
  return fmt::format("pd-redis-metrics-{}", system_clock::to_time_t(system_clock::now()));
}

// A token file read whole; an error names the file (never the token).
Result<std::string> ReadToken(const std::string& path, const std::string& what) {
  auto content = ReadSmallFile(path);
  if (!content) return content.error().Wrap(what);
  if (!content->has_value()) return Error(fmt::format("{}: {} does not exist", what, path));
  // The limit is checked on the trimmed token. A missing file, an empty token or an oversized one
  // fails with a message naming only the path.
  std::string token(text::TrimSpace(**content));
  if (token.empty()) return Error(fmt::format("{}: {} is empty", what, path));
  if (token.size() > kMaxTokenFileBytes) {
    return Error(fmt::format("{}: {} is larger than {} bytes", what, path, kMaxTokenFileBytes));
  }
  return token;
}

}  // namespace

Result<std::optional<TimedCredentials>> DefaultChain::FromWebIdentityEnvironment() {
  auto variables = VariablePair("AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_ROLE_ARN");
  if (!variables) return variables.error();
  const auto& [token_file, role_arn] = *variables;
  // Both variables or neither must be set, so a token file without AWS_ROLE_ARN has already failed
  // in VariablePair.
  if (token_file.empty()) return std::optional<TimedCredentials>();
  auto token = ReadToken(token_file, "AWS_WEB_IDENTITY_TOKEN_FILE");
  if (!token) return token.error();
  auto sts = Sts();
  if (!sts) return sts.error();
  std::string session = Env("AWS_ROLE_SESSION_NAME");
  auto found = AssumeRoleWithWebIdentity(*sts, role_arn,
                                         session.empty() ? DefaultSessionName() : session, *token);
  if (!found) return found.error().Wrap("web identity of AWS_ROLE_ARN " + role_arn);
  credentials_source_ = "web identity for role " + role_arn;
  return std::optional<TimedCredentials>(std::move(*found));
}

Result<TimedCredentials> DefaultChain::AssumeRoleOf(const std::string& profile,
                                                    const Setting& role_arn,
                                                    std::vector<std::string>& chain) {
  const std::string what = "profile " + profile;
  // Every setting is read first, and any failure to read a file is returned before role logic
  // starts. The STS service is then built before the settings are checked.
  auto setting = [&](const char* key) { return SettingOf(profile, key); };
  auto token_file = setting("web_identity_token_file");
  auto source_profile = setting("source_profile");
  auto credential_source = setting("credential_source");
  auto session = setting("role_session_name");
  auto external_id = setting("external_id");
  auto duration = setting("duration_seconds");
  auto mfa = setting("mfa_serial");
  for (const auto* part : {&token_file, &source_profile, &credential_source, &session, &external_id,
                           &duration, &mfa}) {
    if (!*part) return part->error();
  }
  std::string session_name = session->value.empty() ? DefaultSessionName() : session->value;
  auto sts = Sts();
  if (!sts) return sts.error().Wrap(what);
  // A web identity token file wins over every other source; mfa_serial and source settings are
  // then not consulted.
  if (!token_file->value.empty()) {
    std::string path = ExpandHome(token_file->value, Env("HOME"));
    auto token = ReadToken(path, what + ": web_identity_token_file");
    if (!token) return token.error();
    auto found = AssumeRoleWithWebIdentity(*sts, role_arn.value, session_name, *token);
    if (!found) return found.error().Wrap(what);
    credentials_source_ =
        fmt::format("{} (role {} by web identity)", role_arn.where, role_arn.value);
    return found;
  }
  if (!mfa->value.empty()) {
    return Error(what + ": mfa_serial asks for a one-time code, which the agent cannot give");
  }
  // Both source_profile and credential_source set, or neither, is refused.
  if (source_profile->value.empty() == credential_source->value.empty()) {
    return Error(what + ": role_arn needs exactly one of source_profile and credential_source");
  }
  std::optional<TimedCredentials> source;
  if (!credential_source->value.empty()) {
    const std::string& kind = credential_source->value;
    // The credential_source names are compared case-sensitively.
    if (kind == "Environment") {
      auto keys = KeysFromEnvironment();
      if (!keys) return keys.error().Wrap(what);
      source = std::move(*keys);
    } else if (kind == "EcsContainer") {
      auto keys = FromContainer();
      if (!keys) return keys.error().Wrap(what);
      source = std::move(*keys);
    } else if (kind == "Ec2InstanceMetadata") {
      std::string why_not;
      InstanceMetadata* metadata = Metadata(why_not);
      if (metadata == nullptr) return Error(what + ": " + why_not);
      auto keys = metadata->RoleCredentials();
      if (!keys) return keys.error().Wrap(what);
      source = std::move(*keys);
    } else {
      return Error(
          fmt::format("{}: credential_source {} is not Environment, EcsContainer or "
                      "Ec2InstanceMetadata",
                      what, text::Quote(kind)));
    }
    // Covers a source that answers with nothing, such as Environment with no key variables.
    if (!source) return Error(fmt::format("{}: credential_source {} has no keys", what, kind));
  } else if (source_profile->value == profile) {
    // A role profile may carry the keys that assume it.
    std::string unused;
    for (const auto& [path, section] : SectionsOf(profile)) {
      auto keys = KeysFromFile(path, section, unused);
      if (!keys) return keys.error().Wrap(what);
      // Sections are tried in SectionsOf order, and the first with keys wins. A section holding
      // only one key stops the search with an error.
      if ((source = std::move(*keys))) break;
    }
    if (!source) return Error(what + ": it is its own source_profile but holds no keys");
  } else {
    // A source profile is looked up with no `looked_at`, so it must exist and must yield
    // credentials or fail. `source` is therefore set whenever this branch does not return.
    auto keys = FromProfile(source_profile->value, chain, nullptr);
    if (!keys) return keys.error().Wrap(what);
    source = std::move(*keys);
  }
  // Temporary credentials from the source are used as they are. duration_seconds is passed as its
  // text value.
  auto found = AssumeRole(*sts, source->keys,
                          {role_arn.value, session_name, external_id->value, duration->value});
  if (!found) return found.error().Wrap(what);
  credentials_source_ = fmt::format("{} (role {})", role_arn.where, role_arn.value);
  return found;
}

Result<std::optional<TimedCredentials>> DefaultChain::FromProfile(
    const std::string& profile, std::vector<std::string>& chain,
    std::vector<std::string>* looked_at) {
  const std::string what = "profile " + profile;
  // `chain` records each profile visited on this path. Revisiting one appends it again and fails
  // with the whole path, for example "a -> b -> a".
  if (std::find(chain.begin(), chain.end(), profile) != chain.end()) {
    chain.push_back(profile);
    return Error(fmt::format("{}: source_profile loop {}", what, fmt::join(chain, " -> ")));
  }
  chain.push_back(profile);
  // A profile named on purpose must exist (a source_profile always is).
  if (looked_at == nullptr || !Env("AWS_PROFILE").empty()) {
    bool exists = false;
    for (const auto& [path, section] : SectionsOf(profile)) {
      // Reading the section loads the file; a missing file holds no section.
      if (auto read = ProfileOf(path, section); !read) return read.error();
      auto file = files_.find(path);
      // Existence is read from files_, which ProfileOf has just loaded, because ProfileOf itself
      // answers a missing section with an empty one.
      exists = exists || (file != files_.end() && file->second.count(section) > 0);
    }
    if (!exists) {
      return Error(fmt::format("{}: not in {} or {}", what, credentials_file_, config_file_));
    }
  }
  auto role_arn = SettingOf(profile, "role_arn");
  if (!role_arn) return role_arn.error();
  // A role_arn takes precedence over keys in the same profile; the keys then serve only when the
  // profile is its own source_profile.
  if (!role_arn->value.empty()) {
    auto found = AssumeRoleOf(profile, *role_arn, chain);
    if (!found) return found.error();
    return std::optional<TimedCredentials>(std::move(*found));
  }
  std::string ignored;
  for (const auto& [path, section] : SectionsOf(profile)) {
    // For the top-level profile, each section tried adds one note to `looked_at`. KeysFromFile
    // fills the note only when that section has no keys.
    auto keys = KeysFromFile(path, section, looked_at ? looked_at->emplace_back() : ignored);
    if (!keys || keys->has_value()) return keys;
  }
  auto process = SettingOf(profile, "credential_process");
  if (!process) return process.error();
  if (!process->value.empty()) {
    auto argv = SplitCommand(process->value);
    if (!argv) return argv.error().Wrap(process->where);
    auto found = RunCredentialProcess(*argv, options_.process_timeout, kMaxProcessOutput,
                                      process->where + " credential_process");
    if (!found) return found.error();
    credentials_source_ = process->where + " credential_process";
    return std::optional<TimedCredentials>(std::move(*found));
  }
  // SSO settings are checked only after every supported source came up empty, and each is refused.
  for (const char* key : {"sso_session", "sso_start_url", "sso_account_id"}) {
    auto sso = SettingOf(profile, key);
    if (!sso) return sso.error();
    if (!sso->value.empty()) {
      return Error(
          fmt::format("{}: {} signs in through IAM Identity Center, which the agent does "
                      "not do",
                      sso->where, key));
    }
  }
  // Only the top-level implicit profile may yield nothing. A named or source profile with no
  // credentials fails here.
  if (looked_at == nullptr) return Error(what + ": no credentials in it");
  return std::optional<TimedCredentials>();
}

Result<std::optional<TimedCredentials>> DefaultChain::FromContainer() {
  std::string relative = Env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
  std::string full = Env("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  // With neither URI variable set, this source is skipped. The token file, when set, takes
  // precedence over the token variable.
  if (relative.empty() && full.empty()) return std::optional<TimedCredentials>();
  auto url = ContainerCredentialsURL(relative, full);
  if (!url) return url.error();
  std::string authorization;
  if (std::string file = Env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); !file.empty()) {
    auto token = ReadToken(file, "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE");
    if (!token) return token.error();
    authorization = std::move(*token);
  } else {
    authorization = Env("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  }
  auto found = ContainerCredentials(*url, authorization, options_.request_timeout, options_.retry,
                                    proxy_rule_);
  if (!found) return found.error();
  credentials_source_ = "container credentials";
  return std::optional<TimedCredentials>(std::move(*found));
}

Result<TimedCredentials> DefaultChain::Resolve() {
  // Each source runs only while the earlier ones gave nothing and did not fail. The first error,
  // such as a half-set key pair, ends the whole search. `looked_at` collects one reason per empty
  // source, with the metadata reason last.
  std::vector<std::string> looked_at = {"AWS_ACCESS_KEY_ID is not set"};
  std::vector<std::string> chain;
  auto found = KeysFromEnvironment();
  if (found && !found->has_value()) found = FromWebIdentityEnvironment();
  if (found && !found->has_value()) found = FromProfile(profile_, chain, &looked_at);
  if (found && !found->has_value()) found = FromContainer();
  if (!found) return found.error().Wrap("AWS credentials");
  // Sources other than metadata set credentials_source_ themselves when they succeed.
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
  // The cache is kept when there is no expiry or when now plus one minute is still before it. With
  // an expiry of 12:00:00, a call at 11:59:30 resolves again.
  if (credentials_ &&
      (!credentials_->expires || system_clock::now() + kExpiryMargin < *credentials_->expires)) {
    return *credentials_;
  }
  auto fresh = Resolve();
  // A failed refresh returns the error and keeps the previous cached value.
  if (!fresh) return fresh.error();
  credentials_ = *fresh;
  return fresh;
}

namespace {

// An override variable's URL, or the service's regional one.
Result<std::string> ServiceEndpoint(const Environment& env, const std::string& service,
                                    const std::string& region) {
  // The loop upper-cases only 'a' to 'z'. Both callers pass lower-case service names, for example
  // "ssm" gives AWS_ENDPOINT_URL_SSM.
  std::string upper = service;
  for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
  // The service-specific variable is checked before the general one. The scheme is checked
  // case-insensitively, and a trailing '/' is added when missing.
  for (const std::string& name : {"AWS_ENDPOINT_URL_" + upper, std::string("AWS_ENDPOINT_URL")}) {
    std::string url = env(name).value_or("");
    if (url.empty()) continue;
    std::string lower = text::Lower(url);
    if (!lower.starts_with("http://") && !lower.starts_with("https://")) {
      return Error(fmt::format("{} {}: not an http or https URL", name, text::Quote(url)),
                   ErrorKind::kURL);
    }
    if (!url.ends_with('/')) url += '/';
    return url;
  }
  if (region.empty()) return fmt::format("https://{}.amazonaws.com/", service);
  std::string_view domain = region.starts_with("cn-") ? "amazonaws.com.cn" : "amazonaws.com";
  return fmt::format("https://{}.{}.{}/", service, region, domain);
}

}  // namespace

Result<std::string> DefaultChain::Endpoint(const std::string& region) const {
  return ServiceEndpoint(options_.env, "ssm", region);
}

Result<std::string> DefaultChain::StsEndpoint(const std::string& region) const {
  return ServiceEndpoint(options_.env, "sts", region);
}

// ---- The client -----------------------------------------------------------------------------

namespace {

std::string RequestBody(const config::GetParametersByPathInput& input) {
  std::string body = "{\"Path\":";
  apiclient::AppendJSONString(body, input.Path);
  // WithDecryption is always written. NextToken is written only when continuing a listing.
  body += input.WithDecryption ? ",\"WithDecryption\":true" : ",\"WithDecryption\":false";
  if (!input.NextToken.empty()) {
    body += ",\"NextToken\":";
    apiclient::AppendJSONString(body, input.NextToken);
  }
  body += '}';
  return body;
}

// The type of an error answer: {"__type":"...#AccessDeniedException"} or the X-Amzn-ErrorType
// header ("ThrottlingException:http://internal/").
std::string ErrorType(const xnet::HttpResponse& response) {
  std::string type;
  auto json = ParseJson(response.body, "");
  if (json && json->is_object()) type = TextOrEmpty(*json, "__type");
  if (type.empty()) type = response.Header("X-Amzn-ErrorType");
  type = type.substr(type.rfind('#') + 1);
  return type.substr(0, type.find(':'));
}

// An error answer: {"__type":"...#AccessDeniedException","message":"..."} with a 4xx or 5xx.
Error ServiceError(const std::string& context, const xnet::HttpResponse& response) {
  std::string type = ErrorType(response), message;
  auto json = ParseJson(response.body, context);
  if (json && json->is_object()) {
    // The lower-case "message" is tried before "Message". Type and message both go through
    // Sanitized before entering the error text.
    message = TextOrEmpty(*json, "message");
    if (message.empty()) message = TextOrEmpty(*json, "Message");
  }
  std::string text = fmt::format("{}: {}", context, response.status);
  if (!type.empty()) text += ": " + Sanitized(type, {});
  if (!message.empty()) text += ": " + Sanitized(message, {});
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
  // A missing or null Parameters list gives an answer with only NextToken. Null entries are
  // skipped, but any other entry lacking a text Name and Value fails the whole answer.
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
               std::chrono::milliseconds timeout, RetryPolicy retry)
    : chain_(std::move(chain)),
      region_(std::move(region)),
      endpoint_(std::move(endpoint)),
      timeout_(timeout),
      retry_(retry) {}

Result<std::optional<config::GetParametersByPathOutput>> Client::GetParametersByPath(
    const config::GetParametersByPathInput& input) {
  const std::string context = fmt::format("ssm GetParametersByPath {}", input.Path);
  // Credentials come from the chain's cache and are only resolved again near their expiry.
  auto credentials = chain_->Credentials();
  if (!credentials) return credentials.error().Wrap(context);
  xnet::HttpRequest request{"POST",
                            endpoint_,
                            {{"Content-Type", "application/x-amz-json-1.1"},
                             {"X-Amz-Target", "AmazonSSM.GetParametersByPath"}},
                            RequestBody(input),
                            timeout_};
  // Signing happens after the body is final, because its hash is part of the signature.
  Status signed_ok = sigv4::Sign(request, credentials->keys, {region_, "ssm"}, system_clock::now());
  if (!signed_ok) return signed_ok.error().Wrap(context);
  // The proxy rule comes from the chain, and ErrorType lets SendWithRetry read the error type from
  // an answer.
  auto response = SendWithRetry(request, chain_->proxy_rule(), retry_, ErrorType, context);
  if (!response) return response.error().Wrap(context);
  // Only 2xx answers are parsed; every other status becomes a kHTTPStatus error that carries the
  // service's type and message.
  if (response->status_code < 200 || response->status_code > 299) {
    return ServiceError(context, *response);
  }
  auto output = ParseAnswer(context, response->body);
  if (!output) return output.error();
  return std::optional(std::move(*output));
}

Result<std::unique_ptr<config::SsmClient>> NewClient(Options options) {
  // Timeout and retry policy are copied before `options` is moved into the chain.
  std::chrono::milliseconds timeout = options.request_timeout;
  RetryPolicy retry = options.retry;
  auto chain = std::make_unique<DefaultChain>(std::move(options));
  // Region, then endpoint, then credentials are resolved, and the first failure returns with no
  // client made. Resolving credentials here also fills the chain's cache for the first request.
  auto region = chain->Region();
  if (!region) return region.error();
  auto endpoint = chain->Endpoint(*region);
  if (!endpoint) return endpoint.error();
  auto credentials = chain->Credentials();
  if (!credentials) return credentials.error();
  log::Debugf("Parameter store {} in region {}, credentials from {}", *endpoint, *region,
              chain->credentials_source());
  return std::unique_ptr<config::SsmClient>(
      std::make_unique<Client>(std::move(chain), *region, *endpoint, timeout, retry));
}

void InstallParameterStoreClient(Options options) {
  // The options are copied into the factory, so each call builds a new chain with its own file and
  // credential caches.
  config::SetSsmClientFactory([options = std::move(options)] { return NewClient(options); });
}

}  // namespace pd::ssm
