#include "support/agent_run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace pd::testing {

namespace {

using namespace std::chrono_literals;

// "via=unix host=42 ts=1700000000 name=redis.status.connected_clients value=3 kind=g"
std::optional<Observation> ParseObservation(const std::string& line) {
  // Fields may come in any order. Unknown keys, and a kind longer than one character, are skipped.
  // A field without '=' rejects the line, and a host, ts or value that is not a number makes
  // stoull, stoll or stod throw to the caller.
  Observation o;
  std::istringstream in(line);
  for (std::string field; in >> field;) {
    std::size_t eq = field.find('=');
    if (eq == std::string::npos) return std::nullopt;
    std::string key = field.substr(0, eq), value = field.substr(eq + 1);
    if (key == "via") {
      o.via = value;
    } else if (key == "host") {
      o.host = std::stoull(value);
    } else if (key == "ts") {
      // "-" marks a line that carries no second, and it maps to the field's default of 0.
      o.ts = value == "-" ? 0 : std::stoll(value);
    } else if (key == "name") {
      o.name = value;
    } else if (key == "value") {
      o.value = std::stod(value);
    } else if (key == "kind" && value.size() == 1) {
      o.kind = value[0];
    }
  }
  // Example: "via=udp name=x value=1" has no kind and is dropped, while "name=x kind=c" alone is
  // kept with host, ts and value left at 0.
  if (o.name.empty() || o.kind == 0) return std::nullopt;
  return o;
}

// The text after the "date time [LEVEL] pid[N] " prefix of a log line.
std::string WithoutPrefix(const std::string& line) {
  // Cuts after the first "] " that follows the first "pid[": "date time [INFO] pid[17] exiting
  // now" gives "exiting now". A line without either marker is returned whole.
  std::size_t pid = line.find("pid[");
  if (pid == std::string::npos) return line;
  std::size_t end = line.find("] ", pid);
  return end == std::string::npos ? line : line.substr(end + 2);
}

// True once an uptime observation of a second after `since` arrived (of a server younger than
// 5 s with `fresh_only`).
bool UptimeAfter(const std::vector<Observation>& obs, int64_t since, bool fresh_only) {
  for (const Observation& o : obs) {
    // The comparison with `since` is strict, so a sample stamped in second `since` itself does not
    // count.
    if (o.name == "redis.status.uptime_in_seconds" && o.ts > since && (!fresh_only || o.value < 5))
      return true;
  }
  return false;
}

}  // namespace

std::optional<SenderReport> FinalSenderReport(const std::string& log) {
  // Groups: 1 is the sender, 2 is cntMetrics, 3 is cntWrites, 4 is cntWriteErrors and 5 is the
  // last error text. cntBytes is matched but not captured, and the double spaces between the
  // counters must be present. Being static, the regex is compiled once.
  static const std::regex kLine(
      R"((\w+)\(\S*\) \(exiting\): cntMetrics=(\d+)  cntBytes=\d+  cntWrites=(\d+)  )"
      R"(cntWriteErrors=(\d+) \(last error: (.*)\))");
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    // The first line that matches gives the report, and with no matching line the result is
    // nullopt.
    if (!std::regex_search(line, m, kLine)) continue;
    return SenderReport{m[1], std::stoul(m[2]), std::stoul(m[3]), std::stoul(m[4]), m[5]};
  }
  return std::nullopt;
}

std::size_t Occurrences(const std::string& in, const std::string& text) {
  std::size_t n = 0;
  // Restarting at at + 1 counts overlapping matches, so "aa" occurs twice in "aaa". An empty
  // `text` counts in.size() + 1.
  for (std::size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + 1)) ++n;
  return n;
}

int64_t LoggedAt(const std::string& line) {
  std::tm tm{};
  // strptime reads only the leading stamp and ignores the rest of the line. tm_isdst = -1 lets
  // mktime apply the local zone's daylight saving, because the stamp is local time.
  if (strptime(line.c_str(), "%Y/%m/%d %H:%M:%S", &tm) == nullptr) return -1;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

std::set<int64_t> InfoSeconds(const std::vector<Observation>& obs) {
  std::set<int64_t> out;
  for (const Observation& o : obs) {
    // The set drops duplicates, so two samples in the same second count once.
    if (o.name == "redis.status.uptime_in_seconds") out.insert(o.ts);
  }
  return out;
}

const std::map<std::string, char> kEverySecond = {
    {"redis.status.uptime_in_seconds", 'd'},
    {"redis.status.total_commands_processed", 'd'},
    {"redis.status.connected_clients", 'g'},
    {"redis.status.used_memory", 'g'},
    {"redis.status.instantaneous_ops_per_sec", 'g'},
    {"redis.status.com_info.tput", 'd'},
    {"agents.pd_redis_metrics.metrics_sent.count", 'c'},
};

std::function<bool(const nlohmann::json&)> EventOfType(const std::string& type) {
  return [type](const nlohmann::json& r) {
    // The object check comes before indexing "type", so a request whose body did not parse (json
    // null) does not match.
    return r["path"] == "/api/v2/events" && r["json"].is_object() && r["json"]["type"] == type;
  };
}

std::vector<nlohmann::json> Matching(const ApiStandin& api,
                                     const std::function<bool(const nlohmann::json&)>& match) {
  std::vector<nlohmann::json> out;
  // Requests re-reads the record file, so each call sees everything recorded up to now, in arrival
  // order.
  for (const nlohmann::json& r : api.Requests()) {
    if (match(r)) out.push_back(r);
  }
  return out;
}

AgentRun::AgentRun(Options opts) : opts_(std::move(opts)) {
  for (const char* sub : {"run/pd-aggregator", "faults", "lock"}) {
    std::filesystem::create_directories(dir_.path() / sub);
  }
  StartAggregator();
  if (opts_.redis) {
    // requirepass comes first, so the server demands the same password that Start writes into the
    // credentials file. The test's redis_args follow it.
    std::vector<std::string> args = {"--requirepass", opts_.password};
    args.insert(args.end(), opts_.redis_args.begin(), opts_.redis_args.end());
    redis.emplace(std::move(args));
    redis_port_ = redis->port();
  } else {
    // Without the managed server the credentials still need a port: either the test's own port or
    // a free one.
    redis_port_ = opts_.redis_port != 0 ? opts_.redis_port : FreeTcpPort();
  }
  // This installs the configuration answer even when the test sets no rules of its own.
  SetApiRules(nlohmann::json::array());
}

void AgentRun::StopAggregator() { aggregator_.reset(); }

void AgentRun::StartAggregator() {
  const std::string aggr_log = dir_ / "aggregator-standin.log";
  // The log is emptied first, so after a restart the marker search below does not find the
  // previous start's line.
  WriteFile(aggr_log, "");
  // The first start asks for any free port with :0. A restart reuses the address found earlier, so
  // the agent's --aggr-uri stays valid.
  const std::string udp = udp_addr_.empty() ? "127.0.0.1:0" : udp_addr_;
  aggregator_.emplace(
      ChildProcess::Options{.argv = {std::string(PD_BINARY_DIR) + "/aggregator-standin", "--unix",
                                     AggregatorSocket(), "--udp", udp, "--out", observations_},
                            .extra_env = {},
                            .log_path = aggr_log,
                            .stdin_path = ""});
  const std::string marker = "listening udp ";
  std::string text;
  // The wait lasts until the marker's line ends with a newline, so the address is never read
  // half-written.
  if (!WaitFor([&] {
        text = ReadFile(aggr_log);
        std::size_t at = text.find(marker);
        return at != std::string::npos && text.find('\n', at) != std::string::npos;
      })) {
    throw std::runtime_error("aggregator-standin did not start: " + text);
  }
  std::size_t at = text.find(marker) + marker.size();
  udp_addr_ = text.substr(at, text.find('\n', at) - at);
}

void AgentRun::SetApiRules(const nlohmann::json& rules) {
  nlohmann::json all = rules;
  // The test's rules come first and the configuration answer is appended last.
  all.push_back({{"method", "GET"}, {"path", std::string(kAgentPath) + "/config"}, {"body", {}}});
  api.SetRules(all);
}

std::string AgentRun::SnifferSocket() const {
  return dir_ / (std::string("run/pd-redis-metrics_") + kHostId + "/ipc");
}

void AgentRun::Start() {
  // The credentials file is rewritten on every Start and made owner-only (0600). The port is
  // written as a JSON string.
  const std::string creds = dir_ / "credentials.json";
  nlohmann::json file = {
      {"host", "127.0.0.1"}, {"port", std::to_string(redis_port_)}, {"pass", opts_.password}};
  WriteFile(creds, file.dump());
  ::chmod(creds.c_str(), 0600);
  std::vector<std::string> argv = {std::string(PD_BINARY_DIR) + "/pd-redis-metrics",
                                   "--host-id",
                                   kHostId,
                                   "--api-token",
                                   opts_.token,
                                   "--api-uri",
                                   api.base_uri() + "/api",
                                   "--credentials-file",
                                   creds,
                                   "--run-dir",
                                   dir_ / "run",
                                   "--log-dir",
                                   FaultDir(),
                                   "--lock-dir",
                                   dir_ / "lock",
                                   "--log-type",
                                   opts_.log_file ? "file" : "stderr"};
  if (opts_.udp_text) {
    // udp_addr_ is the address captured by the latest StartAggregator.
    argv.insert(argv.end(), {"--aggr-uri", udp_addr_, "--aggr-bin-proto=false"});
  } else {
    argv.insert(argv.end(), {"--aggr-uri", "{RUNDIR}/pd-aggregator/ipc.gob"});
  }
  // Test args go after the defaults. The launcher is prepended last, so its command receives the
  // complete agent command line.
  argv.insert(argv.end(), opts_.args.begin(), opts_.args.end());
  argv.insert(argv.begin(), opts_.launcher.begin(), opts_.launcher.end());
  agent.emplace(ChildProcess::Options{.argv = std::move(argv),
                                      .extra_env = {{"SSL_CERT_FILE", api.ca_file()}},
                                      .log_path = log_,
                                      .stdin_path = ""});
}

bool AgentRun::StartSampling() {
  Start();
  // If the authentication line does not appear within 20 s, the observation wait is skipped. The
  // first uptime observation marks the first INFO sample, and 30 s are allowed for it.
  return WaitForLog("authenticated with creds") &&
         WaitForObservations(
             [](const std::vector<Observation>& obs) {
               for (const Observation& o : obs) {
                 if (o.name == "redis.status.uptime_in_seconds") return true;
               }
               return false;
             },
             30s);
}

std::string AgentRun::Log() const {
  std::string out = ReadFile(log_);
  // Output that reached standard error before the log file opened comes first, followed by the
  // file.
  if (opts_.log_file) out += ReadFile(LogFile());
  return out;
}

bool AgentRun::WaitForLog(const std::string& text, std::size_t count,
                          std::chrono::milliseconds timeout) const {
  // The whole log is re-read on each check, so `count` includes every occurrence since the agent
  // started.
  return WaitFor([&] { return Occurrences(Log(), text) >= count; }, timeout);
}

std::vector<Observation> AgentRun::Observations() const {
  std::vector<Observation> out;
  std::istringstream in(ReadFile(observations_));
  // A last line without its newline is still being written.
  for (std::string line; std::getline(in, line) && !in.eof();) {
    // Complete lines that do not parse are skipped rather than reported.
    if (std::optional<Observation> o = ParseObservation(line)) out.push_back(std::move(*o));
  }
  return out;
}

bool AgentRun::WaitForObservations(const std::function<bool(const std::vector<Observation>&)>& done,
                                   std::chrono::milliseconds timeout) const {
  return WaitFor([&] { return done(Observations()); }, timeout);
}

bool AgentRun::WaitForInfoAfter(int64_t after, std::chrono::milliseconds timeout) const {
  return WaitForObservations(
      [&](const std::vector<Observation>& obs) { return UptimeAfter(obs, after, false); }, timeout);
}

bool AgentRun::WaitForNewServerSince(int64_t since, std::chrono::milliseconds timeout) const {
  return WaitForObservations(
      [&](const std::vector<Observation>& obs) { return UptimeAfter(obs, since, true); }, timeout);
}

AgentRun::Ending AgentRun::Terminate(const std::function<void()>& meanwhile) {
  Ending end;
  // The clock starts before the signal, so `took` spans delivery through exit, with `meanwhile`
  // running inside that window.
  auto start = std::chrono::steady_clock::now();
  agent->Signal(SIGTERM);
  if (meanwhile) meanwhile();
  std::optional<int> status = agent->Wait(30s);
  end.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  // If the wait times out or the agent is killed by a signal, status stays empty.
  if (status && WIFEXITED(*status)) end.status = WEXITSTATUS(*status);
  std::string log = Log();
  while (!log.empty() && log.back() == '\n') log.pop_back();
  // Trailing newlines are stripped first so that rfind lands on the last non-empty line. If there
  // is no newline, npos + 1 wraps to 0 and the whole log is taken.
  end.last_line = WithoutPrefix(log.substr(log.rfind('\n') + 1));
  return end;
}

SenderReport AgentRun::TerminateCleanly(const std::function<void()>& meanwhile) {
  Ending end = Terminate(meanwhile);
  const std::string log = Log();
  // EXPECT rather than ASSERT, so every check is reported and a report is still returned.
  EXPECT_EQ(end.status, 0) << log;
  EXPECT_LT(end.took.count(), 5500);
  EXPECT_EQ(end.last_line, kExitLine) << log;
  std::optional<SenderReport> report = FinalSenderReport(log);
  EXPECT_TRUE(report) << "no final report of the aggregator sender in " << log;
  // When no report line was found, an all-zero SenderReport is returned.
  return report.value_or(SenderReport{});
}

}  // namespace pd::testing
