// The INFO sampler: once per tick it reads the server's INFO (all sections, so that the
// per-command statistics are there), turns a fixed whitelist of fields and every "cmdstat_" line
// into metrics named "redis.status." + field, derives the seconds since the last RDB save, notices
// a restart from a falling uptime, measures the command throughput between two samples for the
// fault detector, and sends one Sample per cycle.
//
// getStatus runs in its own task until its tick queue is closed. The parse step (ParseInfo) takes
// the reply text alone, so it can be measured and tested without a server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "afd/afd.h"
#include "base/chan.h"
#include "net/event.h"
#include "redisagent/sampleloop.h"
#include "resp/conn.h"
#include "resp/pool.h"
#include "sched/checkin.h"
#include "telemetry/telemetry.h"
#include "telemetry/ts.h"

namespace pd::redisagent {

struct StatusOptions {
  uint64_t host = 0;      // the agent's host id, stamped on samples and events
  int64_t info_freq = 1;  // option info-freq: 0 switches the sampler off, any other value on
  // The wall clock that rdb_secs_since_last_save is measured against.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  // The fault detectors; this agent has none, the forwarding below is their hook.
  std::map<std::string, std::shared_ptr<afd::Detector>> detectors;
  // How long forwarding the fault events of one cycle may wait in all.
  std::chrono::nanoseconds fault_forward_budget = std::chrono::milliseconds(500);
};

// What one INFO reply gives: the metrics and the server's uptime (0 when absent).
struct InfoMetrics {
  std::map<std::string, telemetry::Specimen> points;
  int64_t uptime = 0;
};

// Turns INFO replies into metrics, one reply after another. A server gives the same fields every
// second, so the metric names made for one reply are kept for the next: a line whose field was
// seen before costs a lookup and a number parse, and the points come out already in name order.
// Names of commands that a reply no longer shows are forgotten at once, so what is kept is what
// the last reply held: a server that invents command names cannot grow the memory for ever.
// One task uses it.
class InfoParser {
 public:
  InfoParser();
  InfoParser(const InfoParser&) = delete;
  InfoParser& operator=(const InfoParser&) = delete;

  // Parses the text of an INFO reply. `now` is the current Unix second, for the age of the last
  // RDB save. Lines that do not parse are left out (and logged at debug level); never fails.
  InfoMetrics Parse(std::string_view info, ts::Ts now);
  // The value of a whitelisted field in the last reply parsed, 0 when it was not there.
  double LastValue(std::string_view field) const;
  // How many command names are remembered (for tests of the bound).
  std::size_t RememberedCommands() const { return commands_.size(); }

 private:
  struct Slot {
    double value = 0;
    uint8_t kind = 0;
    uint64_t seen = 0;  // the parse that last set it
  };
  using Slots = std::map<std::string, Slot, std::less<>>;
  struct CommandSlots {
    Slots::iterator tput;
    Slots::iterator time_us;
  };

  void ParseLine(std::string_view line, ts::Ts now);
  void Set(Slot& slot, double value, uint8_t kind);
  void ParseCommandStat(std::string_view name, std::string_view value);
  void ForgetUnseenCommands();

  Slots slots_;                   // every metric name made so far, in the order of Points
  std::vector<Slot*> whitelist_;  // by whitelist position
  Slot* secs_since_save_ = nullptr;
  // Looked up by the command's name in the line, without making a string of it.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, CommandSlots, NameHash, std::equal_to<>> commands_;
  uint64_t parse_ = 0;             // counts the parses; a slot set in this one has seen == parse_
  std::size_t commands_seen_ = 0;  // distinct commands of this parse
  int64_t uptime_ = 0;
};

// One reply with a parser of its own.
InfoMetrics ParseInfo(std::string_view info, ts::Ts now);

// The sampler's state from one cycle to the next and the work of one cycle. One task uses it.
class StatusSampler {
 public:
  StatusSampler(Chan<telemetry::Sample>& samples, Chan<apiclient::Event>& events,
                Chan<apiclient::Event>& faults, checkin::State& state, StatusOptions opts);

  // One cycle at `tick` over `conn`: INFO, then Record, or the check-in's Error on failure.
  void Cycle(redis::Conn& conn, Tick tick);
  // The cycle's work once the reply text is in.
  void Record(std::string_view info, Tick tick);

 private:
  bool SendRestartEvent(int64_t uptime, ts::Ts ts);
  double Throughput(ts::Ts ts);
  // Adds the count of ended faults to `metrics`; false when a fault event was not handed over.
  bool DetectFaults(double throughput, InfoMetrics& metrics, ts::Ts ts);
  void FillStallEvent(apiclient::Event& event) const;

  Chan<telemetry::Sample>& samples_;
  Chan<apiclient::Event>& events_;
  Chan<apiclient::Event>& faults_;
  checkin::State& state_;
  const StatusOptions opts_;
  afd::FaultDetector detector_;
  InfoParser parser_;
  int64_t previous_uptime_ = 0;
  double previous_total_ = 0;
  ts::Ts previous_timestamp_ = 0;
};

// The INFO sampler task's loop: a cycle per tick until `ticks` is closed, each with a fresh
// connection from `pool`, given back at the start of the next cycle. Returns at once (after one
// line) when info-freq is 0.
void getStatus(Chan<telemetry::Sample>& samplesToSend, Chan<apiclient::Event>& eventsToSend,
               Chan<apiclient::Event>& faultsToSend, Chan<Tick>& ticks, redis::Pool& pool,
               checkin::State& state, const StatusOptions& opts);

}  // namespace pd::redisagent
