/*
 * Declares both option groups on a config registry, parses them, and holds small helpers for
 * supervisor detection, sample-length normalisation and query-id parsing. DeclareAndParse checks
 * that the registry has a name, declares the metric-agent group, then hands over to ConfigInit,
 * which declares the database-agent group and only then parses. Because parsing runs after both
 * groups are declared, options from either group are bound when the sources are read. Help-secret
 * and license are answered before the host id is required, so they work without one. Each bound
 * field's value at declaration time is that option's default.
 */
#include "framework/options.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <system_error>

#include "base/panic.h"
#include "base/process.h"
#include "base/text.h"
#include "digest/digest.h"
#include "log/log.h"
#include "net/apiclient.h"

namespace pd::options {

bool IsSupervisorChild() {
  // getenv gives null when the variable is unset; a set but empty value also counts as not being a
  // supervisor child.
  const char* value = std::getenv("__PD_SUPERVISOR");
  const bool child = value != nullptr && value[0] != '\0';
  // The static once_flag makes only the first call in the process log, even across threads. Later
  // calls still read the environment again, but their answers are not logged.
  static std::once_flag logged;
  std::call_once(logged, [child] { log::Debugf("IsSupervisorChild {}", child); });
  return child;
}

}  // namespace pd::options

namespace pd::metricagent {
namespace {

// Both the upper bound and the replacement value for out-of-range sample lengths in
// NormalizeSampleLengths.
constexpr int kMaxSampleLength = 63488;

// "pd-redis-metrics" -> "pd-redis-query": the query agent that serves the same server.
std::string QueryAgentName(std::string name) {
  // Only the first "metrics" is replaced, and 7 is its length. A name without it comes back
  // unchanged: "pd-redis" stays "pd-redis".
  if (auto at = name.find("metrics"); at != std::string::npos) name.replace(at, 7, "query");
  return name;
}

// Hidden names stay out of the ordinary usage text; help-secret lists them too.
void DeclareMetricAgentOptions(config::Config& cfg, MetricAgentOptions& o) {
  cfg.Hide({"robust-rate", "robust-timeout", "fetch-config", "profiling", "pid-dir",
            "override-os-certs", "skip-certs", "sample-batch-size", "strip-columns-regexp",
            "strip-columns-regexp-insert", "strip-columns-regexp-select",
            "strip-columns-regexp-update", "security-gateway", "dry-run"});
  cfg.Add(&o.credentials_file, "credentials-file",
          "JSON DB credentials file. If present, agent will use it instead of API. Supported "
          "placeholders: %h host number, %t host type");
  cfg.Add(&o.aggr_bin_proto, "aggr-bin-proto",
          "Use the binary protocol when sending to pd-aggregator");
  cfg.Add(&o.sample_batch_size, "sample-batch-size", "DEPRECATED");
  cfg.Add(&o.fault_duration, "fault-duration",
          "How long to gather extra data when there is a fault");
  cfg.Add(&o.fault_interlude, "fault-interlude",
          "How long after a fault before triggering another");
  cfg.Add(&o.robust_rate, "robust-rate", "Maximum permitted panics per second");
  cfg.Add(&o.robust_timeout, "robust-timeout",
          "Maximum permitted time for exceeding --robust-rate");
  cfg.Add(&o.aggr_uri, "aggr-uri", "The URI of the Palimond pd-aggregator agent");
  // The help text depends on the registry name: a registry named "pd-redis-metrics" shows "The
  // bindings given to pd-redis-query for this host".
  cfg.Add(&o.binding, "binding",
          "The bindings given to " + QueryAgentName(cfg.Name) + " for this host");
  cfg.Add(&o.proxy_uri, "proxy-uri", "The URI for a http, https or socks5 proxy");
  cfg.Add(&o.api_uri, "api-uri", "The URI of the Palimond API");
  cfg.Add(&o.override_os_certs, "override-os-certs",
          "Use embedded CA certificates instead of the ones supplied by the OS");
  cfg.Add(&o.skip_certs, "skip-certs",
          "Make TLS accept any certificate presented by the server and any host name in that "
          "certificate");
  cfg.Add(&o.api_token, "api-token", "The token to use for API communications");
  // api-token is the only option in this group marked sensitive.
  cfg.MarkSensitive({"api-token"});
  cfg.Add(&o.query_obfuscation, "query-obfuscation",
          fmt::format("Obfuscate SQL: {}=raw, {}=digest, {}=checksum", 0, 1, 2));
  cfg.Add(&o.max_digest_length, "max-digest-length",
          "Max length of query text to be digested (-1=infinite)");
  cfg.Add(&o.log_dir, "log-dir",
          "Directory where this program will write its log (for --log-type=file)");
  cfg.Add(&o.log_type, "log-type", "Output type for logging (file|syslog|stderr)");
  cfg.Add(&o.log_max_size, "log-max-size",
          "Max. size (in MB) for the log; zero to disable rotation");
  cfg.Add(&o.log_max_backups, "log-max-backups", "Max. number of logs to keep (0=infinite)");
  cfg.Add(&o.profiling, "profiling",
          "Profile the agent's own run time and send the profile to the API, as type/interval "
          "(cpu, heap, block, mutex, threads, threadcreate; for example cpu/30s)");
  cfg.Add(&o.fetch_config, "fetch-config", "Fetch configuration from, and report it to, the API");
  cfg.Add(&o.lock_dir, "lock-dir", "Directory where this program will write its lock file");
  cfg.Add(&o.pid_dir, "pid-dir", "Directory where this program will write its PID file");
  cfg.Add(&o.run_dir, "run-dir", "Base run directory for Palimond's agents");
  cfg.Add(&o.event_resend_period, "event-resend-period",
          "Duration to wait between resending common events");
  cfg.Add(&o.max_query_slots, "max-query-slots", "Max number of families to simultaneously track");
  cfg.Add(&o.strip_columns_regexp, "strip-columns-regexp",
          "When digesting, strip columns from INSERT/SELECT/UPDATE when query matches regexp");
  cfg.Add(&o.strip_columns_regexp_insert, "strip-columns-regexp-insert",
          "When digesting, strip columns from INSERT when query matches regexp");
  cfg.Add(&o.strip_columns_regexp_select, "strip-columns-regexp-select",
          "When digesting, strip columns from SELECT when query matches regexp");
  cfg.Add(&o.strip_columns_regexp_update, "strip-columns-regexp-update",
          "When digesting, strip columns from UPDATE when query matches regexp");
  cfg.Add(&o.digest_protect_regexp, "digest-protect-regexp",
          "When digesting, protect literals that match the regexp");
  cfg.Add(&o.top_table_limit, "top-table-limit",
          "Top-N limit for table/collection/column/index size metrics");
  cfg.Add(&o.top_schema_limit, "top-schema-limit",
          "Top-N limit for database/schema/keyspace size metrics");
  cfg.Add(&o.disable_sampling, "disable-sampling",
          "Do not send samples of queries to Palimond when sent");
  cfg.Add(&o.dyn_sample_text, "dyn-sample-text",
          "Allow dynamically enabling full query sampling when instructed by supervisor");
  cfg.Add(&o.query_whitelist_pattern, "query-whitelist-pattern",
          "Regular expression describing the queries that should be sampled. If not specified "
          "defaults to all queries. Operates independently of query-blacklist-pattern.");
  cfg.Add(&o.query_blacklist_pattern, "query-blacklist-pattern",
          "Regular expression describing the queries that should not be sampled. If not "
          "specified defaults to no queries. Operates independently of query-whitelist-pattern.");
  cfg.Add(&o.disable_sampling_text, "disable-sampling-text",
          "Disable sending query text with samples");
  cfg.Add(&o.security_gateway, "security-gateway", "Security Gateway URI");
  cfg.Add(&o.query_comment_pattern, "query-comment-pattern",
          "Whether samples should be restricted to query comments: `` No, `*` Yes, `...` regexp "
          "describing desired part of comment.");
  cfg.Add(&o.sample_text_whitelist, "sample-text-whitelist",
          "A comma-separated list of query IDs to allow sample text for. Only applied if "
          "disable-sampling-text is set.");
  cfg.Add(&o.host_tags, "host-tags", "A comma-separated list of tags to be applied to the host.");
  cfg.Add(&o.tags_sync_mode, "tags-sync-mode",
          "Tags synchronization mode: 'merge' to apply tags additively, or 'mirror' to force the "
          "exact provided set.");
}

// Strict unsigned digits of one base, the whole text.
Result<uint64_t> ParseDigits(std::string_view text, int base) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
  // Range is checked before syntax, so a too-large value reports kRange: "18446744073709551616" in
  // base 10 is out of range, not invalid syntax.
  if (ec == std::errc::result_out_of_range) {
    return Error(fmt::format("parsing {}: value out of range", text::Quote(text)),
                 ErrorKind::kRange);
  }
  // Empty text, signs, spaces and trailing characters are all kSyntax. "12x" stops before the end,
  // "-1" is not read as unsigned, and in base 16 "0x10" stops at 'x'.
  if (text.empty() || ec != std::errc() || ptr != end) {
    return Error(fmt::format("parsing {}: invalid syntax", text::Quote(text)), ErrorKind::kSyntax);
  }
  return value;
}

}  // namespace

// The API base default is set here rather than at the field, so it comes from the API client's
// constant.
MetricAgentOptions::MetricAgentOptions() : api_uri(apiclient::kDefaultBaseURI) {}

void DeclareAndParse(config::Config& cfg, AgentOptions& opts, const dbagent::StepInputs& inputs) {
  // The Panic is raised before anything is declared, so an unnamed registry is left untouched.
  if (cfg.Name.empty()) throw Panic("Config not set");
  DeclareMetricAgentOptions(cfg, opts.metric);
  dbagent::ConfigInit(cfg, opts.db, inputs);
}

void NormalizeSampleLengths(int& max_sample_length, int& max_important_sample_length) {
  // Out-of-range values go to the maximum, not to the nearest bound. Both 0 and 70000 become
  // 63488.
  auto clamp = [](int& v) {
    if (v < 1 || v > kMaxSampleLength) v = kMaxSampleLength;
  };
  clamp(max_sample_length);
  clamp(max_important_sample_length);
  // The comparison runs after clamping, so it sees valid values: (4096, 2000) becomes (4096,
  // 4096).
  if (max_important_sample_length < max_sample_length) {
    max_important_sample_length = max_sample_length;
  }
}

Result<uint64_t> ReadQueryID(std::string_view text) {
  // A 16-character text skips the decimal reading, so "0000000000000010" is hexadecimal 16.
  // Shorter texts try decimal first, so "10" is 10, while "ff" fails as decimal and becomes 255.
  if (text.size() != 16) {
    auto decimal = ParseDigits(text, 10);
    // A decimal 0 falls through to the hexadecimal reading, which for "0" also yields 0. A decimal
    // range error is discarded; only the hexadecimal error is returned.
    if (decimal && *decimal != 0) return *decimal;
  }
  return ParseDigits(text, 16);
}

}  // namespace pd::metricagent

namespace pd::dbagent {
namespace {

// The query digest's two-character delimiters as an option value.
class DelimitersValue final : public config::Value {
 public:
  // Only a reference is kept, so the delimiters flag must outlive the registry that holds this
  // value.
  explicit DelimitersValue(digest::delimitersFlag& flag) : flag_(flag) {}
  Status Set(std::string_view text) override { return flag_.Set(text); }
  std::string String() const override { return flag_.String(); }

 private:
  digest::delimitersFlag& flag_;
};

void DeclareDbAgentOptions(config::Config& cfg, DbAgentOptions& o) {
  cfg.Hide({"license", "help-secret", "disable-tagging", "disable-db-metrics",
            "disable-user-metrics", "disable-caller-metrics", "digest-stopwords",
            "enable-cardinality-metrics", "max-cardinality-slots", "dry-run", "tag-blacklist"});
  cfg.Add(&o.license, "license", "Print the usage terms of this program");
  cfg.Add(&o.help_secret, "help-secret", "Print all configuration options");
  cfg.Add(&o.log_level, "log-level",
          fmt::format("Logging level ({}, {}, ... {})", log::String(log::kDisabled),
                      log::String(log::kFatal), log::String(log::kDebug)));
  cfg.Add(&o.disable_tagging, "disable-tagging", "Disable query comment tagging feature");
  cfg.Add(&o.disable_db_metrics, "disable-db-metrics", "Disable per-DB metrics for queries");
  cfg.Add(&o.disable_user_metrics, "disable-user-metrics", "Disable per-user metrics for queries");
  cfg.Add(&o.disable_caller_metrics, "disable-caller-metrics",
          "Disable per-host metrics for queries");
  cfg.Add(&o.host_id, "host-id", "Perform work related to this host ID");
  cfg.Add(&o.digest_metrics, "digest-metrics",
          "Digest numbers in database/schema/keyspace/table/collection/column/index names");
  cfg.Add(&o.digest_hex_in_object_names, "digest-hex-in-object-names",
          "Digest hex values in object names (disabling only supported in SQL dbs)");
  cfg.Add(&o.digest_stopwords, "digest-stopwords",
          "List of comma separated words that trigger digest truncation");
  cfg.Add(&o.max_sample_slots, "max-sample-slots",
          "Max number of families to simultaneously keep sample data for");
  // tag-delimiters is registered through Flags().Var instead of Add because it is bound to the
  // digest's process-wide delimiters, not to a field of DbAgentOptions.
  cfg.Flags().Var(std::make_unique<DelimitersValue>(digest::TagDelimiters()), "tag-delimiters",
                  "A 2-character string representing the delimiters between name-value pairs "
                  "and tags, respectively");
  cfg.Add(&o.max_tag_slots, "max-tag-slots",
          "Max number of query tags to remember in order to avoid sending duplicates");
  cfg.Add(&o.tag_denylist, "tag-denylist", "List of comma separated tags to be ignored");
  // Both tag-denylist and the hidden tag-blacklist write the same field.
  cfg.Add(&o.tag_denylist, "tag-blacklist", "DEPRECATED");
  cfg.Add(&o.tag_allowlist, "tag-allowlist", "List of comma separated tags to be allowed");
  cfg.Add(&o.enable_query_tags, "enable-query-tags",
          "Enable collecting and sending query tags to the API");
  cfg.Add(&o.dry_run, "dry-run", "If enabled, writes to the API are muted");
  cfg.Add(&o.max_avg_digest_rate, "max-avg-digest-rate",
          "Maximum number of digests to send on average");
  cfg.Add(&o.enable_cardinality_metrics, "enable-cardinality-metrics", "DEPRECATED");
  cfg.Add(&o.max_cardinality_slots, "max-cardinality-slots", "DEPRECATED");
  cfg.Add(&o.sample_interval, "sample-interval",
          "Number of seconds between mandatory sampling (per family)");
  cfg.Add(&o.sample_min_family_time, "sample-min-family-time",
          "Minimum total family time in seconds to consider for sampling");
  cfg.Add(&o.sample_rate_limit, "sample-rate-limit", "Minimum seconds between samples");
  cfg.Add(&o.max_sample_length, "max-sample-length",
          "Max length [truncation] for queries to be sampled");
  cfg.Add(&o.max_important_sample_length, "max-important-sample-length",
          "Max length [truncation] for important queries to be sampled");
  cfg.Add(&o.query_log, "query-log",
          "CSV file to log queries as they are first seen. Logging is disabled if this parameter "
          "is empty.");
}

}  // namespace

void ConfigInit(config::Config& cfg, DbAgentOptions& opts, const StepInputs& inputs) {
  DeclareDbAgentOptions(cfg, opts);
  // A parse error ends the process before the help-secret or license flags are looked at.
  if (Status parsed = cfg.Parse(inputs.process); !parsed) log::Fatal(parsed.error());
  if (opts.help_secret) {
    cfg.Usage(true, *inputs.process.out);
    // Exiting here keeps help-secret from requiring a host id.
    pd::Exit(0);
  }
  if (opts.license) {
    *inputs.process.out << inputs.license_notice << '\n';
    pd::Exit(0);
  }
  // The level is applied only after parsing, so the parsed log-level takes effect.
  log::SetLevel(opts.log_level);
  // A host id of 0 is fatal, and 0 is also the field's default, so the option must be given.
  if (opts.host_id == 0) log::Fatal("host-id flag required.");
}

}  // namespace pd::dbagent
