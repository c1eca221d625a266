// The agent framework's start-up: from the declared options to a running agent's foundation. It
// parses every configuration source, creates the API client and the network set-up, merges the
// configuration the API holds, opens the log, takes the instance lock, announces the start, starts
// the signal tasks, reports the configuration, checks in, and prepares every process-wide setting
// that the agent's tasks read later (digest settings, query sample settings, the shared ticker).
//
// Problems that the agent cannot live with end the process: a FATAL line and status 1 (options,
// log, expressions, bindings), 3 without an API token, 4 for an unusable proxy, 7 when the
// configuration fetch fails, 5 when another instance holds the lock. Tests drive ConfigInit in a
// child process (death tests) with their own arguments, environment and syslog socket.
//
// Runs once per process, on the main task, before the agent's own tasks start.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "framework/apiseams.h"
#include "framework/options.h"
#include "framework/samplesettings.h"
#include "framework/tags.h"
#include "net/apiclient.h"
#include "sched/polytick.h"
#include "sched/signals.h"

namespace pd::sgclient {
class Client;
}

namespace pd::metricagent {

// The monitored server's kind ("redis"): the %t of `credentials-file`. Set before ConfigInit.
void SetHostType(std::string type);
std::string HostType();

// What ConfigInit takes from its caller besides the registry.
struct StartupInputs {
  config::Process process = config::Process::Current();
  // Printed by --license.
  std::string_view license_notice;
  // The agent's clean-up on a terminating signal (may be empty).
  signals::Cleanup cleanup;
  // The system log socket for --log-type syslog; empty: the platform's.
  std::string syslog_socket;
  // The tag syncer's period (tests shorten it).
  tags::SyncerOptions tag_syncer;
};

// What start-up leaves behind for the agent's tasks.
struct Startup {
  AgentOptions options;
  std::unique_ptr<apiclient::Client> api_client;
  std::shared_ptr<ApiSeams> api;  // the client behind the modules' interfaces
  uint64_t host_id = 0;
  std::string agent_name;
  std::string version;
  std::string build_version;
  // Ticks once a second at whole seconds.
  std::shared_ptr<polytick::Ticker> ticker;
  // Subscribed to the ticker as "TagSyncer"; "HostTags" is its source for `host-tags`.
  std::shared_ptr<tags::Syncer> tag_syncer;
  // `aggr-uri` with {RUNDIR} replaced.
  std::vector<std::string> aggr_addresses;
  // `binding`, rewritten to canonical addresses when it names bindings.
  std::string binding;
  // `credentials-file` with %h and %t replaced.
  std::string credentials_file;
  QuerySampleSettings samples;
  std::shared_ptr<sgclient::Client> gateway_client;  // behind samples.gateway; null without one
};

// Runs the whole start-up on `cfg`, whose Name, Version, BuildVersion, ConfigFile and EnvPrefix
// are filled and whose Init has run (the agent's own options may already be declared). Returns
// only when the agent goes on; `startup` must live for the rest of the process (tasks started
// here read it).
void ConfigInit(config::Config& cfg, Startup& startup, const StartupInputs& inputs);

// The start-up steps that tests check one by one.

// Keeps the agent's code on one processor at a time: every thread of the process is pinned to one
// CPU of those it may use, and allocations share one malloc arena unless MALLOC_ARENA_MAX says
// otherwise. Failures are logged; the agent runs on.
void LimitToOneProcessor();

// Applies the configuration the API holds as source "api"; `dyn-sample-text` is never taken
// from it.
void ApplyFetchedConfig(config::Config& cfg, std::map<std::string, std::string> values);

// The options whose values are URLs that may carry a password.
inline const std::set<std::string> kURLOptions = {"api-uri", "proxy-uri", "security-gateway"};

// A URL with its user name and password each replaced by "xxxxx"; any other text as it is.
std::string RedactedURL(const std::string& value);

// The configuration report: every option with its printed value (the registry's safe form for
// sensitive ones, URLs without their user information), its source and its sensitivity.
apiclient::ConfigData ConfigReport(config::Config& cfg);

// The query tag rule: for "db", "user" and "origin", a name not allowed or denied switches its
// metrics off, with a line each.
void ApplyQueryTagRule(dbagent::DbAgentOptions& db);

// Reads `sample-text-whitelist` (pieces separated by ", ") into `whitelist`; the first piece that
// is no query id ends the reading with a warning.
void ReadSampleTextWhitelist(const std::string& text, SampleTextWhitelist& whitelist);

// %h becomes the host id, %t the host type.
std::string ReplaceCredentialsPlaceholders(std::string path, uint64_t host_id,
                                           const std::string& host_type);

// Signals 50 and 51 switch full query sample text off and on, when `dyn-sample-text` allows it,
// and show it on the "Query Samples" feature of the process-wide feature table. Runs until the
// queue is closed (never, in the agent).
void HandleDynSampleText(Chan<int>& signals, bool dyn_sample_text, AtomicBool& dyn);
// One signal's work (the loop above, for one signal).
void DynSampleTextSignal(int sig, bool dyn_sample_text, AtomicBool& dyn);

}  // namespace pd::metricagent
