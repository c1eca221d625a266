/*
 * Turns a JSON rules file into Rule values and answers each request from them. RuleBook::Answer
 * takes the lock, calls Reload, which rereads the file only when its stat signature changed, then
 * returns a copy of the first rule that Matches. Matching a rule with "times" also uses up one of
 * its answers. A file that fails to parse is kept as an error string, and every answer becomes a
 * 500 that explains it.
 */
#include "rules.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>

namespace pd::standin {

namespace {

using Json = nlohmann::json;

void CheckKeys(const Json& j) {
  static const std::set<std::string> kKeys = {
      "method", "path",     "body_contains", "times", "status",          "reason",    "headers",
      "body",   "delay_ms", "redirect",      "close", "close_delimited", "body_bytes"};
  if (!j.is_object()) throw std::runtime_error("a rule is not a JSON object: " + j.dump());
  for (const auto& [key, value] : j.items()) {
    if (!kKeys.count(key)) throw std::runtime_error("unknown rule key \"" + key + "\"");
  }
}

Response ParseResponse(const Json& j) {
  Response r;
  std::string redirect = j.value("redirect", "");
  // An explicit "status" wins; otherwise {"redirect":"/x"} gives 302 and no redirect gives 200.
  r.status = j.value("status", redirect.empty() ? 200 : 302);
  if (r.status < 100 || r.status > 999) {
    throw std::runtime_error("status " + std::to_string(r.status) + " out of range");
  }
  r.reason = j.value("reason", StandardReason(r.status));
  if (j.contains("headers")) r.headers = j["headers"].get<HeaderList>();
  // Appended after the given headers, so a user-supplied Location is kept alongside this one.
  if (!redirect.empty()) r.headers.emplace_back("Location", redirect);
  if (j.contains("body")) {
    // A non-string body is written as JSON text, so {"body":{"a":1}} sends {"a":1}.
    r.body = j["body"].is_string() ? j["body"].get<std::string>() : j["body"].dump();
  }
  r.close_delimited = j.value("close_delimited", false);
  // Checked before value() so a negative or fractional count is rejected instead of converted.
  if (j.contains("body_bytes") && !j["body_bytes"].is_number_unsigned()) {
    throw std::runtime_error("body_bytes must be a count of bytes");
  }
  r.filler_bytes = j.value("body_bytes", std::size_t{0});
  return r;
}

bool PathMatches(const std::string& pattern, const Request& req) {
  // The query is joined on only when the pattern has '?' and the request carries one; pattern
  // "/a?b=1" matches path "/a" with query "b=1".
  std::string target = pattern.find('?') != std::string::npos && !req.query.empty()
                           ? req.path + "?" + req.query
                           : req.path;
  if (!pattern.empty() && pattern.back() == '*') {
    return target.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  }
  return target == pattern;
}

bool Matches(const Rule& r, const Request& req, const std::string& body) {
  return (!r.method || *r.method == req.method) && (!r.path || PathMatches(*r.path, req)) &&
         (!r.body_contains || body.find(*r.body_contains) != std::string::npos) &&
         (!r.times || *r.times > 0);
}

std::vector<Rule> ReadRules(const std::string& path) {
  // The "e" flag opens the file close-on-exec.
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) throw std::runtime_error(std::strerror(errno));
  // Parses without throwing, so bad JSON shows up as a discarded value.
  Json all = Json::parse(f, nullptr, false);
  std::fclose(f);
  if (all.is_discarded()) throw std::runtime_error("not valid JSON");
  if (!all.is_array()) throw std::runtime_error("not a JSON array");
  std::vector<Rule> rules;
  // One malformed rule makes the whole file unusable.
  for (const Json& j : all) rules.push_back(ParseRule(j));
  return rules;
}

}  // namespace

Rule ParseRule(const Json& j) {
  CheckKeys(j);
  Rule r;
  if (j.contains("method")) r.method = j["method"].get<std::string>();
  if (j.contains("path")) r.path = j["path"].get<std::string>();
  if (j.contains("body_contains")) r.body_contains = j["body_contains"].get<std::string>();
  if (j.contains("times")) r.times = j["times"].get<uint64_t>();
  r.response = ParseResponse(j);
  r.delay = std::chrono::milliseconds(j.value("delay_ms", uint64_t{0}));
  r.close = j.value("close", false);
  return r;
}

Rule RuleBook::Answer(const Request& req, const std::string& decoded_body) {
  std::lock_guard lock(mu_);
  Reload();
  if (!error_.empty()) {
    Rule broken;
    broken.response.status = 500;
    broken.response.reason = StandardReason(500);
    broken.response.headers = {{"Content-Type", "text/plain"}};
    broken.response.body = "api-standin: rules file " + path_ + ": " + error_ + "\n";
    return broken;
  }
  // Iterated by reference so the decrement of times stays in rules_; the caller gets a copy.
  for (Rule& r : rules_) {
    if (!Matches(r, req, decoded_body)) continue;
    if (r.times) --*r.times;
    return r;
  }
  return Rule{};
}

void RuleBook::Reload() {
  // No file, or no readable one, means no rules and no error. The empty signature has size -1, so
  // the next real file always differs from it and is read.
  struct stat st {};
  if (path_.empty() || ::stat(path_.c_str(), &st) != 0) {  // no file: no rules
    rules_.clear();
    error_.clear();
    loaded_ = {};
    return;
  }
  // A rewrite changes size or mtime, and a rename changes the inode; rereading also resets every
  // times count.
  Signature now{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  if (now == loaded_) return;
  // Recorded before parsing, so a broken file is parsed and logged once, not again on each request
  // until it changes.
  loaded_ = now;
  rules_.clear();
  error_.clear();
  try {
    rules_ = ReadRules(path_);
  } catch (const std::exception& e) {
    error_ = e.what();
    std::fprintf(stderr, "api-standin: rules file %s: %s\n", path_.c_str(), e.what());
  }
}

}  // namespace pd::standin
