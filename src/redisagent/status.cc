#include "redisagent/status.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <unordered_map>
#include <utility>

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

// The INFO fields sent as metrics, with their kinds.
const std::unordered_map<std::string_view, uint8_t>& Whitelist() {
  static const auto* whitelist = [] {
    auto* w = new std::unordered_map<std::string_view, uint8_t>;
    for (std::string_view f :
         {"uptime_in_seconds", "aof_delayed_fsync", "total_connections_received",
          "total_commands_processed", "rejected_connections", "expired_keys", "evicted_keys",
          "keyspace_hits", "keyspace_misses", "used_cpu_sys", "used_cpu_user",
          "used_cpu_sys_children", "used_cpu_user_children"}) {
      w->emplace(f, telemetry::kCounter);
    }
    for (std::string_view f : {"connected_clients",
                               "client_longest_output_list",
                               "client_biggest_input_buf",
                               "blocked_clients",
                               "used_memory",
                               "used_memory_rss",
                               "used_memory_peak",
                               "used_memory_lua",
                               "mem_fragmentation_ratio",
                               "loading",
                               "rdb_changes_since_last_save",
                               "rdb_bgsave_in_progress",
                               "rdb_last_save_time",
                               "aof_enabled",
                               "aof_rewrite_in_progress",
                               "aof_rewrite_scheduled",
                               "aof_pending_rewrite",
                               "aof_pending_bio_fsync",
                               "loading_start_time",
                               "loading_loaded_perc",
                               "instantaneous_ops_per_sec",
                               "pubsub_channels",
                               "pubsub_patterns",
                               "latest_fork_usec",
                               "connected_slaves",
                               "repl_backlog_active",
                               "cluster_enabled"}) {
      w->emplace(f, telemetry::kGauge);
    }
    return w;
  }();
  return *whitelist;
}

void Put(InfoMetrics& m, std::string name, double value, uint8_t kind) {
  Specimen& s = m.points[name];
  s.Name = std::move(name);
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
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

void ParseWhitelisted(InfoMetrics& m, std::string_view name, std::string_view value, uint8_t kind,
                      ts::Ts now) {
  if (name == "uptime_in_seconds") {
    m.uptime = ParseDecimal(value).value_or(0);
    Put(m, MetricName(name), static_cast<double>(m.uptime), kind);
    return;
  }
  if (name == "rdb_last_save_time") {
    const int64_t saved = ParseDecimal(value).value_or(0);
    Put(m, MetricName("rdb_secs_since_last_save"), static_cast<double>(now - saved),
        telemetry::kGauge);
    return;
  }
  Result<double> v = text::ParseFloat(value);
  if (!v) {
    log::Debugf("variable {} parsing {}: {}", name, text::Quote(value), v.error());
    return;
  }
  Put(m, MetricName(name), *v, kind);
}

// Reads `literal` at `pos` the way a scan format does: a short input is an early end, any other
// difference a mismatch.
Status ScanLiteral(std::string_view s, size_t& pos, std::string_view literal) {
  std::string_view rest = s.substr(pos);
  if (rest.starts_with(literal)) {
    pos += literal.size();
    return {};
  }
  if (literal.starts_with(rest)) return Error("unexpected EOF", ErrorKind::kEOF);
  return Error("input does not match format", ErrorKind::kSyntax);
}

// A decimal integer with an optional sign at `pos`.
Result<int64_t> ScanInteger(std::string_view s, size_t& pos) {
  const size_t start = pos;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) pos++;
  const size_t digits = pos;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') pos++;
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
  if (Status s = ScanLiteral(value, pos, "calls="); !s) return s.error();
  Result<int64_t> calls = ScanInteger(value, pos);
  if (!calls) return calls.error();
  if (Status s = ScanLiteral(value, pos, ",usec="); !s) return s.error();
  Result<int64_t> usec = ScanInteger(value, pos);
  if (!usec) return usec.error();
  return CallsUsec{*calls, *usec};
}

void ParseCommandStat(InfoMetrics& m, std::string_view name, std::string_view value) {
  Result<CallsUsec> stat = ScanCallsUsec(value);
  if (!stat) {
    log::Debugf("variable {} {}", name, stat.error());
    return;
  }
  // Redis 7 names subcommands "cmdstat_config|get": the name is kept as the server gives it.
  std::string metric = MetricName("com_");
  metric += name.substr(kCommandStatPrefix.size());
  Put(m, metric + ".tput", static_cast<double>(stat->calls), telemetry::kCounter);
  Put(m, metric + ".time_us", static_cast<double>(stat->usec), telemetry::kCounter);
}

void ParseLine(InfoMetrics& m, std::string_view line, ts::Ts now) {
  if (line.empty() || line.front() == '#') return;
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = line.substr(colon + 1);
  const auto& whitelist = Whitelist();
  if (auto it = whitelist.find(name); it != whitelist.end()) {
    ParseWhitelisted(m, name, value, it->second, now);
  } else if (name.starts_with(kCommandStatPrefix)) {
    ParseCommandStat(m, name, value);
  }
}

double PointValue(const std::map<std::string, Specimen>& points, std::string_view field) {
  auto it = points.find(MetricName(field));
  return it == points.end() ? 0 : it->second.Value;
}

// Gives a connection back to the pool. A failure to clean it up is the pool's to handle: it
// closes such a connection instead of keeping it.
void GiveBack(std::unique_ptr<redis::Conn>& conn) {
  if (conn) (void)conn->Close().ok();
  conn.reset();
}

}  // namespace

InfoMetrics ParseInfo(std::string_view info, ts::Ts now) {
  InfoMetrics m;
  size_t pos = 0;
  while (true) {
    const size_t end = info.find("\r\n", pos);
    ParseLine(m, info.substr(pos, end == std::string_view::npos ? end : end - pos), now);
    if (end == std::string_view::npos) break;
    pos = end + 2;
  }
  return m;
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
  if (!info) {
    state_.Error("");
    log::Printf("Error retrieving Redis INFO row: {}", info.error());
    return;
  }
  Record(*info, tick);
}

void StatusSampler::Record(std::string_view info, Tick tick) {
  const ts::Ts timestamp = ts::FromTime(tick);
  InfoMetrics metrics = ParseInfo(info, ts::FromTime(opts_.now()));
  bool delivered = true;
  if (metrics.uptime < previous_uptime_) {
    delivered = SendRestartEvent(metrics.uptime, timestamp);
  }
  const double throughput = Throughput(metrics, timestamp);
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

double StatusSampler::Throughput(const InfoMetrics& metrics, ts::Ts ts) {
  const double total = PointValue(metrics.points, "total_commands_processed");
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
  const double rate = PointValue(metrics.points, "instantaneous_ops_per_sec");
  if (detector_.AddObservation(throughput, rate, ts)) {
    log::Printf("fault in progress");
    delivered = detector_.ForwardFaults(detector_.TakeUnrecordedFaults(), faults_, "tracker", fill,
                                        opts_.fault_forward_budget);
  }
  const std::vector<afd::EventRef> ended = detector_.TakeEndedFaults();
  if (!detector_.ForwardFaults(ended, events_, "API", fill, opts_.fault_forward_budget)) {
    delivered = false;
  }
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

void SampleEachTick(Chan<Tick>& ticks, redis::Pool& pool,
                    const std::function<bool(redis::Conn&, Tick)>& cycle) {
  std::unique_ptr<redis::Conn> conn;
  while (std::optional<Tick> tick = ticks.recv()) {
    GiveBack(conn);
    conn = pool.Get();
    if (!cycle(*conn, *tick)) break;
  }
  GiveBack(conn);
}

void getStatus(Chan<telemetry::Sample>& samplesToSend, Chan<apiclient::Event>& eventsToSend,
               Chan<apiclient::Event>& faultsToSend, Chan<Tick>& ticks, redis::Pool& pool,
               checkin::State& state, const StatusOptions& opts) {
  if (opts.info_freq == 0) {
    log::Printf("show status sampling is disabled");
    return;
  }
  StatusSampler sampler(samplesToSend, eventsToSend, faultsToSend, state, opts);
  SampleEachTick(ticks, pool, [&sampler](redis::Conn& conn, Tick tick) {
    sampler.Cycle(conn, tick);
    return true;
  });
}

}  // namespace pd::redisagent
