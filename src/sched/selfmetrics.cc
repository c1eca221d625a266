/*
 * Builds the agent's telemetry about itself and sends it on the samples queue. GetApiTraffic reads
 * one snapshot per tick and remembers the previous totals, so PutGrowth can report how much they
 * grew. GetMissedMultiticks wakes through WaitForPass on a heartbeat, a stop or its own timer. It
 * keeps a Watched entry per ticker to tell when that ticker's dropped count changed and when it
 * stopped.
 */
#include "sched/selfmetrics.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "telemetry/ts.h"

namespace pd::sys {
namespace {

using std::chrono::steady_clock;
using telemetry::Sample;

// A later point under the same name replaces the earlier one.
void Put(Sample& sample, const std::string& name, uint64_t value, uint8_t type) {
  sample.Points[name] = {name, static_cast<double>(value), type};
}

// Puts the growth of `total` since `*previous` under `name` when it grew, and remembers it.
void PutGrowth(Sample& sample, const std::string& name, uint64_t total, uint64_t* previous) {
  // Example: remembered 100 and total 130 puts 30 and remembers 130. A total of 130 or less puts
  // nothing and keeps the remembered value.
  if (total <= *previous) return;
  Put(sample, name, total - *previous, telemetry::kCount);
  *previous = total;
}

// last_total starts at 0, so a ticker's per-subscriber counts are first sent on a pass where it
// has drops; stopped makes each ticker's stop count once.
struct Watched {
  std::shared_ptr<polytick::Ticker> ticker;
  int64_t last_total = 0;
  bool stopped = false;
};

// Waits until `deadline` or a tick of a ticker with a heartbeat; false as soon as every ticker is
// stopped.
bool WaitForPass(steady_clock::time_point deadline, const std::vector<Watched>& watched) {
  for (;;) {
    // Built afresh each round, so a ticker stopped since the last round is no longer waited on.
    Select select;
    bool running = false;
    for (const Watched& w : watched) {
      if (w.ticker->StopCh().closed()) continue;
      select.On(w.ticker->StopCh());
      running = true;
    }
    if (!running) return false;
    std::vector<std::optional<polytick::Time>> beats(watched.size());
    for (size_t i = 0; i < watched.size(); i++) {
      if (Chan<polytick::Time>* beat = watched[i].ticker->Heartbeat())
        select.Recv(*beat, &beats[i]);
    }
    const int fired = select.Until(deadline).Wait();
    // A wake-up from a StopCh alone loops again, so false comes only once every ticker is stopped.
    if (fired == Select::kTimedOut) return true;
    for (const auto& beat : beats) {
      if (beat) return true;
    }
  }
}

void PutSubscriberDrops(Sample& sample, const std::string& prefix,
                        const std::map<std::string, int64_t>& details) {
  for (const auto& [name, dropped] : details) {
    // The ticker's own total is left out because the caller reports the sum separately; names that
    // scrub to nothing are left out too.
    if (dropped == 0 || name == "ticker") continue;
    std::string scrubbed = telemetry::ScrubMetricNameComponent(name);
    if (scrubbed.empty()) continue;
    std::string metric = prefix + scrubbed + ".dropped_ticks";
    sample.Points[metric] = {metric, static_cast<double>(dropped), telemetry::kGauge};
  }
}

}  // namespace

std::string MetricPrefix(const std::string& agent_name) {
  return "agents." + telemetry::ScrubMetricNameComponent(agent_name) + ".";
}

void GetApiTraffic(Chan<Sample>& samples, uint64_t host, const std::string& agent_name,
                   Chan<polytick::Time>& ticks, checkin::State& state,
                   const std::function<ApiTraffic()>& traffic) {
  const std::string api = MetricPrefix(agent_name) + "api.";
  // Starting at zero makes the first tick report the whole totals as growth.
  uint64_t previous_requests = 0;
  uint64_t previous_bytes = 0;
  while (std::optional<polytick::Time> tick = ticks.recv()) {
    ApiTraffic now = traffic();
    // Stamped with the tick's time, not the moment the counters were read.
    Sample sample{host, ts::FromTime(*tick), {}};
    Put(sample, api + "total.req_count", now.Requests, telemetry::kCounter);
    Put(sample, api + "total.bytes_sent", now.Bytes, telemetry::kCounter);
    PutGrowth(sample, "agents.all.api.total.bytes_sent", now.Bytes, &previous_bytes);
    PutGrowth(sample, "agents.all.api.total.req_count", now.Requests, &previous_requests);
    for (const auto& [segment, bytes] : now.BytesPerSegment) {
      Put(sample, api + telemetry::ScrubMetricNameComponent(segment) + ".bytes_sent", bytes,
          telemetry::kCounter);
    }
    if (!samples.send(std::move(sample))) return;
    state.Ok();
  }
}

void GetMissedMultiticks(Chan<Sample>& samples, uint64_t host, const std::string& agent_name,
                         const std::vector<std::shared_ptr<polytick::Ticker>>& tickers,
                         MissedTicksOptions opts) {
  const std::string prefix = MetricPrefix(agent_name);
  const std::string total_name = prefix + "dropped_ticks";
  std::vector<Watched> watched;
  for (const auto& ticker : tickers) watched.push_back({ticker});
  // With no tickers the loop never starts and nothing is sent.
  size_t running = watched.size();
  const bool beating = std::any_of(watched.begin(), watched.end(), [](const Watched& w) {
    return w.ticker->Heartbeat() != nullptr;
  });
  // With a heartbeat the timer only stands in for a late tick, so it waits a little longer.
  const auto interval = beating ? opts.period + opts.period / 10 : opts.period;
  steady_clock::time_point next = steady_clock::now() + interval;
  while (running > 0 && WaitForPass(next, watched)) {
    const steady_clock::time_point now = steady_clock::now();
    // With a heartbeat the timer restarts after every pass. Without one the passes keep a fixed
    // schedule: with a 1 s period, at 1 s, 2 s and 3 s after the start.
    next = beating ? now + interval : next + interval;
    // After a long wait on a full queue, go on a period from now instead of catching up.
    if (next < now) next = now + interval;
    Sample sample{host, ts::Now(), {}};
    int64_t sum = 0;
    for (Watched& w : watched) {
      int64_t total = w.ticker->Dropped();
      if (!w.stopped && w.ticker->Stopped()) {
        w.stopped = true;
        // The pass that first sees the last ticker stopped returns before sending its sample.
        if (--running == 0) return;
      }
      if (total != w.last_total) {
        w.last_total = total;
        // Per-subscriber counts are fetched only when this ticker's total changed since the last
        // pass.
        PutSubscriberDrops(sample, prefix, w.ticker->DroppedDetails());
      }
      sum += total;
    }
    sample.Points[total_name] = {total_name, static_cast<double>(sum), telemetry::kCount};
    if (!samples.send(std::move(sample))) return;
  }
}

}  // namespace pd::sys
