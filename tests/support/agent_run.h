// The pd-redis-metrics binary as a child process among its real peers: a redis-server with a
// password, the API stand-in (HTTPS, its CA given to the agent as SSL_CERT_FILE) and the aggregator
// stand-in (a Unix socket under the run directory and a UDP port), all in one temporary directory.
// The agent logs to standard error, which goes to a file the test reads; its fault directory (the
// log-dir option) is a directory of its own.
//
//   AgentRun run({.args = {"--fault-duration", "2s"}});
//   run.Start();
//   ASSERT_TRUE(run.WaitForLog("authenticated with creds"));
//   ... run.Observations(), run.api.Requests(), RedisCli(run.redis->port(), {...}, run.kPassword)
//   ... AgentRun::Ending end = run.Terminate();
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/api_standin.h"
#include "support/support.h"

namespace pd::testing {

// One line of the aggregator stand-in's output.
struct Observation {
  std::string via;  // "unix", "udp" or "udp-text"
  uint64_t host = 0;
  int64_t ts = 0;  // 0 for text lines, which carry no second
  std::string name;
  double value = 0;
  char kind = 0;
};

// The last line of a run that ended cleanly on SIGTERM with its shutdown event delivered.
inline constexpr const char* kExitLine =
    "pd-redis-metrics version 1.8.429 exiting on terminated [event:sent] [extra:clean]";

// The aggregator sender's last report line, "<sender>(<address>) (exiting): cntMetrics=...".
struct SenderReport {
  std::string sender;  // "sendGobsToAggregatorStream", "SendToAggregator", ...
  std::size_t metrics = 0;
  std::size_t writes = 0;
  std::size_t write_errors = 0;
  std::string last_error;  // "<nil>" when there was none
};

class AgentRun {
 public:
  static constexpr const char* kHostId = "4242";
  static constexpr const char* kToken = "e2e-token-not-a-secret";
  static constexpr const char* kPassword = "e2e-redis-password";
  static constexpr const char* kAgentPath = "/api/v2/hosts/4242/agents/pd-redis-metrics";

  struct Options {
    bool redis = true;  // false: the credentials file names a loopback port nobody listens on
    // Text over the aggregator stand-in's UDP port (--aggr-bin-proto=false) in place of the binary
    // protocol over its Unix socket.
    bool udp_text = false;
    std::vector<std::string> args;  // appended to the agent's command line
    // Redis's requirepass, which the credentials file gives the agent, and the API token.
    std::string password = kPassword;
    std::string token = kToken;
    std::vector<std::string> redis_args = {};  // appended to redis-server's command line
    // The agent logs to its file under the log-dir (--log-type file) in place of standard error;
    // Log() reads what reached standard error before the file opened, then the file.
    bool log_file = false;
    // With redis false: the port the credentials file names, where the test serves Redis itself
    // (0: a loopback port nobody listens on).
    int redis_port = 0;
    // A command the agent's command line is appended to, such as one that starts it in namespaces
    // of its own; it must end by executing the agent, which keeps the process id (empty: the agent
    // is started directly).
    std::vector<std::string> launcher = {};
  };

  // Starts the peers; the agent starts with Start.
  explicit AgentRun(Options opts);
  AgentRun(const AgentRun&) = delete;
  AgentRun& operator=(const AgentRun&) = delete;

  void Start();
  // Start, then true once the agent reached Redis and its first INFO sample arrived.
  bool StartSampling();

  // Answers for the API stand-in, tried before the configuration answer every run has.
  void SetApiRules(const nlohmann::json& rules);

  std::string Log() const;
  // The agent's log file with log_file set.
  std::string LogFile() const { return FaultDir() + "/pd-redis-metrics_" + kHostId + ".log"; }
  // The run's temporary directory: the agent's directories, its standard error, the credentials
  // file and the aggregator stand-in's files.
  const std::filesystem::path& Dir() const { return dir_.path(); }
  // True once `text` occurs at least `count` times in the agent's output.
  bool WaitForLog(const std::string& text, std::size_t count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  std::vector<Observation> Observations() const;
  // The aggregator stand-in's output, one line per observation.
  const std::string& ObservationsFile() const { return observations_; }
  // True once `done` holds for what the aggregator stand-in received.
  bool WaitForObservations(const std::function<bool(const std::vector<Observation>&)>& done,
                           std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // True once an INFO sample of a second after `after` arrived.
  bool WaitForInfoAfter(int64_t after,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // True once an INFO sample of a freshly started server (uptime under 5 s) of a second after
  // `since` arrived.
  bool WaitForNewServerSince(int64_t since,
                             std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // Stops the aggregator stand-in, which removes its socket, and starts it again on the same
  // socket and port with its output file emptied.
  void StopAggregator();
  void StartAggregator();
  // Sends `sig` to the running aggregator stand-in (SIGSTOP, SIGCONT, SIGHUP: see its usage).
  void SignalAggregator(int sig) const { aggregator_->Signal(sig); }

  // The directory other agents drop fault files into (the agent's log-dir).
  std::string FaultDir() const { return dir_ / "faults"; }
  // The socket the sniffer agent dials.
  std::string SnifferSocket() const;
  std::string AggregatorSocket() const { return dir_ / "run/pd-aggregator/ipc.gob"; }

  struct Ending {
    std::optional<int> status;  // the exit status; none when the agent did not exit normally
    std::chrono::milliseconds took{0};
    std::string last_line;  // the last line of its output, without its date and pid prefix
  };
  // SIGTERM, then `meanwhile` (when given: what else happens at that moment), then waits up to
  // 30 s for the exit.
  Ending Terminate(const std::function<void()>& meanwhile = nullptr);
  // Terminate, failing the test unless the agent ended with status 0 within 5.5 s and kExitLine
  // as its last line; the aggregator sender's final report, which the test also expects.
  SenderReport TerminateCleanly(const std::function<void()>& meanwhile = nullptr);

 private:
  // Declared first: the agent ends before its peers, and everything before the directory goes.
  const Options opts_;
  TempDir dir_;
  std::string log_ = dir_ / "agent.log";
  std::string observations_ = dir_ / "observations.txt";
  std::string udp_addr_;  // the aggregator stand-in's UDP port, HOST:PORT
  int redis_port_ = 0;
  std::optional<ChildProcess> aggregator_;

 public:
  std::optional<RedisServer> redis;
  ApiStandin api;
  std::optional<ChildProcess> agent;
};

// The seconds of the INFO samples among `obs`.
std::set<int64_t> InfoSeconds(const std::vector<Observation>& obs);

// The metrics every INFO sample carries, with their kinds, and the sender's own count.
extern const std::map<std::string, char> kEverySecond;

// Matches the event requests of this type.
std::function<bool(const nlohmann::json&)> EventOfType(const std::string& type);
// The requests `match` accepts, in order.
std::vector<nlohmann::json> Matching(const ApiStandin& api,
                                     const std::function<bool(const nlohmann::json&)>& match);

std::optional<SenderReport> FinalSenderReport(const std::string& log);

// How often `text` occurs in `in`.
std::size_t Occurrences(const std::string& in, const std::string& text);

// The Unix second of a log line's local "YYYY/MM/DD HH:MM:SS" stamp; -1 when it has none.
int64_t LoggedAt(const std::string& line);

}  // namespace pd::testing
