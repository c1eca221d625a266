/*
 * Turns a Redis INFO reply into a telemetry sample and raises restart and stall events. InfoParser
 * keeps one slot per metric name across parses, stamped with a parse counter. Each Parse therefore
 * emits only the whitelisted fields and cmdstat_ entries seen in that reply, and it drops commands
 * that have vanished. StatusSampler fetches INFO all, detects restarts from falling uptime, feeds
 * commands-per-second throughput to the fault detector and sends the sample. getStatus runs it on
 * every tick unless info_freq is zero.
 */
#include "redisagent/status.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "log/log.h"
#include "resp/reply.h"
#include "telemetry/uuid.h"

namespace pd::redisagent {

namespace {

using telemetry::Specimen;

constexpr std::string_view kPrefix = "redis.status.";
constexpr std::string_view kCommandStatPrefix = "cmdstat_";

struct WhitelistEntry {
  std::string_view name;
  // The telemetry kind the metric is sent with.
  uint8_t kind;
};

// The INFO fields sent as metrics, with their kinds.
constexpr WhitelistEntry kWhitelist[] = {
    {"uptime_in_seconds", telemetry::kCounter},
    {"aof_delayed_fsync", telemetry::kCounter},
    {"total_connections_received", telemetry::kCounter},
    {"total_commands_processed", telemetry::kCounter},
    {"rejected_connections", telemetry::kCounter},
    {"expired_keys", telemetry::kCounter},
    {"evicted_keys", telemetry::kCounter},
    {"keyspace_hits", telemetry::kCounter},
    {"keyspace_misses", telemetry::kCounter},
    {"used_cpu_sys", telemetry::kCounter},
    {"used_cpu_user", telemetry::kCounter},
    {"used_cpu_sys_children", telemetry::kCounter},
    {"used_cpu_user_children", telemetry::kCounter},
    {"connected_clients", telemetry::kGauge},
    {"client_longest_output_list", telemetry::kGauge},
    {"client_biggest_input_buf", telemetry::kGauge},
    {"blocked_clients", telemetry::kGauge},
    {"used_memory", telemetry::kGauge},
    {"used_memory_rss", telemetry::kGauge},
    {"used_memory_peak", telemetry::kGauge},
    {"used_memory_lua", telemetry::kGauge},
    {"mem_fragmentation_ratio", telemetry::kGauge},
    {"loading", telemetry::kGauge},
    {"rdb_changes_since_last_save", telemetry::kGauge},
    {"rdb_bgsave_in_progress", telemetry::kGauge},
    {"rdb_last_save_time", telemetry::kGauge},
    {"aof_enabled", telemetry::kGauge},
    {"aof_rewrite_in_progress", telemetry::kGauge},
    {"aof_rewrite_scheduled", telemetry::kGauge},
    {"aof_pending_rewrite", telemetry::kGauge},
    {"aof_pending_bio_fsync", telemetry::kGauge},
    {"loading_start_time", telemetry::kGauge},
    {"loading_loaded_perc", telemetry::kGauge},
    {"instantaneous_ops_per_sec", telemetry::kGauge},
    {"pubsub_channels", telemetry::kGauge},
    {"pubsub_patterns", telemetry::kGauge},
    {"latest_fork_usec", telemetry::kGauge},
    {"connected_slaves", telemetry::kGauge},
    {"repl_backlog_active", telemetry::kGauge},
    {"cluster_enabled", telemetry::kGauge},
};

// The whitelist grouped by first letter: most INFO lines are not whitelisted, and this turns
// them away after a few length comparisons, without hashing the name.
class WhitelistIndex {
 public:
  WhitelistIndex() {
    for (const WhitelistEntry& e : kWhitelist) {
      // The buckets hold pointers into kWhitelist, so a found entry converts back to its index by
      // pointer subtraction.
      by_first_[static_cast<unsigned char>(e.name.front())].push_back(&e);
    }
  }
  const WhitelistEntry* Find(std::string_view name) const {
    if (name.empty()) return nullptr;
    for (const WhitelistEntry* e : by_first_[static_cast<unsigned char>(name.front())]) {
      if (e->name == name) return e;
    }
    return nullptr;
  }

 private:
  // There is one bucket per possible first byte; the unsigned char cast keeps bytes above 127 in
  // range.
  std::array<std::vector<const WhitelistEntry*>, 256> by_first_;
};

const WhitelistIndex& Whitelist() {
  static const WhitelistIndex index;
  return index;
}

// A metric added to a sample after its INFO lines.
void Put(InfoMetrics& m, std::string name, double value, uint8_t kind) {
  auto [it, added] = m.points.try_emplace(std::move(name));
  Specimen& s = it->second;
  if (added) s.Name = it->first;
  s.Value = value;
  s.Type = kind;
}

std::string MetricName(std::string_view field) {
  std::string name(kPrefix);
  name += field;
  return name;
}

// A decimal integer with an optional sign and nothing else, or nothing.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  // std::from_chars rejects a leading '+', so it is removed first; "+42" then reads as 42.
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole string must be consumed, so "12abc" and "" both give nothing, and a value beyond
  // int64 also fails.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// A float as the agent reads numbers everywhere (text::ParseFloat), with a fast path for the plain
// decimal forms that make up nearly all INFO values.
Result<double> ParseNumber(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Only a full, non-empty match takes the fast path; anything else, such as a trailing space,
  // goes to text::ParseFloat.
  if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return v;
  return text::ParseFloat(s);
}

// Reads `literal` at `pos` the way a scan format does: a short input is an early end, any other
// difference a mismatch.
Status ScanLiteral(std::string_view s, size_t& pos, std::string_view literal) {
  std::string_view rest = s.substr(pos);
  if (rest.starts_with(literal)) {
    pos += literal.size();
    return {};
  }
  // For example, with the literal "calls=", the rest "cal" is an early end and the rest "cost=" is
  // a mismatch.
  if (literal.starts_with(rest)) return Error("unexpected EOF", ErrorKind::kEOF);
  return Error("input does not match format", ErrorKind::kSyntax);
}

// A decimal integer with an optional sign at `pos`.
Result<int64_t> ScanInteger(std::string_view s, size_t& pos) {
  const size_t start = pos;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) pos++;
  const size_t digits = pos;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') pos++;
  // No digits after the optional sign is EOF at the end of input and a syntax error otherwise:
  // "calls=" gives EOF, while "calls=x" gives a syntax error.
  if (pos == digits) {
    if (pos == s.size()) return Error("unexpected EOF", ErrorKind::kEOF);
    return Error("expected integer", ErrorKind::kSyntax);
  }
  std::optional<int64_t> v = ParseDecimal(s.substr(start, pos - start));
  if (!v) {
    return Error("integer overflow on token " + std::string(s.substr(start, pos - start)),
                 ErrorKind::kRange);
  }
  return *v;
}

struct CallsUsec {
  int64_t calls = 0;
  int64_t usec = 0;
};

// "calls=<n>,usec=<n>" at the start of a command statistics value; the rest is ignored.
Result<CallsUsec> ScanCallsUsec(std::string_view value) {
  size_t pos = 0;
  // For example, "calls=12,usec=345,usec_per_call=28.75" yields 12 and 345, and scanning stops
  // after 345.
  if (Status s = ScanLiteral(value, pos, "calls="); !s) return s.error();
  Result<int64_t> calls = ScanInteger(value, pos);
  if (!calls) return calls.error();
  if (Status s = ScanLiteral(value, pos, ",usec="); !s) return s.error();
  Result<int64_t> usec = ScanInteger(value, pos);
  if (!usec) return usec.error();
  return CallsUsec{*calls, *usec};
}

}  // namespace

InfoParser::InfoParser() {
  for (const WhitelistEntry& e : kWhitelist) {
    // rdb_last_save_time is sent as the age of the save, under a name of its own.
    const bool save_time = e.name == "rdb_last_save_time";
    // Slots are made in kWhitelist order, so whitelist_[i] belongs to kWhitelist[i]. slots_ is an
    // ordered map whose nodes stay put, so these pointers survive later inserts and erases of
    // command slots.
    Slot& slot = slots_[MetricName(save_time ? "rdb_secs_since_last_save" : e.name)];
    whitelist_.push_back(&slot);
    if (save_time) secs_since_save_ = &slot;
  }
}

InfoMetrics InfoParser::Parse(std::string_view info, ts::Ts now) {
  // Bumping the counter marks every slot stale at once; only slots that Set stamps during this
  // parse reach the sample.
  parse_++;
  uptime_ = 0;
  commands_seen_ = 0;
  size_t pos = 0;
  while (true) {
    const size_t end = info.find("\r\n", pos);
    // The piece after the last CRLF is parsed too; a reply ending in CRLF yields one empty line,
    // which ParseLine skips.
    ParseLine(info.substr(pos, end == std::string_view::npos ? end : end - pos), now);
    if (end == std::string_view::npos) break;
    pos = end + 2;
  }
  // New commands raise both counts, so a shortfall means some known command was absent and the
  // erase pass is needed.
  if (commands_seen_ < commands_.size()) ForgetUnseenCommands();
  InfoMetrics m;
  m.uptime = uptime_;
  for (const auto& [name, slot] : slots_) {
    // Slots for fields missing from this reply or unparseable in it are left out of the sample but
    // kept for later parses.
    if (slot.seen != parse_) continue;
    // In name order: each point goes in at the end of the tree, without a search.
    m.points.emplace_hint(m.points.end(), std::piecewise_construct, std::forward_as_tuple(name),
                          std::forward_as_tuple(Specimen{name, slot.value, slot.kind}));
  }
  return m;
}

// An unknown field, or one absent from the latest reply, reads 0 here, never an older value.
double InfoParser::LastValue(std::string_view field) const {
  const WhitelistEntry* entry = Whitelist().Find(field);
  if (entry == nullptr) return 0;
  const Slot& slot = *whitelist_[static_cast<size_t>(entry - kWhitelist)];
  return slot.seen == parse_ ? slot.value : 0;
}

void InfoParser::Set(Slot& slot, double value, uint8_t kind) {
  slot.value = value;
  slot.kind = kind;
  slot.seen = parse_;
}

void InfoParser::ParseLine(std::string_view line, ts::Ts now) {
  if (line.empty() || line.front() == '#') return;
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = line.substr(colon + 1);
  if (const WhitelistEntry* entry = Whitelist().Find(name)) {
    Slot& slot = *whitelist_[static_cast<size_t>(entry - kWhitelist)];
    // Uptime is also kept as an integer for restart detection; an unparseable value becomes 0 and
    // is still sent.
    if (name == "uptime_in_seconds") {
      uptime_ = ParseDecimal(value).value_or(0);
      Set(slot, static_cast<double>(uptime_), entry->kind);
    } else if (&slot == secs_since_save_) {
      // For example, now 5000 and saved 4900 give 100; an unparseable save time counts as 0.
      const int64_t saved = ParseDecimal(value).value_or(0);
      // In floating point: a server's value far from now must not overflow the subtraction.
      Set(slot, static_cast<double>(now) - static_cast<double>(saved), telemetry::kGauge);
    } else if (Result<double> v = ParseNumber(value); v) {
      Set(slot, *v, entry->kind);
    } else {
      // The slot keeps its old stamp, so the field is left out of the sample rather than sent
      // stale.
      log::Debugf("variable {} parsing {}: {}", name, text::Quote(value), v.error());
    }
  } else if (name.starts_with(kCommandStatPrefix)) {
    ParseCommandStat(name, value);
  }
}

void InfoParser::ParseCommandStat(std::string_view name, std::string_view value) {
  Result<CallsUsec> stat = ScanCallsUsec(value);
  // A malformed entry is only logged; its command's slots keep an old stamp and may be forgotten
  // at the end of Parse.
  if (!stat) {
    log::Debugf("variable {} {}", name, stat.error());
    return;
  }
  // Redis 7 names subcommands "cmdstat_config|get": the name is kept as the server gives it.
  const std::string_view command = name.substr(kCommandStatPrefix.size());
  auto it = commands_.find(command);
  if (it == commands_.end()) {
    const std::string metric = MetricName("com_") + std::string(command);
    // For example, "cmdstat_get" gets redis.status.com_get.tput and redis.status.com_get.time_us.
    // Their iterators are kept so later parses reuse them.
    const CommandSlots made{slots_.try_emplace(metric + ".tput").first,
                            slots_.try_emplace(metric + ".time_us").first};
    it = commands_.emplace(std::string(command), made).first;
  }
  if (it->second.tput->second.seen != parse_) commands_seen_++;
  Set(it->second.tput->second, static_cast<double>(stat->calls), telemetry::kCounter);
  Set(it->second.time_us->second, static_cast<double>(stat->usec), telemetry::kCounter);
}

void InfoParser::ForgetUnseenCommands() {
  // A command is forgotten when its tput slot was not stamped in this parse, and both of its slots
  // leave slots_.
  std::erase_if(commands_, [this](const auto& entry) {
    const CommandSlots& c = entry.second;
    if (c.tput->second.seen == parse_) return false;
    slots_.erase(c.tput);
    slots_.erase(c.time_us);
    return true;
  });
}

InfoMetrics ParseInfo(std::string_view info, ts::Ts now) {
  InfoParser parser;
  return parser.Parse(info, now);
}

StatusSampler::StatusSampler(Chan<telemetry::Sample>& samples, Chan<apiclient::Event>& events,
                             Chan<apiclient::Event>& faults, checkin::State& state,
                             StatusOptions opts)
    : samples_(samples),
      events_(events),
      faults_(faults),
      state_(state),
      opts_(std::move(opts)),
      detector_(opts_.detectors) {}

void StatusSampler::Cycle(redis::Conn& conn, Tick tick) {
  // A plain INFO leaves out the commandstats section; "all" brings it in.
  Result<std::string> info = redis::String(conn.Do("INFO", "all"));
  // No sample goes out; the uptime and throughput baselines stay as they were.
  if (!info) {
    state_.Error("");
    log::Printf("Error retrieving Redis INFO row: {}", info.error());
    return;
  }
  Record(*info, tick);
}

void StatusSampler::Record(std::string_view info, Tick tick) {
  // The sample carries the tick's time, while the save age is measured against opts_.now().
  const ts::Ts timestamp = ts::FromTime(tick);
  InfoMetrics metrics = parser_.Parse(info, ts::FromTime(opts_.now()));
  bool delivered = true;
  // For example, an uptime that drops from 86400 to 12 is taken as a restart.
  if (metrics.uptime < previous_uptime_) {
    delivered = SendRestartEvent(metrics.uptime, timestamp);
  }
  const double throughput = Throughput(timestamp);
  // A failed delivery of the restart event or of any fault reports not-ok through CondOk, yet the
  // sample is still sent.
  if (!DetectFaults(throughput, metrics, timestamp)) delivered = false;
  samples_.send(telemetry::Sample{opts_.host, timestamp, std::move(metrics.points)});
  state_.CondOk(delivered);
  previous_uptime_ = metrics.uptime;
}

bool StatusSampler::SendRestartEvent(int64_t uptime, ts::Ts ts) {
  apiclient::Event event;
  event.Start = ts;
  event.UUID = uuid::Rand();
  event.Host = opts_.host;
  event.Type = "Database Server Restart";
  event.Metric = MetricName("uptime_in_seconds");
  event.Level = "warn";
  event.Message = fmt::format("uptime {} -> {}", previous_uptime_, uptime);
  if (events_.try_send(std::move(event))) return true;
  log::Printf("unable to send event to events channel");
  return false;
}

// This is commands per ts unit between cycles: totals 1000 then 1600 over 60 units give 10. The
// first cycle, a time that does not advance or a falling total gives 0, and the new values become
// the baseline.
double StatusSampler::Throughput(ts::Ts ts) {
  const double total = parser_.LastValue("total_commands_processed");
  double throughput = 0;
  if (previous_timestamp_ != 0 && ts > previous_timestamp_ && total >= previous_total_) {
    throughput = (total - previous_total_) / static_cast<double>(ts - previous_timestamp_);
  }
  previous_total_ = total;
  previous_timestamp_ = ts;
  return throughput;
}

bool StatusSampler::DetectFaults(double throughput, InfoMetrics& metrics, ts::Ts ts) {
  const auto fill = [this](apiclient::Event& event) { FillStallEvent(event); };
  bool delivered = true;
  const double rate = parser_.LastValue("instantaneous_ops_per_sec");
  // While a fault is in progress, its unrecorded faults go to the faults channel; ended faults go
  // to events below, both within fault_forward_budget.
  if (detector_.AddObservation(throughput, rate, ts)) {
    log::Printf("fault in progress");
    delivered = detector_.ForwardFaults(detector_.TakeUnrecordedFaults(), faults_, "tracker", fill,
                                        opts_.fault_forward_budget);
  }
  const std::vector<afd::EventRef> ended = detector_.TakeEndedFaults();
  if (!detector_.ForwardFaults(ended, events_, "API", fill, opts_.fault_forward_budget)) {
    delivered = false;
  }
  // The number of faults that ended this cycle goes into the sample as
  // redis.status.palimond_faults.
  if (!ended.empty()) {
    Put(metrics, MetricName("palimond_faults"), static_cast<double>(ended.size()),
        telemetry::kCount);
  }
  return delivered;
}

void StatusSampler::FillStallEvent(apiclient::Event& event) const {
  event.Host = opts_.host;
  event.Type = "Redis Server Stall";
  event.Metric = MetricName("total_commands_processed");
  event.Level = "warn";
  event.Message = fmt::format("Redis Server Stall - Duration {:.6f}, Severity {:.6f}",
                              event.Duration, event.Score);
}

void getStatus(Chan<telemetry::Sample>& samplesToSend, Chan<apiclient::Event>& eventsToSend,
               Chan<apiclient::Event>& faultsToSend, Chan<Tick>& ticks, redis::Pool& pool,
               checkin::State& state, const StatusOptions& opts) {
  // Zero disables the sampler, and this task never reads the ticks.
  if (opts.info_freq == 0) {
    log::Printf("show status sampling is disabled");
    return;
  }
  StatusSampler sampler(samplesToSend, eventsToSend, faultsToSend, state, opts);
  // The cycle always gives true, so the loop runs until ticks closes, even through INFO errors.
  SampleEachTick(ticks, pool, [&sampler](redis::Conn& conn, Tick tick) {
    sampler.Cycle(conn, tick);
    return true;
  });
}

}  // namespace pd::redisagent
