/*
 * Drains the query sample queue once per tick and posts what it took to the API.
 * SendQuerySamplesToAPI waits for each tick and calls takeBundle, which calls tryGetSample until
 * the queue has nothing more; tryGetSample drops a sample or reduces its text according to the
 * settings, using RestrictToComments for the comment restriction. When the settings hold a
 * gateway, preProcessSecGwSamples moves texts, plans and explain messages to it and replaces each
 * text with an identifier before the post. One bundle vector is reused across ticks, and the
 * report counters live only in the send loop.
 */
#include "queryagent/forwarder.h"

#include <re2/re2.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "digest/digest.h"
#include "log/log.h"

namespace pd::metricagent {

namespace {

// Ticks between two "sent ... query samples" lines.
constexpr int kTicksPerReport = 60;

// The comment restriction: the text becomes its comments, or the part the expression keeps.
void RestrictToComments(apiclient::QuerySample& s, const re2::RE2* expression) {
  // Only the comments that Digest collects from the text are used.
  std::string comments =
      digest::Digest(std::span<char>(s.Text.data(), s.Text.size()), digest::kCollectComments)
          .comments;
  // The text is cleared before any outcome, so none of the returns below keeps the original.
  s.Text.clear();
  if (comments.empty()) {
    s.TextEmptyReason = "comments-empty";
    return;
  }
  if (expression == nullptr) {
    s.Text = std::move(comments);
    return;
  }
  re2::StringPiece match;
  // An unanchored search with one submatch, the whole match, so the leftmost match is kept.
  if (!expression->Match(comments, 0, comments.size(), re2::RE2::UNANCHORED, &match, 1)) {
    s.TextEmptyReason = "comments-mismatch";
    return;
  }
  std::string_view kept(match.data(), match.size());
  if (!kept.starts_with("/*")) s.Text = "/* ";
  s.Text += kept;
  if (!kept.ends_with("*/")) s.Text += " */";
}

}  // namespace

TakenSample tryGetSample(QuerySampleCh& queue, const QuerySampleSettings& settings) {
  bool closed = false;
  // try_recv does not wait; `closed` tells an empty queue from a closed one.
  std::optional<QuerySampleRef> taken = queue.try_recv(&closed);
  // more is false, which ends takeBundle's loop.
  if (!taken) return {nullptr, !closed, false};
  apiclient::QuerySample& s = **taken;
  if (settings.SamplingBlocked() || !settings.pattern_filter.CanSample(s.Text)) {
    // A dropped sample still sets more, so takeBundle goes on draining.
    return {nullptr, true, true};
  }
  // The whitelist is looked up by the sample's query id, not by its text.
  if (settings.TextBlocked() && !settings.whitelist->Get(s.Query)) {
    s.Text.clear();
    s.TextEmptyReason = "text-disabled";
  } else if (s.Text.empty() || s.Text == "/**/") {
    s.Text.clear();
    // A reason set earlier is kept.
    if (s.TextEmptyReason.empty()) s.TextEmptyReason = "text-empty";
  } else if (!settings.comment_restriction) {
    // An untouched text keeps its Truncated flag.
    return {std::move(*taken), true, true};
  } else {
    RestrictToComments(s, settings.comment_expression.get());
  }
  s.Truncated = false;
  return {std::move(*taken), true, true};
}

bool takeBundle(QuerySampleCh& queue, const QuerySampleSettings& settings,
                std::vector<apiclient::QuerySample>& bundle) {
  bundle.clear();
  for (;;) {
    TakenSample taken = tryGetSample(queue, settings);
    // A closed queue yields no sample, so `bundle` still holds what this call took before;
    // SendQuerySamplesToAPI sends it in its last cycle.
    if (!taken.open) return false;
    if (taken.sample) bundle.push_back(std::move(*taken.sample));
    if (!taken.more) return true;
  }
}

void preProcessSecGwSamples(std::vector<apiclient::QuerySample>& bundle,
                            const sgclient::QueriesService& gateway) {
  std::vector<sgclient::QuerySample> moved;
  // origin[n] is the bundle index of moved[n], so the reply's identifiers can be matched back.
  std::vector<std::size_t> origin;  // the bundle position of each moved sample
  for (std::size_t i = 0; i < bundle.size(); ++i) {
    apiclient::QuerySample& s = bundle[i];
    sgclient::QuerySample g;
    bool any = false;
    if (!s.Text.empty()) {
      // exchange leaves the sample's text empty.
      g.Text = std::exchange(s.Text, {});
      any = true;
    }
    // A plan is moved only when its value holds a non-empty string.
    if (const std::string* plan = s.Plan ? s.Plan->As<std::string>() : nullptr;
        plan != nullptr && !plan->empty()) {
      g.Plan.json = *plan;
      s.Plan.reset();
      any = true;
    }
    if (s.ExplainError && !s.ExplainError->Message.empty()) {
      g.PlanErrMsg = std::move(s.ExplainError->Message);
      s.ExplainError.reset();
      any = true;
    }
    if (any) {
      moved.push_back(std::move(g));
      origin.push_back(i);
    }
  }
  if (moved.empty()) return;
  sgclient::ValueReply<sgclient::SaveSamplesResponse> reply = gateway.SaveSamples(moved);
  const std::vector<std::string>& ids = reply.value.SampleIds;
  // A reply whose identifier count differs from the number sent is treated as a failure; the
  // bundle is left without what was moved.
  if (!reply.error.ok() || ids.size() != moved.size()) {
    log::Warnf("SG SaveSamples failed [{}/{}]: {}", moved.size(), ids.size(),
               reply.error.ok() ? std::string("<nil>") : reply.error.error().message());
    return;
  }
  // Identifiers are matched by position: if samples 0 and 2 were moved, ids[0] goes to bundle[0]
  // and ids[1] to bundle[2].
  for (std::size_t n = 0; n < ids.size(); ++n) bundle[origin[n]].Text = "PDSG:" + ids[n];
}

void SendQuerySamplesToAPI(QuerySampleCh& queue, Chan<polytick::Time>& ticks, checkin::State& state,
                           const apiclient::QueriesService& api,
                           const QuerySampleSettings& settings) {
  uint64_t bundles = 0;
  uint64_t sum = 0;
  int tick_count = 0;
  std::vector<apiclient::QuerySample> bundle;
  for (bool last = false; !last;) {
    // recv blocks until the next tick; when the tick channel is closed this cycle still drains and
    // sends, then the loop ends.
    if (!ticks.recv()) last = true;
    if (!takeBundle(queue, settings, bundle)) {
      log::Println("Samples channel closed, exiting SendQuerySamplesToAPI");
      last = true;
    }
    if (!bundle.empty()) {
      if (settings.gateway) preProcessSecGwSamples(bundle, *settings.gateway);
      apiclient::Reply reply = api.PostSamples(bundle);
      if (!reply.error.ok()) {
        state.Error(reply.error.error().message());
        log::Warnf("error sending {} samples to API: {}", bundle.size(),
                   reply.error.error().message());
      } else {
        state.Ok();
        sum += bundle.size();
        ++bundles;
      }
    }
    // tick_count counts loop cycles, so the report comes every 60 cycles, and once more in the
    // last one.
    if (++tick_count == kTicksPerReport || last) {
      if (sum != 0) {
        log::Printf("sent {} query samples ({} bundles) to API", sum, bundles);
        bundles = 0;
      }
      sum = 0;
      tick_count = 0;
    }
  }
}

}  // namespace pd::metricagent
