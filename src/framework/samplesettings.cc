/*
 * Compiles optional whitelist and blacklist regexes into a filter that decides whether a query's
 * text may be sampled. Also keeps a per-query-id allow map behind a shared mutex, so readers can
 * run concurrently.
 */
#include "framework/samplesettings.h"

#include <re2/re2.h>

#include <mutex>

namespace pd::metricagent {

namespace {

Result<std::shared_ptr<const re2::RE2>> CompileOptional(const std::string& pattern,
                                                        std::string_view which) {
  // An empty pattern gives a null pointer, meaning that side does no filtering.
  if (pattern.empty()) return std::shared_ptr<const re2::RE2>();
  re2::RE2::Options options;
  // RE2 does not log errors itself; they come back as kSyntax naming the list.
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(pattern, options);
  if (!re->ok()) {
    return Error(fmt::format("Invalid {} pattern: {}", which, re->error()), ErrorKind::kSyntax);
  }
  return std::shared_ptr<const re2::RE2>(std::move(re));
}

}  // namespace

void SampleTextWhitelist::Set(uint64_t id, bool value) {
  std::unique_lock lock(mu_);
  whitelist_[id] = value;
}

bool SampleTextWhitelist::Get(uint64_t id) const {
  std::shared_lock lock(mu_);
  auto it = whitelist_.find(id);
  // Unknown ids answer false.
  return it != whitelist_.end() && it->second;
}

bool PatternFilter::CanSample(std::string_view text) const {
  // The blacklist wins: a partial match anywhere rejects the text whatever the whitelist says.
  if (blacklist_ && re2::RE2::PartialMatch(text, *blacklist_)) return false;
  if (whitelist_ && !re2::RE2::PartialMatch(text, *whitelist_)) return false;
  return true;
}

Result<PatternFilter> NewPatternFilter(const std::string& whitelist, const std::string& blacklist) {
  PatternFilter filter;
  auto white = CompileOptional(whitelist, "whitelist");
  // Whitelist errors are reported first, and no filter is returned on any error.
  if (!white) return white.error();
  auto black = CompileOptional(blacklist, "blacklist");
  if (!black) return black.error();
  filter.whitelist_ = std::move(*white);
  filter.blacklist_ = std::move(*black);
  return filter;
}

}  // namespace pd::metricagent
