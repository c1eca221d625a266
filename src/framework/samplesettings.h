// What start-up decides about query samples, and what the sniffer intake and the sample forwarder
// read: the sampling switches, the dynamic sample-text switch that signals 50 and 51 flip, the
// pattern filter, the whitelist of query ids whose text is always kept, the comment restriction
// and the security gateway's queries service.
//
// Start-up fills one `QuerySampleSettings` before the tasks that read it start, and changes only
// the parts that say they are thread-safe afterwards (the switch, the whitelist).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace pd::sgclient {
class QueriesService;
}

namespace pd::metricagent {

// A flag read and exchanged atomically. Thread-safe.
class AtomicBool {
 public:
  bool Get() const { return v_.load() != 0; }
  // Sets the flag and gives its previous value.
  bool Set(bool value) { return v_.exchange(value ? 1 : 0) != 0; }

 private:
  std::atomic<uint32_t> v_{0};
};

// Query ids whose sample text is kept even while sample text is switched off. Thread-safe.
class SampleTextWhitelist {
 public:
  void Set(uint64_t id, bool value);
  // False for an id never set.
  bool Get(uint64_t id) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<uint64_t, bool> whitelist_;  // guarded by mu_
};

// Which query texts may be sampled: a blacklist match anywhere refuses, then a whitelist that is
// present must match. Immutable once built; safe to share between threads.
class PatternFilter {
 public:
  bool CanSample(std::string_view text) const;

 private:
  friend Result<PatternFilter> NewPatternFilter(const std::string& whitelist,
                                                const std::string& blacklist);
  std::shared_ptr<const re2::RE2> whitelist_;  // none when the pattern was empty
  std::shared_ptr<const re2::RE2> blacklist_;  // none when the pattern was empty
};

// Compiles the two patterns (RE2 syntax, leftmost-first). An empty pattern gives no expression; one
// that does not compile gives "Invalid whitelist pattern: <error>" or "Invalid blacklist pattern:
// <error>".
Result<PatternFilter> NewPatternFilter(const std::string& whitelist, const std::string& blacklist);

struct QuerySampleSettings {
  bool disable_sampling = false;
  bool disable_sampling_text = false;
  // Turned on and off at run time by signals 51 and 50; shared with the signal handler.
  std::shared_ptr<AtomicBool> dyn_sample_text = std::make_shared<AtomicBool>();
  PatternFilter pattern_filter;
  std::shared_ptr<SampleTextWhitelist> whitelist = std::make_shared<SampleTextWhitelist>();
  // Set when `query-comment-pattern` is not empty. No expression means any comment ("*").
  bool comment_restriction = false;
  std::shared_ptr<const re2::RE2> comment_expression;
  // Present only when sampling and sample text are both on and a gateway is configured; it must
  // outlive the tasks that use the settings.
  std::shared_ptr<const sgclient::QueriesService> gateway;

  // Sampling is blocked when it is switched off and the dynamic switch is off.
  bool SamplingBlocked() const { return disable_sampling && !dyn_sample_text->Get(); }
  // Text is blocked when it is switched off and the dynamic switch is off.
  bool TextBlocked() const { return disable_sampling_text && !dyn_sample_text->Get(); }
};

}  // namespace pd::metricagent
