// The agent's telemetry about itself, sent on the same samples queue as its Redis metrics: its
// traffic to the API (requests and request body bytes, in total and per first path segment) and
// the ticks its periodic tasks lost because they were still busy. Each report runs as a task of
// its own and waits while the samples queue is full, so the queue must stay open until both have
// ended (the agent closes it after the ticker's finish signal).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "sched/checkin.h"
#include "sched/polytick.h"
#include "telemetry/telemetry.h"

namespace pd::sys {

// The API client's counters summed over the process: requests made, request body bytes sent, and
// those bytes by first path segment ("hosts", "events", "_" for none).
struct ApiTraffic {
  uint64_t Requests = 0;
  uint64_t Bytes = 0;
  std::map<std::string, uint64_t> BytesPerSegment;
};

// "agents." + the scrubbed agent name + ".": agents.pd_redis_metrics.
std::string MetricPrefix(const std::string& agent_name);

// One sample per tick until `ticks` is closed: the running totals of `traffic()`, the growth of
// each total since the previous tick (only when it grew) and the bytes per segment; then `Ok` on
// the check-in. Ends early when the samples queue is closed.
void GetApiTraffic(Chan<telemetry::Sample>& samples, uint64_t host, const std::string& agent_name,
                   Chan<polytick::Time>& ticks, checkin::State& state,
                   const std::function<ApiTraffic()>& traffic);

struct MissedTicksOptions {
  std::chrono::nanoseconds period = std::chrono::seconds(1);  // between two samples
};

// One sample per period: the sum of the tickers' dropped ticks, and each subscriber's dropped
// count whenever its ticker's total changed. A pass follows each tick of a ticker that has a
// heartbeat (the counts change only then), and a timer of its own stands in when no such tick
// came within a period and a tenth. Ends, without a last sample, once every ticker is stopped, or
// when the samples queue is closed.
void GetMissedMultiticks(Chan<telemetry::Sample>& samples, uint64_t host,
                         const std::string& agent_name,
                         const std::vector<std::shared_ptr<polytick::Ticker>>& tickers,
                         MissedTicksOptions opts = {});

}  // namespace pd::sys
