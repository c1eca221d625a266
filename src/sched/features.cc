/*
 * Keeps a table of feature states and publishes it. Each Feature shares its table's TableCore, so
 * one mutex guards the feature fields, the feature map and the changed mark, which reporters set
 * only on a real change. Sender, stepped by SendLoop on each tick, checks that mark and snapshots
 * every feature under the lock. It then compares them with the last successful publication and
 * sends the full list outside the lock. InitFeatures registers the agent's two features and starts
 * the loop on a ticker subscription.
 */
#include "sched/features.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "base/panic.h"
#include "base/text.h"
#include "log/log.h"
#include "sched/robustly.h"
#include "telemetry/ts.h"

namespace pd::features {

namespace detail {
// The table and each of its features hold it by shared_ptr, so a replaced feature still has a
// clock and a lock.
struct TableCore {
  explicit TableCore(Table::Clock clock) : now(std::move(clock)) {}
  const Table::Clock now;
  std::mutex mu;
  // Set by reporters and Register, cleared by BuildLocked, and set again when a publication fails.
  bool changed = false;  // guarded by mu
};
}  // namespace detail

namespace {

using apiclient::AgentFeature;

// Compares the underlying numbers, so NotGiven (0) passes as well as Info, Warn and Error.
bool ValidSeverity(ServiceStateSeverity severity) {
  return static_cast<uint8_t>(severity) <= static_cast<uint8_t>(ServiceStateSeverity::Error);
}

// A reported state: Unsupported .. Failed. The override may also be Uninitialized.
bool ValidState(ServiceState state, ServiceState lowest) {
  auto v = static_cast<uint8_t>(state);
  return v >= static_cast<uint8_t>(lowest) && v <= static_cast<uint8_t>(ServiceState::Failed);
}

ServiceStateSeverity DefaultSeverity(ServiceState state) {
  switch (state) {
    case ServiceState::SetupRequired:
    case ServiceState::TemporaryFailure:
      return ServiceStateSeverity::Warn;
    case ServiceState::Failed:
      return ServiceStateSeverity::Error;
    default:
      return ServiceStateSeverity::Info;
  }
}

struct MirroredState {
  ServiceState state;
  const char* extra;
};

std::optional<MirroredState> MirrorOf(const std::string& status) {
  static const std::map<std::string, MirroredState> kMirror = {
      {"Started", {ServiceState::Initializing, ""}},
      {"OK", {ServiceState::Ok, ""}},
      {"Warn", {ServiceState::TemporaryFailure, ""}},
      {"Error", {ServiceState::TemporaryFailure, ""}},
      {"Timeout", {ServiceState::TemporaryFailure, "timeout"}},
      {"Unfinished", {ServiceState::TemporaryFailure, "incorrect or missing db credentials"}},
      {"ExitedOK", {ServiceState::Cancelled, ""}},
      {"ExitedWarn", {ServiceState::Failed, ""}},
      {"Exited", {ServiceState::Failed, ""}},
  };
  auto it = kMirror.find(status);
  if (it == kMirror.end()) return std::nullopt;
  return it->second;
}

// The fields a publication compares: everything but the time stamp.
bool SameContent(const AgentFeature& a, const AgentFeature& b) {
  return a.State == b.State && a.Severity == b.Severity && a.StateExtra == b.StateExtra &&
         a.Attributes == b.Attributes;
}

}  // namespace

std::string StateText(ServiceState state) {
  static const char* const kTexts[] = {"Uninitialized", "Unsupported",      "Disabled",
                                       "Initializing",  "Cancelled",        "Ok",
                                       "SetupRequired", "TemporaryFailure", "Failed"};
  auto v = static_cast<uint8_t>(state);
  // Enumeration values start at 1, hence the v - 1: Ok (6) reads kTexts[5], "Ok".
  return v >= 1 && v <= 9 ? kTexts[v - 1] : "?";
}

std::string SeverityText(ServiceStateSeverity severity) {
  switch (severity) {
    case ServiceStateSeverity::Info:
      return "info";
    case ServiceStateSeverity::Warn:
      return "warn";
    case ServiceStateSeverity::Error:
      return "error";
    default:
      return "?";
  }
}

Feature::Feature(std::shared_ptr<detail::TableCore> core, std::string name, std::string description)
    : core_(std::move(core)), name_(std::move(name)), description_(std::move(description)) {
  state_starting_ts_ = state_last_ts_ = NowTs();
}

uint32_t Feature::NowTs() const { return ts::FromTime(core_->now()); }

void Feature::MirrorCheckin(checkin::State& state) {
  // The callback holds its own shared_ptr to the feature, which must already be owned by one, as
  // Register makes it.
  state.Subscribe([self = shared_from_this()](const std::string& status) {
    std::optional<MirroredState> mirrored = MirrorOf(status);
    if (!mirrored) {
      log::Warnf("MirrorCheckin: unknown checkin state {}", status);
      return;
    }
    // NotGiven lets the mirrored state pick its default severity: "Timeout" becomes
    // TemporaryFailure, Warn, "timeout".
    self->SetStateExtra(mirrored->state, ServiceStateSeverity::NotGiven, mirrored->extra);
  });
}

void Feature::OverrideOkState(ServiceState state, ServiceStateSeverity severity,
                              const std::string& extra) {
  if (!ValidState(state, ServiceState::Uninitialized) || !ValidSeverity(severity)) {
    throw Panic("invalid state");
  }
  std::lock_guard lock(core_->mu);
  // Neither changes current_ nor marks the table changed: it only applies from the next Ok report
  // on.
  ok_state_ = {state, severity, extra};
}

void Feature::SetAttribute(const std::string& key, const std::string& value) {
  if (key.empty()) throw Panic("blank attributes not allowed");
  std::lock_guard lock(core_->mu);
  auto it = attributes_.find(key);
  // For a missing key an empty value is a no-op; for a present key only an equal value is, so
  // setting it to "" stores "" instead of erasing it.
  if (it == attributes_.end() ? value.empty() : it->second == value) return;
  attributes_[key] = value;
  state_last_ts_ = NowTs();
  core_->changed = true;
}

void Feature::SetState(ServiceState state) {
  SetStateExtra(state, ServiceStateSeverity::NotGiven, "");
}

void Feature::SetStateExtra(ServiceState state, ServiceStateSeverity severity,
                            const std::string& extra) {
  std::lock_guard lock(core_->mu);
  ApplyLocked({state, severity, extra});
}

void Feature::SetStateIf(ServiceState expected, ServiceState state, ServiceStateSeverity severity,
                         const std::string& extra) {
  std::lock_guard lock(core_->mu);
  // The test and the report happen under one lock hold, so no other report can slip between them.
  if (current_.state == expected) ApplyLocked({state, severity, extra});
}

void Feature::SetStateIfNot(ServiceState excluded, ServiceState state,
                            ServiceStateSeverity severity, const std::string& extra) {
  std::lock_guard lock(core_->mu);
  if (current_.state != excluded) ApplyLocked({state, severity, extra});
}

void Feature::ApplyLocked(const State& report) {
  // The raw report is checked before any override, so Uninitialized is refused here though valid
  // as an override.
  if (!ValidState(report.state, ServiceState::Unsupported) || !ValidSeverity(report.severity)) {
    throw Panic("invalid state");
  }
  State next = report;
  if (next.state == ServiceState::Ok && ok_state_.state != ServiceState::Uninitialized) {
    next = ok_state_;
  }
  // Defaulting after the override gives Ok overridden to Initializing, NotGiven, the severity
  // Info.
  if (next.severity == ServiceStateSeverity::NotGiven) next.severity = DefaultSeverity(next.state);
  uint32_t now = NowTs();
  // A report that repeats state and severity but brings a new explanation leaves the stored one
  // untouched.
  if (next.state != current_.state || next.severity != current_.severity) {
    core_->changed = true;
    // An Ok that stays Ok after the override publishes no explanation.
    if (next.state == ServiceState::Ok) next.extra.clear();
    current_ = std::move(next);
    state_starting_ts_ = now;
  }
  state_last_ts_ = now;
  ++total_reports_;
}

AgentFeature Feature::SnapshotLocked() const {
  return {name_,
          description_,
          StateText(current_.state),
          SeverityText(current_.severity),
          current_.extra,
          attributes_,
          state_last_ts_};
}

AgentFeature Feature::Snapshot() const {
  std::lock_guard lock(core_->mu);
  return SnapshotLocked();
}

uint32_t Feature::TotalReports() const {
  std::lock_guard lock(core_->mu);
  return total_reports_;
}

Table::Table(Clock now) : core_(std::make_shared<detail::TableCore>(std::move(now))) {}

std::shared_ptr<Feature> Table::Register(const std::string& name, const std::string& description) {
  auto feature = std::make_shared<Feature>(core_, name, description);
  std::lock_guard lock(core_->mu);
  // The replaced Feature leaves features_, so BuildLocked never snapshots it again.
  features_[name] = feature;
  core_->changed = true;
  return feature;
}

std::shared_ptr<Feature> Table::Find(const std::string& name) {
  std::lock_guard lock(core_->mu);
  auto it = features_.find(name);
  return it == features_.end() ? nullptr : it->second;
}

bool Table::Changed() {
  std::lock_guard lock(core_->mu);
  return core_->changed;
}

void Table::SendLoop(const std::string& agent, uint64_t host, std::shared_ptr<ApiClient> client,
                     Chan<polytick::Time>& ticks, SendLoopOptions opts) {
  // The loop below ends when recv yields no value, once the tick queue is closed.
  Sender sender(*this, agent, host, std::move(client), opts);
  while (std::optional<polytick::Time> tick = ticks.recv()) sender.Tick(*tick);
}

// The first publication can happen no earlier than first_delay after construction, measured on the
// table's clock.
Sender::Sender(Table& table, std::string agent, uint64_t host, std::shared_ptr<ApiClient> client,
               SendLoopOptions opts)
    : table_(table),
      agent_(std::move(agent)),
      host_(host),
      client_(std::move(client)),
      opts_(opts),
      next_(table.core_->now() +
            std::chrono::duration_cast<polytick::Time::duration>(opts.first_delay)) {}

void Sender::Tick(polytick::Time tick) {
  // Ticks before next_ do nothing at all, not even the settling bookkeeping.
  if (tick < next_) return;
  auto after = [tick](std::chrono::nanoseconds d) {
    return tick + std::chrono::duration_cast<polytick::Time::duration>(d);
  };
  std::vector<AgentFeature> list;
  std::vector<AgentFeature> differing;
  {
    std::lock_guard lock(table_.core_->mu);
    if (!table_.core_->changed) {
      // A quiet tick arms settling; with settle_delay 0 a change goes out at the next due tick.
      settling_ = opts_.settle_delay > std::chrono::nanoseconds(0);
      return;
    }
    if (settling_) {
      // The changed mark stays set for a later tick. E.g. ticks each second, settle 3 s: quiet at
      // 20 s, change at 20.5 s, tick 21 s sets next_ to 24 s, tick 24 s publishes.
      next_ = after(opts_.settle_delay);
      settling_ = false;
      return;
    }
    list = BuildLocked(&differing);
  }
  // Changed but equal to the last publication, e.g. a state that left and came back: nothing is
  // sent for one interval.
  if (differing.empty()) {
    next_ = after(opts_.interval);
    return;
  }
  // Publishing happens outside the lock, so reporters are not held up by the API call.
  Publish(tick, list, differing);
}

std::vector<AgentFeature> Sender::BuildLocked(std::vector<AgentFeature>* differing) {
  // A report arriving after this clearing sets the mark again and is picked up later.
  table_.core_->changed = false;
  std::vector<AgentFeature> list;
  for (const auto& [name, feature] : table_.features_) {
    AgentFeature record = feature->SnapshotLocked();
    record.Name = name;
    auto seen = published_.find(name);
    // A feature never published, or whose state, severity, explanation or attributes moved, counts
    // as differing.
    if (seen == published_.end() || !SameContent(seen->second, record)) {
      differing->push_back(record);
    }
    list.push_back(std::move(record));
  }
  return list;
}

void Sender::Publish(polytick::Time tick, const std::vector<AgentFeature>& list,
                     const std::vector<AgentFeature>& differing) {
  auto after = [tick](std::chrono::nanoseconds d) {
    return tick + std::chrono::duration_cast<polytick::Time::duration>(d);
  };
  // All differing, as on a first publication, logs the full list; otherwise only the changed
  // records.
  if (differing.size() == list.size()) {
    log::Printf("features.SendLoop: {}", FormatFeatureList(list));
  } else {
    log::Printf("features.SendLoop changed: {}", FormatFeatureList(differing));
  }
  // Without a client published_ stays empty, so each later build lists every feature as differing.
  next_ = after(opts_.interval);
  if (!client_) return;
  Result<apiclient::HttpAnswer> response = client_->PublishFeatures(host_, agent_, list);
  if (!response) {
    log::Warnf("SendLoop error: {}", response.error());
    std::lock_guard lock(table_.core_->mu);
    // Re-marking changed makes the tick at next_ rebuild; published_ is untouched, so the same
    // records differ again.
    table_.core_->changed = true;
    next_ = after(opts_.retry_delay);
    return;
  }
  published_.clear();
  for (const AgentFeature& record : list) published_[record.Name] = record;
}

Table& Default() {
  static Table* table = new Table();  // never destroyed: tasks may report until the process ends
  return *table;
}

std::string FormatFeatureList(const std::vector<AgentFeature>& list) {
  std::string out = "[]apiclient.AgentFeature{";
  const char* sep = "";
  for (const AgentFeature& f : list) {
    out += fmt::format(
        "{}apiclient.AgentFeature{{Name:{}, Description:{}, State:{}, Severity:{}, StateExtra:{}, "
        "Attributes:{}, Ts:{}}}",
        sep, text::Quote(f.Name), text::Quote(f.Description), text::Quote(f.State),
        text::Quote(f.Severity), text::Quote(f.StateExtra), text::FormatStringMap(f.Attributes),
        f.Ts);
    sep = ", ";
  }
  return out + "}";
}

namespace {

std::string DefaultSampling(const AgentSettings& s) {
  // The first flag that holds decides: disabled sampling wins over disabled text, which wins over
  // a comment pattern.
  if (s.disable_sampling) return "disabled";
  if (s.disable_sampling_text) return "metadata";
  if (!s.query_comment_pattern.empty()) return "comments";
  return "enabled";
}

std::shared_ptr<Feature> RegisterQuerySamples(const AgentSettings& s, Table& table) {
  auto feature = table.Register("Query Samples", "Query samples");
  // Disabled only when sampling is off and dynamic sample text is not allowed; otherwise
  // Initializing.
  feature->SetState(s.disable_sampling && !s.dyn_sample_text ? ServiceState::Disabled
                                                             : ServiceState::Initializing);
  feature->SetAttribute("default", DefaultSampling(s));
  if (s.dyn_sample_text) {
    // With dynamic text, later Ok reports show as Initializing with severity Info.
    feature->OverrideOkState(ServiceState::Initializing, ServiceStateSeverity::NotGiven, "");
    feature->SetAttribute("dyn", "allowed");
  } else {
    feature->SetAttribute("dyn", "forbidden");
  }
  feature->SetAttribute("sdv", s.security_gateway ? "on" : "off");
  return feature;
}

}  // namespace

AgentFeatures InitFeatures(const AgentSettings& settings, std::shared_ptr<polytick::Ticker> ticker,
                           std::shared_ptr<ApiClient> client, Table& table, SendLoopOptions opts) {
  AgentFeatures out;
  out.db_connection = table.Register("DB Connection", "DB Connection");
  out.db_connection->SetState(ServiceState::Initializing);
  out.query_samples = RegisterQuerySamples(settings, table);
  // Without a ticker the features are registered but nothing publishes them.
  if (!ticker) return out;
  std::shared_ptr<polytick::Subscriber> sub = ticker->Subscribe("FeatureSendLoop");
  // The table is captured by reference and must outlive the loop; the settings are copied.
  robustly::GoRobust("FeatureSendLoop", [sub, settings, client = std::move(client), &table, opts] {
    table.SendLoop(settings.agent_name, settings.host, client, sub->C(), opts);
    sub->Unsubscribe();
  });
  return out;
}

}  // namespace pd::features
