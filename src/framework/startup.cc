/*
 * Turns parsed options into a running agent's foundation, filling one `Startup` that later tasks
 * read. ConfigInit parses the options, then Foundation pins the process, creates the API client
 * and network set-up, merges any fetched configuration, opens the log and takes the lock. It then
 * starts detached signal threads, reports the configuration, checks in, and fills the digest,
 * sample, binding and credential settings. The detached threads hold shared pointers taken from
 * `Startup` rather than references, so each one keeps its own copy alive. The host type lives in a
 * mutex-guarded global, because ConfigInit reads it and so SetHostType must come first.
 */
#include "framework/startup.h"

#include <malloc.h>
#include <re2/re2.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <thread>
#include <utility>

#include "base/process.h"
#include "base/text.h"
#include "digest/digest.h"
#include "host/bindings.h"
#include "host/locking.h"
#include "host/netns.h"
#include "host/os.h"
#include "host/profiles.h"
#include "log/log.h"
#include "log/pathpart.h"
#include "net/http.h"
#include "net/sgclient.h"
#include "net/xnet.h"
#include "sched/checkin.h"
#include "sched/features.h"
#include "sched/robustly.h"

namespace pd::metricagent {
namespace {

using features::ServiceState;
using features::ServiceStateSeverity;

// Guards the host type for SetHostType and HostType, which may run on different threads; HostType
// returns a copy taken under the lock.
std::mutex g_host_type_mu;
std::string g_host_type;  // guarded by g_host_type_mu

// The CPU to stay on: the one this thread runs on when it is allowed, else the first allowed.
std::optional<int> ChooseCpu(const cpu_set_t& allowed) {
  // sched_getcpu gives -1 on failure, and the sign check keeps that out of CPU_ISSET. With allowed
  // {2,3} on CPU 1, the scan returns 2; nullopt comes only from an empty mask.
  int current = sched_getcpu();
  if (current >= 0 && CPU_ISSET(current, &allowed)) return current;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) return cpu;
  }
  return std::nullopt;
}

// Threads started later inherit what is set for these.
std::vector<pid_t> ThreadsOfThisProcess() {
  std::vector<pid_t> tids = os::ThreadIDs();
  // When no thread ids can be listed, the calling thread's own id is used, so at least this thread
  // is affected.
  if (tids.empty()) tids.push_back(static_cast<pid_t>(syscall(SYS_gettid)));
  return tids;
}

void PinToOneCpu() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // Pid 0 reads the calling thread's mask. On failure nothing is pinned and start-up goes on.
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    log::Warnf("can't read the processors this agent may use: {}", ErrnoText(errno));
    return;
  }
  std::optional<int> cpu = ChooseCpu(allowed);
  // An empty mask leaves every thread's affinity as it was.
  if (!cpu) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(*cpu, &one);
  // Affinity is set per thread id; a failure for one thread is logged and the rest are still
  // pinned.
  for (pid_t tid : ThreadsOfThisProcess()) {
    if (sched_setaffinity(tid, sizeof one, &one) != 0) {
      log::Warnf("can't keep thread {} on processor {}: {}", tid, *cpu, ErrnoText(errno));
    }
  }
}

// On the one processor, the tasks a tick wakes then run one after the other instead of each
// preempting the thread that woke it (a switch there and back per task), and no task preempts the
// server it watches. Batch scheduling keeps the agent's fair share of the processor.
void ScheduleAsBatch() {
  const sched_param param{};  // 0, the only priority of batch scheduling
  for (pid_t tid : ThreadsOfThisProcess()) {
    // Each thread's policy is set separately; a refused change is only logged.
    if (sched_setscheduler(tid, SCHED_BATCH, &param) != 0) {
      log::Warnf("can't schedule thread {} as a batch job: {}", tid, ErrnoText(errno));
    }
  }
}

void OpenLog(const Startup& s, const StartupInputs& inputs) {
  const MetricAgentOptions& m = s.options.metric;
  if (m.log_type == "file") {
    // For log_dir "/var/log", agent "agent" and host 42 this gives "/var/log/agent_42.log".
    std::string path =
        (std::filesystem::path(m.log_dir) / fmt::format("{}_{}.log", s.agent_name, s.host_id))
            .string();
    logfile::Options opts;
    // The option is multiplied by 1000000, so 10 gives a limit of 10000000.
    opts.MaxSize = m.log_max_size * 1000000;
    opts.MaxBackups = m.log_max_backups;
    opts.CaptureStderr = true;
    opts.CaptureStdout = true;
    if (Status st = log::UseLogfile(path, &opts); !st) log::Fatal(st.error());
  } else if (m.log_type == "syslog") {
    Status st = log::UseSyslog(fmt::format("{}_{}", s.agent_name, s.host_id), inputs.syslog_socket);
    if (!st) log::Fatal(st.error());
  } else if (m.log_type != "stderr") {
    log::Fatalln("illegal value for --log-type:", m.log_type);
  }
}

void LockInstance(const Startup& s) {
  // A supervisor's child skips the lock; otherwise the lock is named "<agent>_<host>" under
  // lock_dir, and a held lock exits with status 5.
  if (options::IsSupervisorChild()) return;
  Status locked = locking::LockProcess(s.options.metric.lock_dir,
                                       fmt::format("{}_{}", s.agent_name, s.host_id));
  if (!locked) {
    std::cerr << "another instance appears to be running" << std::endl;
    pd::Exit(5);
  }
}

void StartSignalTasks(Startup& s, const StartupInputs& inputs) {
  // Capacity 1; signals 50 and 51 are delivered into this queue and read by the thread below.
  auto dyn_signals = std::make_shared<Chan<int>>(1);
  signals::Notify(dyn_signals, {signals::kSampleTextOff, signals::kSampleTextOn});
  const bool allowed = s.options.metric.dyn_sample_text;
  // The thread shares ownership of the AtomicBool with `samples`, so the switch outlives `s` even
  // though the thread is detached.
  std::thread([dyn_signals, allowed, dyn = s.samples.dyn_sample_text] {
    NameThisThread("dynSampleText");
    HandleDynSampleText(*dyn_signals, allowed, *dyn);
  }).detach();

  signals::TerminationOptions term;
  term.agent_name = s.agent_name;
  term.version = s.version;
  // Captures the API seams by shared pointer, so the shutdown event can still be sent from the
  // detached thread.
  term.send_event = [api = s.api, host = s.host_id](const std::string& message) {
    return checkin::SendShutdownEvent(*api, host, message);
  };
  term.cleanup = inputs.cleanup;
  std::thread([term = std::move(term)] {
    NameThisThread("signals");
    signals::HandleStandardSignals(term);
  }).detach();
}

void ReportConfiguration(config::Config& cfg, const Startup& s) {
  // A failed report is only warned about; start-up goes on.
  apiclient::Reply reply =
      s.api_client->Agents.ReportConfig(s.host_id, s.agent_name, ConfigReport(cfg));
  if (!reply.error.ok()) log::Warnf("can't report config to API: {}", reply.error.error());
}

void StartProfileSender(const Startup& s) {
  prof::SendFunc send = prof::APISender(*s.api_client, s.host_id, s.agent_name);
  std::thread([option = s.options.metric.profiling, send = std::move(send)] {
    NameThisThread("profiles");
    // The sender runs for the life of the process: nothing ever stops it.
    const Signal never;
    Status result = prof::SendProfiles(option, send, never);
    if (!result) log::Print(result.error());
  }).detach();
}

void SetupBinding(Startup& s) {
  std::string& binding = s.options.metric.binding;
  // An empty binding, or one that does not parse as bindings, is kept unchanged.
  if (binding.empty()) return;
  std::optional<ps::Bindings> bindings = ps::ParseBindings(binding);
  if (!bindings) return;
  if (!ps::SetupNetNamespace(bindings)) log::Fatalln("invalid binding namespace", binding);
  std::string joined;
  // Rejoins the parsed addresses with commas: bindings "a" and "b" give "a,b", which replaces the
  // option.
  for (const std::string& bind : bindings->bind()) joined += (joined.empty() ? "" : ",") + bind;
  binding = joined;
}

void SetColumnStrip(const std::string& option, const std::string& expr,
                    const std::vector<std::string>& verbs) {
  if (Status st = digest::SetColumnStripRegexp(expr, verbs); !st) {
    log::Fatalf("Invalid {} regexp {} : {}", option, text::Quote(expr), st.error());
  }
}

void ApplyDigestExpressions(const MetricAgentOptions& m) {
  // The general expression is always set, with no verbs; each per-verb one is set only when given.
  SetColumnStrip("strip-columns-regexp", m.strip_columns_regexp, {});
  const std::pair<const std::string*, const char*> verbs[] = {
      {&m.strip_columns_regexp_insert, "insert"},
      {&m.strip_columns_regexp_select, "select"},
      {&m.strip_columns_regexp_update, "update"}};
  for (const auto& [expr, verb] : verbs) {
    if (!expr->empty()) SetColumnStrip(fmt::format("strip-columns-regexp-{}", verb), *expr, {verb});
  }
  if (!m.digest_protect_regexp.empty()) {
    if (Status st = digest::SetPreserveLiteralRegexp(m.digest_protect_regexp); !st) {
      log::Fatalf("Invalid digest-protect-regexp regexp {} : {}",
                  text::Quote(m.digest_protect_regexp), st.error());
    }
  }
}

void ApplyCommentRestriction(const std::string& pattern, QuerySampleSettings& samples) {
  // "*" sets the restriction but leaves no expression, which the settings read as any comment.
  samples.comment_restriction = !pattern.empty();
  if (pattern.empty() || pattern == "*") return;
  re2::RE2::Options opts;
  // Compile errors are not logged by RE2 itself; they appear once, in the fatal line.
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(pattern, opts);
  if (!re->ok()) {
    log::Fatalf("Invalid query-comment-pattern regexp {} : {}", text::Quote(pattern), re->error());
  }
  samples.comment_expression = std::move(re);
}

void AnnounceSampling(Startup& s) {
  const MetricAgentOptions& m = s.options.metric;
  // Precedence: disabled sampling wins over disabled text, and the gateway is set up only when
  // both are on and a gateway address is given.
  if (m.disable_sampling) {
    log::Print(m.dyn_sample_text ? "Sampling is disabled by default but can be runtime-enabled"
                                 : "Sampling is disabled: Samples will not be sent to the API");
  } else if (m.disable_sampling_text) {
    log::Print(m.dyn_sample_text
                   ? "Sample text is disabled by default but can be runtime-enabled"
                   : "Sample text is disabled: Samples will have text stripped before they are "
                     "sent to the API");
  } else if (!m.security_gateway.empty()) {
    log::Println("Sample text will be sent to Security Gateway at",
                 RedactedURL(m.security_gateway));
    sgclient::SetBaseURI(m.security_gateway);
    s.gateway_client = sgclient::NewClient("");
    // Aliasing pointer: it shares ownership of the whole client while pointing at its Queries
    // member, so the service lives as long as any holder of samples.gateway.
    s.samples.gateway = std::shared_ptr<const sgclient::QueriesService>(s.gateway_client,
                                                                        &s.gateway_client->Queries);
  }
}

void FillSampleSettings(Startup& s) {
  const MetricAgentOptions& m = s.options.metric;
  s.samples.disable_sampling = m.disable_sampling;
  s.samples.disable_sampling_text = m.disable_sampling_text;
  if (!m.sample_text_whitelist.empty()) {
    ReadSampleTextWhitelist(m.sample_text_whitelist, *s.samples.whitelist);
  }
}

void ApplyDigestSettings(Startup& s) {
  MetricAgentOptions& m = s.options.metric;
  digest::SetScanLimit(m.max_digest_length);
  // Reads the limit back, so the option holds the value the digest module actually uses.
  m.max_digest_length = static_cast<int>(digest::ScanLimit());
  digest::SetStopwords(s.options.db.digest_stopwords.items());
  digest::SetDenylistedTags(s.options.db.tag_denylist.items());
  digest::SetAllowlistedTags(s.options.db.tag_allowlist.items());
  ApplyQueryTagRule(s.options.db);
  ApplyDigestExpressions(m);
}

// Steps up to the lock: the client, the network, the fetched configuration and the log.
void Foundation(config::Config& cfg, Startup& s, const StartupInputs& inputs) {
  MetricAgentOptions& m = s.options.metric;
  dbagent::DbAgentOptions& db = s.options.db;
  // Runs before any client or task thread starts, so threads created later inherit the pinning and
  // batch scheduling.
  LimitToOneProcessor();
  apiclient::SetBaseURI(m.api_uri);
  s.api_client = apiclient::NewClient(m.api_token);
  s.api = std::make_shared<ApiSeams>(*s.api_client);
  if (Status st = xnet::NetSetup(m.proxy_uri, m.override_os_certs, m.skip_certs); !st) {
    robustly::Fatalln(4, "bad proxy:", st.error());
  }
  // The fetch happens before the sample lengths are normalized and the log is opened, so fetched
  // values for those options take effect; a failed fetch exits with status 7.
  if (m.fetch_config) {
    auto fetched = s.api_client->Agents.GetConfig(s.host_id, s.agent_name);
    if (!fetched.error.ok()) {
      robustly::Fatalln(7, "failed to get config from the API:", fetched.error.error());
    }
    ApplyFetchedConfig(cfg, std::move(fetched.value));
  }
  NormalizeSampleLengths(db.max_sample_length, db.max_important_sample_length);
  s.api_client->SetReadOnly(db.dry_run);
  OpenLog(s, inputs);
  log::SetLevel(db.log_level);
  s.api_client->SetLogger([](const std::string& message) { log::Warn(message); });
  LockInstance(s);
  // Checked after the log is open, so its fatal line goes to the configured log.
  if (m.tags_sync_mode != "merge" && m.tags_sync_mode != "mirror") {
    log::Fatalf("Illegal value for --tags-sync-mode: {}", text::Quote(m.tags_sync_mode));
  }
}

void SendHostTags(const Startup& s) {
  const std::vector<std::string>& entries = s.options.metric.host_tags.items();
  if (entries.empty()) return;
  std::vector<tags::Tag> list;
  // Each host tag is sent as a name with an empty value.
  for (const std::string& entry : entries) list.push_back({entry, ""});
  log::Println("Host tagged as:", tags::FormatTags(list));
  std::shared_ptr<Chan<tags::TagsPayload>> source = s.tag_syncer->AddSource("HostTags");
  // One payload, then the source is closed: host tags are sent once per start.
  source->send({std::move(list), {}});
  source->close();
}

}  // namespace

void SetHostType(std::string type) {
  std::lock_guard lock(g_host_type_mu);
  g_host_type = std::move(type);
}

std::string HostType() {
  std::lock_guard lock(g_host_type_mu);
  return g_host_type;
}

void LimitToOneProcessor() {
  PinToOneCpu();
  ScheduleAsBatch();
  // Skipped when MALLOC_ARENA_MAX is set, so the environment's value is kept; mallopt returns 1 on
  // success.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr && mallopt(M_ARENA_MAX, 1) != 1) {
    log::Warn("can't limit the agent to one malloc arena");
  }
}

void ApplyFetchedConfig(config::Config& cfg, std::map<std::string, std::string> values) {
  // Removed before merging, so the API can never change the dynamic sample-text permission.
  values.erase("dyn-sample-text");
  cfg.SetMultipleWithSource("api", values);
}

std::string RedactedURL(const std::string& value) {
  Result<xnet::URL> url = xnet::ParseURL(value);
  // Text that does not parse as a URL is passed to RedactText; a parsed URL without user
  // information is returned unchanged.
  if (!url) return xnet::RedactText(value);
  return url->has_user ? url->Redacted() : value;
}

apiclient::ConfigData ConfigReport(config::Config& cfg) {
  apiclient::ConfigData data;
  for (auto& [name, option] : cfg.CurrentConfig()) {
    // A password written into a URL option (a proxy's, typically) stays on the host.
    std::string value = kURLOptions.contains(name) ? RedactedURL(option.Value) : option.Value;
    // Keyed by option name, so each option appears once in the report.
    data.Elems[name] = apiclient::ConfigElem{std::move(value), option.Source, option.Sensitive};
  }
  return data;
}

void ApplyQueryTagRule(dbagent::DbAgentOptions& db) {
  const std::set<std::string> denied(db.tag_denylist.items().begin(),
                                     db.tag_denylist.items().end());
  const std::set<std::string> allowed(db.tag_allowlist.items().begin(),
                                      db.tag_allowlist.items().end());
  const struct {
    const char* tag;
    const char* line;
    bool* disable;
  } rules[] = {
      {"db", "Disabling 'db' query tag metrics", &db.disable_db_metrics},
      {"user", "Disabling 'user' query tag metrics", &db.disable_user_metrics},
      {"origin", "Disabling 'origin' query tags metrics", &db.disable_caller_metrics},
  };
  for (const auto& rule : rules) {
    // A tag stays on only when allowed and not denied. Allowlist {"db"} with an empty denylist
    // disables "user" and "origin" and keeps "db"; the denylist wins over the allowlist.
    if (!allowed.count(rule.tag) || denied.count(rule.tag)) {
      log::Print(rule.line);
      *rule.disable = true;
    }
  }
}

void ReadSampleTextWhitelist(const std::string& text, SampleTextWhitelist& whitelist) {
  std::string_view rest = text;
  for (;;) {
    // Only ", " separates pieces, so "12,34" is read as one piece. "12, 34" sets 12, then 34, and
    // stops at npos.
    size_t at = rest.find(", ");
    std::string_view piece = rest.substr(0, at);
    Result<uint64_t> id = ReadQueryID(piece);
    if (!id) {
      // Ids read before the bad piece stay in the whitelist.
      log::Warnln("Ignoring sample-text-whitelist due to error:", id.error());
      return;
    }
    whitelist.Set(*id, true);
    if (at == std::string_view::npos) return;
    rest.remove_prefix(at + 2);
  }
}

std::string ReplaceCredentialsPlaceholders(std::string path, uint64_t host_id,
                                           const std::string& host_type) {
  auto replace_all = [&path](std::string_view from, const std::string& to) {
    for (size_t at = path.find(from); at != std::string::npos;
         at = path.find(from, at + to.size())) {
      path.replace(at, from.size(), to);
    }
  };
  replace_all("%h", std::to_string(host_id));
  replace_all("%t", host_type);
  return path;
}

void DynSampleTextSignal(int sig, bool dyn_sample_text, AtomicBool& dyn) {
  // Without permission, or without a "Query Samples" feature, the signal is ignored and the switch
  // keeps its value.
  if (!dyn_sample_text) return;
  std::shared_ptr<features::Feature> feature = features::Default().Find("Query Samples");
  if (!feature) return;
  if (sig == signals::kSampleTextOff) {
    log::Print("Resetting dyn sample text");
    // Off clears the switch before the feature shows it; On, below, updates the feature first and
    // sets the switch last.
    dyn.Set(false);
    feature->OverrideOkState(ServiceState::Initializing, ServiceStateSeverity::NotGiven, "");
    feature->SetState(ServiceState::Initializing);
    feature->SetAttribute("dyn", "allowed");
  } else if (sig == signals::kSampleTextOn) {
    log::Print("Enabling dyn sample text");
    feature->OverrideOkState(ServiceState::Uninitialized, ServiceStateSeverity::NotGiven, "");
    feature->SetState(ServiceState::Initializing);
    feature->SetAttribute("dyn", "enabled");
    dyn.Set(true);
  }
}

void HandleDynSampleText(Chan<int>& signals, bool dyn_sample_text, AtomicBool& dyn) {
  while (std::optional<int> sig = signals.recv()) DynSampleTextSignal(*sig, dyn_sample_text, dyn);
}

void ConfigInit(config::Config& cfg, Startup& s, const StartupInputs& inputs) {
  DeclareAndParse(cfg, s.options, {inputs.process, inputs.license_notice});
  MetricAgentOptions& m = s.options.metric;
  // Exits with status 3 before any client or log is set up.
  if (m.api_token.empty()) robustly::Fatalln(3, "api-token flag required.");
  s.host_id = s.options.db.host_id;
  s.agent_name = cfg.Name;
  s.version = cfg.Version.String();
  s.build_version = cfg.BuildVersion;
  Foundation(cfg, s, inputs);

  log::Printf("{} version {} on host {} starting (binding {}), sending to {} and {}", s.agent_name,
              s.version, s.host_id, m.binding, text::FormatList(m.aggr_uri.items()),
              RedactedURL(m.api_uri));
  StartSignalTasks(s, inputs);
  if (m.fetch_config) ReportConfiguration(cfg, s);
  if (!m.profiling.empty()) StartProfileSender(s);
  checkin::Setup(s.agent_name, s.version, s.build_version, s.api);
  checkin::Send(s.host_id);
  checkin::SendStartupEvent(*s.api, s.host_id, s.agent_name, s.version);

  // Every `{RUNDIR}` in the aggregator addresses becomes `run-dir`.
  s.aggr_addresses = log::ReplacePathPartSlice(m.aggr_uri.items(), "{RUNDIR}", m.run_dir);
  robustly::SetAgentRunOptions({m.robust_rate,
                                m.robust_timeout,
                                std::chrono::nanoseconds(0),
                                true,
                                [](const std::string& text) { log::Warn(text); },
                                {}});
  // The sample settings are filled before the tasks that read them start; the binding must be
  // rewritten before it is copied into `s.binding`.
  FillSampleSettings(s);
  SetupBinding(s);
  s.binding = m.binding;
  ApplyDigestSettings(s);
  ApplyCommentRestriction(m.query_comment_pattern, s.samples);
  AnnounceSampling(s);
  auto filter = NewPatternFilter(m.query_whitelist_pattern, m.query_blacklist_pattern);
  // An invalid whitelist or blacklist pattern is fatal.
  if (!filter) log::Fatal(filter.error());
  s.samples.pattern_filter = std::move(*filter);
  // Reads HostType, so SetHostType must have run before ConfigInit.
  s.credentials_file = ReplaceCredentialsPlaceholders(m.credentials_file, s.host_id, HostType());
  // The option is overwritten, so later readers see the replaced path.
  m.credentials_file = s.credentials_file;
  s.ticker = polytick::New(std::chrono::seconds(1), std::chrono::seconds(1));
  // The syncer must exist before SendHostTags adds its "HostTags" source.
  s.tag_syncer = tags::NewSyncer(s.host_id, s.ticker->Subscribe("TagSyncer"), *s.api_client,
                                 m.tags_sync_mode, inputs.tag_syncer);
  SendHostTags(s);
}

}  // namespace pd::metricagent
