// The pd-redis-metrics binary started as a child process: every start-up outcome with its status
// and message, and, against the API stand-in, the configuration fetch and report, the check-in
// and start-up event, the log file, the instance lock, and signals 50 and 51 as the "Query
// Samples" feature shows them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/api_standin.h"
#include "support/support.h"

namespace pd::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kBinary = std::string(PD_BINARY_DIR) + "/pd-redis-metrics";

struct Outcome {
  int status = -1;  // the exit status; -1 when the agent did not exit by itself
  std::string output;
};

// Runs the agent to its end with `args` and returns its status and everything it printed.
Outcome RunToExit(const TempDir& dir, std::vector<std::string> args,
                  std::map<std::string, std::string> env = {}) {
  const std::string log = dir / "output.txt";
  args.insert(args.begin(), kBinary);
  ChildProcess agent({args, std::move(env), log, ""});
  std::optional<int> status = agent.Wait(60s);
  Outcome out;
  if (status && WIFEXITED(*status)) out.status = WEXITSTATUS(*status);
  out.output = ReadFile(log);
  return out;
}

// Options that get an agent past the token and the fetch, logging to standard error, its lock in
// `dir`, its API requests refused at once.
std::vector<std::string> Runnable(const TempDir& dir, std::vector<std::string> more) {
  std::vector<std::string> args = {"--host-id",
                                   "77",
                                   "--api-token",
                                   "token",
                                   "--fetch-config=false",
                                   "--log-type",
                                   "stderr",
                                   "--lock-dir",
                                   dir / "lock",
                                   "--api-uri",
                                   "http://127.0.0.1:" + std::to_string(FreeTcpPort()) + "/api"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

struct ExitCase {
  std::string name;
  std::vector<std::string> args;  // after the runnable options, or alone when `alone`
  bool alone;
  int status;
  std::string text;
};

TEST(StartupExitTest, EveryOutcomeWithItsStatusAndMessage) {
  TempDir files;
  WriteFile(files / "bad.json", "{not json");
  const ExitCase cases[] = {
      {"no options", {}, true, 1, "[FATAL] pid["},
      {"no options text", {}, true, 1, "host-id flag required."},
      {"no token", {"--host-id", "9"}, true, 3, "api-token flag required."},
      {"help-secret", {"--help-secret"}, true, 0, "-robust-rate=\"1\""},
      {"license", {"--license"}, true, 0, "(Debian package libcurl4-openssl-dev)"},
      {"version", {"--version"}, true, 0, "pd-redis-metrics version 1.8.429\n"},
      {"help",
       {"--help"},
       true,
       0,
       "pd-redis-metrics is the Palimond metrics agent for one Redis server\n"},
      {"help-json",
       {"--help-json"},
       true,
       0,
       "{\"name\":\"pd-redis-metrics\",\"version\":\"1.8.429\""},
      {"build-version", {"--build-version"}, true, 0, "linux/"},
      {"bad value",
       {"--host-id", "abc"},
       true,
       1,
       "invalid value \"abc\" for flag -host-id: parse error"},
      {"bad delimiters", {"--tag-delimiters", "abc"}, false, 1, "too many delimiters provided"},
      {"config file not JSON", {"--config-file", files / "bad.json"}, false, 1, "[FATAL]"},
      {"bad proxy", {"--proxy-uri", "ftp://proxy:21"}, false, 4, "bad proxy: "},
      {"log type", {"--log-type", "Syslog"}, false, 1, "illegal value for --log-type: Syslog"},
      {"log dir",
       {"--log-type", "file", "--log-dir", "/proc/self/no-such-dir"},
       false,
       1,
       "/proc/self/no-such-dir/pd-redis-metrics_77.log"},
      {"lock dir", {"--lock-dir", "/proc/self/no-such-dir"}, false, 1, "[FATAL]"},
      {"binding namespace",
       {"--binding", "HN=0123456789ab@(127.0.0.1:6379)"},
       false,
       1,
       "invalid binding namespace HN=0123456789ab@(127.0.0.1:6379)"},
      {"tags sync mode",
       {"--tags-sync-mode", "Merge"},
       false,
       1,
       "Illegal value for --tags-sync-mode: \"Merge\""},
      {"strip",
       {"--strip-columns-regexp", "("},
       false,
       1,
       "Invalid strip-columns-regexp regexp \"(\" : error parsing regexp: missing ): ("},
      {"strip insert",
       {"--strip-columns-regexp-insert", "a("},
       false,
       1,
       "Invalid strip-columns-regexp-insert regexp \"a(\" : "},
      {"strip select",
       {"--strip-columns-regexp-select", "("},
       false,
       1,
       "Invalid strip-columns-regexp-select regexp \"(\" : "},
      {"strip update",
       {"--strip-columns-regexp-update", "("},
       false,
       1,
       "Invalid strip-columns-regexp-update regexp \"(\" : "},
      {"protect",
       {"--digest-protect-regexp", "["},
       false,
       1,
       "Invalid digest-protect-regexp regexp \"[\" : "},
      {"comment pattern",
       {"--query-comment-pattern", "("},
       false,
       1,
       "Invalid query-comment-pattern regexp \"(\" : missing ): ("},
      {"whitelist pattern",
       {"--query-whitelist-pattern", "("},
       false,
       1,
       "Invalid whitelist pattern: missing ): ("},
      {"blacklist pattern",
       {"--query-blacklist-pattern", "("},
       false,
       1,
       "Invalid blacklist pattern: missing ): ("},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Outcome out = RunToExit(dir, c.alone ? c.args : Runnable(dir, c.args));
    EXPECT_EQ(out.status, c.status) << out.output;
    EXPECT_THAT(out.output, HasSubstr(c.text));
  }
}

json Find(const ApiStandin& api, const std::string& method, const std::string& path) {
  for (const json& r : api.Requests()) {
    if (r["method"] == method && r["path"] == path) return r;
  }
  return nullptr;
}

class StartupApiTest : public ::testing::Test {
 protected:
  std::vector<std::string> Args(std::vector<std::string> more) {
    std::vector<std::string> args = {kBinary,
                                     "--host-id",
                                     "4242",
                                     "--api-token",
                                     "secret-token-text",
                                     "--api-uri",
                                     api_.base_uri() + "/api",
                                     "--lock-dir",
                                     dir_ / "lock",
                                     "--run-dir",
                                     dir_ / "run"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  static constexpr const char* kAgentPath = "/api/v2/hosts/4242/agents/pd-redis-metrics";

  ApiStandin api_{ApiStandin::Options{false}};
  TempDir dir_;
};

TEST_F(StartupApiTest, FetchFailureEndsWithSeven) {
  api_.SetRules(json::parse(R"([{"path":"/api/v2/hosts/4242/agents/pd-redis-metrics/config",
                                 "status":500}])"));
  ChildProcess agent({Args({"--log-type", "stderr"}), {}, dir_ / "out.txt", ""});
  std::optional<int> status = agent.Wait(60s);
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 7);
  EXPECT_THAT(ReadFile(dir_ / "out.txt"), HasSubstr("failed to get config from the API: "));
}

TEST_F(StartupApiTest, ConfigurationCheckInEventLogFileAndLock) {
  api_.SetRules(json::array({{{"method", "GET"},
                              {"path", std::string(kAgentPath) + "/config"},
                              {"body",
                               {{"run-dir", "/api/run"},
                                {"log-max-backups", "9"},
                                {"dyn-sample-text", "true"},
                                {"no-such-option", "1"},
                                {"fault-duration", "not a duration"}}}}}));
  std::filesystem::create_directories(dir_ / "logs");
  ChildProcess agent(
      {Args({"--log-type", "file", "--log-dir", dir_ / "logs"}), {}, dir_ / "out.txt", ""});
  ASSERT_TRUE(api_.WaitForRequest(RequestTo("POST", "/api/v2/events"), 30s).has_value());

  json report = Find(api_, "PUT", std::string(kAgentPath) + "/config/current")["json"]["Elems"];
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["run-dir"], (json{{"value", dir_ / "run"}, {"source", "cmdline"}}));
  EXPECT_EQ(report["log-max-backups"], (json{{"value", "9"}, {"source", "api"}}));
  EXPECT_EQ(report["dyn-sample-text"], (json{{"value", "false"}}));
  // Names that are no option and values of the wrong kind are dropped, not fatal.
  EXPECT_FALSE(report.contains("no-such-option"));
  EXPECT_FALSE(report["fault-duration"].contains("source"));
  EXPECT_EQ(report["api-token"],
            (json{{"value", "<sensitive>"}, {"source", "cmdline"}, {"sensitive", true}}));
  for (const json& r : api_.Requests()) {
    EXPECT_THAT(r["body"].get<std::string>(), Not(HasSubstr("secret-token-text"))) << r["path"];
  }

  json checkin = Find(api_, "POST", std::string(kAgentPath) + "/checkin")["json"];
  EXPECT_EQ(checkin["pid"], agent.pid());
  EXPECT_EQ(checkin["version"], "1.8.429");
  json event = Find(api_, "POST", "/api/v2/events")["json"];
  EXPECT_EQ(event["type"], "Agent Startup");
  EXPECT_EQ(event["host"], 4242);
  EXPECT_EQ(event["message"], "pd-redis-metrics starting version 1.8.429");

  const std::string log = dir_ / "logs/pd-redis-metrics_4242.log";
  ASSERT_TRUE(std::filesystem::exists(log));
  EXPECT_THAT(ReadFile(log),
              HasSubstr("pd-redis-metrics version 1.8.429 on host 4242 starting (binding ), "
                        "sending to [{RUNDIR}/pd-aggregator/ipc.gob 127.0.0.1:8034] and " +
                        api_.base_uri() + "/api"));

  // Every thread of the agent stays on one processor, scheduled as a batch job.
  std::size_t threads_checked = 0;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(agent.pid()) + "/task")) {
    // A thread that ended since it was listed has no status and no policy any more.
    std::string status = ReadFile(task.path() / "status");
    if (status.empty()) continue;
    size_t at = status.find("Cpus_allowed_list:");
    ASSERT_NE(at, std::string::npos);
    std::string cpus = status.substr(at, status.find('\n', at) - at);
    EXPECT_THAT(cpus, ::testing::MatchesRegex("Cpus_allowed_list:\\s+[0-9]+")) << task.path();
    const pid_t tid = std::stoi(task.path().filename().string());
    const int policy = sched_getscheduler(tid);
    if (policy < 0 && errno == ESRCH) continue;
    EXPECT_EQ(policy, SCHED_BATCH) << task.path();
    ++threads_checked;
  }
  // By now the agent runs its main and signal threads at least; fewer means the check missed
  // threads it should have looked at.
  EXPECT_GE(threads_checked, 2u);

  // A second instance for the same host id: refused outside the supervisor, let run under it.
  ChildProcess second({Args({"--log-type", "stderr"}), {}, dir_ / "second.txt", ""});
  std::optional<int> status = second.Wait(60s);
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 5);
  EXPECT_THAT(ReadFile(dir_ / "second.txt"), HasSubstr("another instance appears to be running"));

  ChildProcess supervised(
      {Args({"--log-type", "stderr"}), {{"__PD_SUPERVISOR", "1"}}, dir_ / "third.txt", ""});
  // Its start-up event is the second one the stand-in sees.
  size_t events = 0;
  ASSERT_TRUE(
      api_.WaitForRequest(
              [&events](const json& r) { return r["path"] == "/api/v2/events" && ++events == 2; },
              30s)
          .has_value());
  int stopped = supervised.Stop();
  EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << ReadFile(dir_ / "third.txt");
  EXPECT_THAT(ReadFile(dir_ / "third.txt"), HasSubstr("exiting on terminated"));

  int first = agent.Stop();
  EXPECT_TRUE(WIFEXITED(first) && WEXITSTATUS(first) == 0);
}

// The features list's "Query Samples" entry with its "dyn" attribute equal to `dyn`.
std::function<bool(const json&)> QuerySamplesDyn(const std::string& dyn) {
  return [dyn](const json& r) {
    if (r["method"] != "POST" ||
        r["path"].get<std::string>().find("/features") == std::string::npos) {
      return false;
    }
    for (const json& f : r["json"]) {
      if (f["name"] == "Query Samples" && f["attributes"]["dyn"] == dyn) return true;
    }
    return false;
  };
}

TEST_F(StartupApiTest, SignalsFiftyAndFiftyOneSwitchSampleTextOnTheFeature) {
  // The configuration is fetched: without fetching, the agent would end at its first failed
  // connection to Redis, of which this test runs none.
  ChildProcess agent(
      {Args({"--log-type", "stderr", "--dyn-sample-text", "--disable-sampling-text"}),
       {},
       dir_ / "out.txt",
       ""});
  // The features go out 15 s after they are registered and then at most every 15 s; a signal
  // before the registration is ignored, so the first publication is the starting point.
  std::optional<size_t> first = api_.WaitForRequest(QuerySamplesDyn("allowed"), 60s);
  ASSERT_TRUE(first) << ReadFile(dir_ / "out.txt");
  agent.Signal(51);
  std::optional<size_t> enabled = api_.WaitForRequest(QuerySamplesDyn("enabled"), 60s, *first + 1);
  ASSERT_TRUE(enabled) << ReadFile(dir_ / "out.txt");
  agent.Signal(50);
  ASSERT_TRUE(api_.WaitForRequest(QuerySamplesDyn("allowed"), 60s, *enabled + 1))
      << ReadFile(dir_ / "out.txt");
  int stopped = agent.Stop();
  EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0);
  std::string out = ReadFile(dir_ / "out.txt");
  EXPECT_THAT(out, HasSubstr("Enabling dyn sample text"));
  EXPECT_THAT(out, HasSubstr("Resetting dyn sample text"));
}

}  // namespace
}  // namespace pd::testing
