// The aggregator sender: the one task through which all telemetry leaves the agent. It reads
// samples from the process-wide queue, picks the first usable aggregator address from the
// configured list, and sends every sample there, as binary messages (Unix stream socket or UDP)
// or as text lines (UDP only), until the queue is closed. Counters go to the log every 10 minutes.
//
// The task is a plain function (`RunSender`) that the caller starts on a thread of its own, under
// the robust runner; its health goes to a check-in handle the caller supplies. Senders and the
// pacer belong to that one task and are not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "telemetry/aggregator_client.h"
#include "telemetry/telemetry.h"

namespace pd::aggregator {

// The part of a task check-in handle the sender uses: it opens one when it starts and ends it on
// every way out; write errors are counted and logged, not reported per cycle.
class CheckinState {
 public:
  virtual ~CheckinState() = default;
  // Called once on every way out of the task, also while an exception unwinds it (the handle
  // tells the two apart with std::uncaught_exceptions).
  virtual void Exit() = 0;
};

// Opens a check-in under a task name.
using StartCheckin = std::function<std::shared_ptr<CheckinState>(const std::string& name)>;
inline constexpr std::string_view kCheckinName = "aggregator.SendToAggregator";

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// What every sender shares.
struct SenderOptions {
  // The agent's name, for the sender's own metric; empty: the metric is not added.
  std::string agent_name;
  std::chrono::milliseconds report_period{std::chrono::seconds(600)};
  // The wall clock the packet sender paces by.
  WallClock wall_clock = [] { return std::chrono::system_clock::now(); };
};

struct WalkOptions {
  std::vector<std::string> uris;  // tried in order
  bool binary = true;             // binary messages, or text lines
  std::chrono::milliseconds retry_delay{300};
  // Counted from the start of the whole walk: once it is used up, each address gets one try.
  std::chrono::milliseconds budget{4000};
};

// "agents.<scrubbed name>.metrics_sent.count".
std::string SenderMetricName(std::string_view agent_name);

// Puts the sender's own count (the number of points before it) into a sample that has points.
void AddSenderMetric(telemetry::Sample& sample, const std::string& metric_name);

// Counters of one sender between two reports.
struct Counters {
  uint64_t metrics = 0;
  uint64_t bytes = 0;
  uint64_t writes = 0;
  uint64_t write_errors = 0;
  std::optional<pd::Error> last_err;

  // "<prefix>(<addr>)[ (exiting)]: cntMetrics=... (last error: ...)"
  std::string ReportLine(std::string_view prefix, std::string_view addr, bool exiting) const;
};

// The text sender. Refuses (without reading a sample) a client that is not packet oriented.
// Otherwise runs until `samples` is closed and drained.
Status SendToAggregator(Client& client, const SenderOptions& opts,
                        Chan<telemetry::Sample>& samples);

// The binary sender: paced datagrams on a packet client, whole messages at once on a stream.
// Runs until `samples` is closed and drained.
void SendGobsToAggregator(Client& client, const SenderOptions& opts,
                          Chan<telemetry::Sample>& samples);

// Spreads the datagrams of the current second over its first 725 ms, so that a second's worth of
// telemetry does not leave in one burst. Samples of past seconds leave at once; samples of one
// second keep their order.
class PacketPacer {
 public:
  static constexpr std::chrono::milliseconds kStep{29};
  static constexpr std::chrono::milliseconds kWindow{725};

  using SendFn = std::function<void(telemetry::Sample&)>;
  explicit PacketPacer(SendFn send) : send_(std::move(send)) {}

  // A sample that already carries the sender's metric.
  void OnSample(telemetry::Sample sample, std::chrono::system_clock::time_point now);
  // The pacing ticker fired.
  void OnPaceTick(std::chrono::system_clock::time_point now);
  // Sends everything pending, in order.
  void Flush();

  bool HasPending() const { return !pending_.empty(); }
  double ObsPerCycle() const { return obs_per_cycle_; }

 private:
  void Step(std::chrono::nanoseconds elapsed);

  SendFn send_;
  std::deque<telemetry::Sample> pending_;  // oldest first
  uint64_t obs_sent_ = 0;                  // of pending samples, this cycle
  double obs_per_cycle_ = 100;             // smoothed observations per second
  uint64_t obs_added_ = 0;                 // to pending since the last smoothing
};

// The whole task: opens the check-in (when `start_checkin` is set), walks the addresses, runs the
// chosen sender until `samples` is closed, closes the client, puts 1 into `exited` and ends the
// check-in. No usable address: "No valid aggregator URIs" at the fatal level, which ends the
// process.
void RunSender(const WalkOptions& walk, const SenderOptions& opts, Chan<telemetry::Sample>& samples,
               Chan<int>& exited, const StartCheckin& start_checkin = nullptr);

}  // namespace pd::aggregator
