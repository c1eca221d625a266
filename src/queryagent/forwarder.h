// The query sample forwarder: once per tick of the shared ticker it drains `querySamplesToSend`,
// filters the samples and reduces their texts as the settings say (sampling switches, the pattern
// filter, the text whitelist, the comment restriction, the security gateway) and sends what is
// left to the API as one bundle.
//
// One forwarder task; the settings are read-only for it except the thread-safe parts.
#pragma once

#include <optional>
#include <vector>

#include "base/chan.h"
#include "framework/samplesettings.h"
#include "net/apiclient.h"
#include "net/sgclient.h"
#include "queryagent/intake.h"
#include "sched/checkin.h"
#include "sched/polytick.h"

namespace pd::metricagent {

// What tryGetSample gives: the sample (none when nothing was available or the sample was dropped),
// whether the queue is still open, and whether to try another.
struct TakenSample {
  QuerySampleRef sample;
  bool open = true;
  bool more = false;
};

// Takes one sample without waiting and prepares it for the API: dropped while sampling is blocked
// or when the pattern filter refuses its text; text emptied with the reason "text-disabled" while
// text is blocked and its query id is not whitelisted, with "text-empty" (unless it has a reason)
// when it is empty or "/**/"; with a comment restriction the text becomes its comments ("/* ...
// */"), or only the leftmost match of the comment expression in them, wrapped in "/* " and " */"
// where it lacks them ("comments-empty", "comments-mismatch" when there is nothing to keep).
// `Truncated` is cleared whenever the text was touched.
TakenSample tryGetSample(QuerySampleCh& queue, const QuerySampleSettings& settings);

// Takes every sample available now through tryGetSample into `bundle`, which is cleared first and
// keeps its capacity (the forwarder reuses one bundle, so a tick allocates no list of 256 samples).
// False when the queue is closed.
bool takeBundle(QuerySampleCh& queue, const QuerySampleSettings& settings,
                std::vector<apiclient::QuerySample>& bundle);

// Moves texts, plans (when text) and explain error messages of the bundle to the gateway; on
// success each sample that gave something carries the text "PDSG:<identifier>". A failed save, or
// an answer without exactly one identifier per sample sent, logs "SG SaveSamples failed [sent/ids]:
// <error>" and leaves the bundle without what was moved.
void preProcessSecGwSamples(std::vector<apiclient::QuerySample>& bundle,
                            const sgclient::QueriesService& gateway);

// Runs until `ticks` or `queue` is closed (that cycle still sends what it took). At each tick all
// queued samples go through tryGetSample, the gateway (when the settings have one) and then to
// the API as one list; the check-in `state` gets Ok after a sent bundle and Error with the warning
// "error sending <n> samples to API: <error>" when the send fails (the bundle is lost). Every 60
// ticks, and in the last cycle, "sent <n> query samples (<m> bundles) to API" when any were sent.
void SendQuerySamplesToAPI(QuerySampleCh& queue, Chan<polytick::Time>& ticks, checkin::State& state,
                           const apiclient::QueriesService& api,
                           const QuerySampleSettings& settings);

}  // namespace pd::metricagent
