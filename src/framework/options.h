// The options every agent of the family shares: the metric-agent group (where to send, how to
// log, what to do with query samples) and the database-agent group (identity, query digest and
// tag settings), declared in that order on the agent's registry, and the database-agent step that
// parses all sources and answers help-secret and license before anything is required.
//
// Each option is bound to one field of `AgentOptions`; the field's value at declaration is the
// option's default. `tag-delimiters` is bound to the query digest's process-wide delimiters.
// Not thread-safe: declared, parsed and normalised on the start-up task; read-only afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/values.h"

namespace pd::options {

// True when the environment variable "__PD_SUPERVISOR" is present and not empty: the agent then
// runs as a supervisor's child and takes no instance lock. The first call logs the answer at
// DEBUG. Thread-safe.
bool IsSupervisorChild();

}  // namespace pd::options

namespace pd::metricagent {

using std::chrono::nanoseconds;

// The metric-agent group, in declaration order.
struct MetricAgentOptions {
  std::string credentials_file;
  bool aggr_bin_proto = true;
  int sample_batch_size = 0;
  nanoseconds fault_duration = std::chrono::seconds(15);
  nanoseconds fault_interlude = std::chrono::minutes(2);
  double robust_rate = 1;
  nanoseconds robust_timeout = std::chrono::seconds(5);
  config::StringSlice aggr_uri{{"{RUNDIR}/pd-aggregator/ipc.gob", "127.0.0.1:8034"}};
  std::string binding;
  std::string proxy_uri;
  std::string api_uri;  // the API client's default base
  bool override_os_certs = false;
  bool skip_certs = false;
  std::string api_token;
  int query_obfuscation = 0;
  int max_digest_length = 2048;
  std::string log_dir = "/var/log/palimond/";
  std::string log_type = "file";
  int64_t log_max_size = 50;
  int log_max_backups = 5;
  std::string profiling;
  bool fetch_config = true;
  std::string lock_dir = "/var/lock/palimond";
  std::string pid_dir = "/var/run";
  std::string run_dir = "/var/run/palimond";
  nanoseconds event_resend_period = std::chrono::hours(1);
  int max_query_slots = 20000;
  std::string strip_columns_regexp;
  std::string strip_columns_regexp_insert;
  std::string strip_columns_regexp_select;
  std::string strip_columns_regexp_update;
  std::string digest_protect_regexp;
  int top_table_limit = 50;
  int top_schema_limit = 50;
  bool disable_sampling = false;
  bool dyn_sample_text = false;
  std::string query_whitelist_pattern;
  std::string query_blacklist_pattern;
  bool disable_sampling_text = false;
  std::string security_gateway;
  std::string query_comment_pattern;
  std::string sample_text_whitelist;
  config::StringSlice host_tags;
  std::string tags_sync_mode = "merge";

  MetricAgentOptions();
};

}  // namespace pd::metricagent

namespace pd::dbagent {

// The database-agent group, in declaration order (`tag-delimiters` lives in the query digest).
struct DbAgentOptions {
  bool license = false;
  bool help_secret = false;
  int log_level = 4;
  bool disable_tagging = false;
  bool disable_db_metrics = false;
  bool disable_user_metrics = false;
  bool disable_caller_metrics = false;
  uint64_t host_id = 0;
  bool digest_metrics = true;
  bool digest_hex_in_object_names = true;
  config::StringSlice digest_stopwords;
  int max_sample_slots = 7500;
  int max_tag_slots = 1000000;
  config::StringSlice tag_denylist{{"uuid"}};  // also bound to tag-blacklist
  config::StringSlice tag_allowlist;
  bool enable_query_tags = true;
  bool dry_run = false;
  double max_avg_digest_rate = 10;
  bool enable_cardinality_metrics = false;
  int max_cardinality_slots = 0;
  double sample_interval = 360;
  double sample_min_family_time = 1;
  int sample_rate_limit = 120;
  int max_sample_length = 4096;
  int max_important_sample_length = 16384;
  std::string query_log;
};

// What the database-agent step needs besides the registry: the process it parses and the notice
// that `license` prints.
struct StepInputs {
  config::Process process = config::Process::Current();
  std::string_view license_notice;
};

// Declares the database-agent group, parses every source and runs the checks: a parse error is a
// FATAL line (status 1); help-secret prints the usage with hidden options and license the notice
// (status 0 both); then the log level is set and a host id of 0 is a FATAL "host-id flag
// required.". Returns only when the agent goes on.
void ConfigInit(config::Config& cfg, DbAgentOptions& opts, const StepInputs& inputs);

}  // namespace pd::dbagent

namespace pd::metricagent {

struct AgentOptions {
  MetricAgentOptions metric;
  dbagent::DbAgentOptions db;
};

// Hides and declares the metric-agent group ("Config not set" Panic for a registry without a
// name), then runs the database-agent step.
void DeclareAndParse(config::Config& cfg, AgentOptions& opts, const dbagent::StepInputs& inputs);

// Sample lengths outside 1..63488 become 63488; the important one is at least the other.
void NormalizeSampleLengths(int& max_sample_length, int& max_important_sample_length);

// A query id as `sample-text-whitelist` names it: a text of any length but 16 is first read as a
// decimal number, which is the id when it reads and is not 0; otherwise the text is read as
// hexadecimal and its error, if any, is the error.
Result<uint64_t> ReadQueryID(std::string_view text);

}  // namespace pd::metricagent
