// The states of the agent's user-visible features (its database connection, its query samples) as
// the API shows them: initializing, working, disabled, failing for a while or failed, with a
// severity, a short explanation and free attributes.
//
// Features live in a Table (the agent uses the process-wide Default()). Anybody holding a Feature
// reports into it; a feature can also mirror the health of one check-in task. The publishing loop
// (SendLoop, driven by the ticker) sends the whole table to the API when something changed: a first
// change after a quiet spell goes out after a short settling delay, later ones at most once per
// send interval, and a failed publication is retried after a longer delay.
//
// Everything here is thread-safe. One lock per table guards the table, its changed mark and every
// field of its features. Lock order: a check-in State's lock, then the table's (mirroring
// callbacks run under the State's lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "net/api_records.h"
#include "sched/checkin.h"
#include "sched/polytick.h"

namespace pd::features {

enum class ServiceState : uint8_t {
  Uninitialized = 1,
  Unsupported = 2,
  Disabled = 3,
  Initializing = 4,
  Cancelled = 5,
  Ok = 6,
  SetupRequired = 7,
  TemporaryFailure = 8,
  Failed = 9,
};

// 0 means "not given": a report then takes the state's default severity.
enum class ServiceStateSeverity : uint8_t { NotGiven = 0, Info = 1, Warn = 2, Error = 3 };

// "Uninitialized" ... "Failed"; "?" for a value outside the enumeration.
std::string StateText(ServiceState state);
// "info", "warn", "error"; "?" for anything else (NotGiven included).
std::string SeverityText(ServiceStateSeverity severity);

namespace detail {
struct TableCore;
}

// One feature. Handles stay usable after the table replaced the feature by a newer registration
// under the same name; their reports then reach nobody.
class Feature : public std::enable_shared_from_this<Feature> {
 public:
  // Maps every later status of the task to a state report: Started -> Initializing, OK -> Ok,
  // Warn / Error -> TemporaryFailure, Timeout -> TemporaryFailure "timeout", Unfinished ->
  // TemporaryFailure "incorrect or missing db credentials", ExitedOK -> Cancelled, ExitedWarn /
  // Exited -> Failed. Replaces any callback the state had.
  void MirrorCheckin(checkin::State& state);
  // Later reports of Ok stand for this state instead; Uninitialized removes the override. A state
  // outside 1..9 or a severity outside 0..3 is a Panic "invalid state".
  void OverrideOkState(ServiceState state, ServiceStateSeverity severity, const std::string& extra);
  // Stores the value when it differs from the current one (a missing key counts as empty) and
  // marks the table changed. An empty key is a Panic "blank attributes not allowed".
  void SetAttribute(const std::string& key, const std::string& value);
  void SetState(ServiceState state);
  // A state report. The state must be 2..9 and the severity 0..3, else a Panic "invalid state".
  // Only a change of state or severity marks the table changed and stores the explanation; every
  // report refreshes the feature's time stamp and counts.
  void SetStateExtra(ServiceState state, ServiceStateSeverity severity, const std::string& extra);
  // The same, only while the current state is `expected`.
  void SetStateIf(ServiceState expected, ServiceState state, ServiceStateSeverity severity,
                  const std::string& extra);
  // The same, only while the current state is not `excluded`.
  void SetStateIfNot(ServiceState excluded, ServiceState state, ServiceStateSeverity severity,
                     const std::string& extra);

  // A copy of what the features list would carry for this feature now.
  apiclient::AgentFeature Snapshot() const;
  // The number of state reports so far.
  uint32_t TotalReports() const;

  Feature(std::shared_ptr<detail::TableCore> core, std::string name, std::string description);

 private:
  friend class Sender;
  struct State {
    ServiceState state = ServiceState::Uninitialized;
    ServiceStateSeverity severity = ServiceStateSeverity::Info;
    std::string extra;
  };

  void ApplyLocked(const State& report);
  apiclient::AgentFeature SnapshotLocked() const;
  uint32_t NowTs() const;

  const std::shared_ptr<detail::TableCore> core_;
  const std::string name_;
  const std::string description_;
  // All guarded by core_->mu.
  State current_;
  State ok_state_;  // state Uninitialized: no override
  std::map<std::string, std::string> attributes_;
  uint32_t state_starting_ts_ = 0;
  uint32_t state_last_ts_ = 0;  // published as the feature's Ts
  uint32_t total_reports_ = 0;
};

// What the publishing loop needs of the API: the agents service's features publication. An error
// only when the request got no usable answer.
class ApiClient {
 public:
  virtual ~ApiClient() = default;
  virtual Result<apiclient::HttpAnswer> PublishFeatures(
      uint64_t host, const std::string& agent,
      const std::vector<apiclient::AgentFeature>& list) = 0;
};

struct SendLoopOptions {
  std::chrono::nanoseconds first_delay = std::chrono::seconds(15);  // from the loop's start
  std::chrono::nanoseconds interval = std::chrono::seconds(15);     // between publications
  std::chrono::nanoseconds retry_delay = std::chrono::seconds(37);  // after a failed one
  std::chrono::nanoseconds settle_delay = std::chrono::seconds(3);  // first change after quiet
};

class Table {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit Table(Clock now = [] { return std::chrono::system_clock::now(); });

  // A new feature, Uninitialized, stored under `name` in place of an earlier one; marks the table
  // changed.
  std::shared_ptr<Feature> Register(const std::string& name, const std::string& description);
  // The feature registered under `name`, or null.
  std::shared_ptr<Feature> Find(const std::string& name);
  // Whether something changed since the last publication was built.
  bool Changed();

  // Publishes on the ticks of `ticks` until the queue is closed. `client` may be null: the loop
  // then only logs what it would publish.
  void SendLoop(const std::string& agent, uint64_t host, std::shared_ptr<ApiClient> client,
                Chan<polytick::Time>& ticks, SendLoopOptions opts = {});

 private:
  friend class Sender;
  std::shared_ptr<detail::TableCore> core_;
  std::map<std::string, std::shared_ptr<Feature>> features_;  // guarded by core_->mu
};

// The publishing loop's decisions at one tick; SendLoop feeds it every tick. Not synchronised:
// one loop owns it. The table must outlive it.
class Sender {
 public:
  Sender(Table& table, std::string agent, uint64_t host, std::shared_ptr<ApiClient> client,
         SendLoopOptions opts);
  void Tick(polytick::Time tick);

 private:
  // Every feature of the table, and in `differing` those that differ from the last publication.
  // Clears the changed mark.
  std::vector<apiclient::AgentFeature> BuildLocked(std::vector<apiclient::AgentFeature>* differing);
  void Publish(polytick::Time tick, const std::vector<apiclient::AgentFeature>& list,
               const std::vector<apiclient::AgentFeature>& differing);

  Table& table_;
  const std::string agent_;
  const uint64_t host_;
  const std::shared_ptr<ApiClient> client_;
  const SendLoopOptions opts_;
  polytick::Time next_;
  bool settling_ = false;
  std::map<std::string, apiclient::AgentFeature> published_;
};

// The process-wide table.
Table& Default();

// What decides the agent's two features.
struct AgentSettings {
  std::string agent_name;
  uint64_t host = 0;
  bool disable_sampling = false;
  bool disable_sampling_text = false;
  bool dyn_sample_text = false;
  std::string query_comment_pattern;
  bool security_gateway = false;  // a security gateway client exists
};

struct AgentFeatures {
  std::shared_ptr<Feature> db_connection;  // "DB Connection"
  std::shared_ptr<Feature> query_samples;  // "Query Samples"
};

// Registers "DB Connection" (Initializing) and "Query Samples" (its state and attributes from the
// settings) in `table`. With a ticker, also subscribes "FeatureSendLoop" and starts the publishing
// loop as a robust task; the loop unsubscribes when the ticker stops.
AgentFeatures InitFeatures(const AgentSettings& settings, std::shared_ptr<polytick::Ticker> ticker,
                           std::shared_ptr<ApiClient> client, Table& table = Default(),
                           SendLoopOptions opts = {});

// The list as Go's %#v shows it: records with their field names, texts quoted.
std::string FormatFeatureList(const std::vector<apiclient::AgentFeature>& list);

}  // namespace pd::features
