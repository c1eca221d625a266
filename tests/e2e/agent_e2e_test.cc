// One run of the whole pd-redis-metrics binary against a real redis-server, the API stand-in, the
// aggregator stand-in, a sniffer-like client and fault files of other agents, from the start-up
// event to SIGTERM: metrics each second, a configuration change and its upload, a server restart,
// query samples as a bundle, a fault with its high-alert period, fault directory entries that must
// not be followed, read whole or trusted, and a shutdown that loses no sample. This is also the
// end-to-end run the AddressSanitizer build makes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "queryagent/sniffer_client.h"
#include "support/agent_run.h"

namespace pd::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kSecret = "TOPSECRET-fault-content";

// The seconds in which every metric of kEverySecond arrived with its kind, host and path.
std::set<int64_t> CompleteSeconds(const std::vector<Observation>& obs) {
  std::map<int64_t, std::set<std::string>> seen;
  for (const Observation& o : obs) {
    auto want = kEverySecond.find(o.name);
    if (want != kEverySecond.end() && want->second == o.kind && o.host == 4242 && o.via == "unix") {
      seen[o.ts].insert(o.name);
    }
  }
  std::set<int64_t> complete;
  for (const auto& [ts, names] : seen) {
    if (names.size() == kEverySecond.size()) complete.insert(ts);
  }
  return complete;
}

// True when `seconds` holds `n` consecutive seconds.
bool HasConsecutive(const std::set<int64_t>& seconds, int n) {
  int run = 0;
  int64_t previous = 0;
  for (int64_t s : seconds) {
    run = run > 0 && s == previous + 1 ? run + 1 : 1;
    if (run >= n) return true;
    previous = s;
  }
  return false;
}

// A fault event as another agent of the host writes it: under a temporary name, then renamed.
void DropFault(const std::string& dir, const std::string& name, const std::string& message) {
  json event = {{"start", std::time(nullptr)},
                {"uuid", "0f1e2d3c4b5a69788796a5b4c3d2e1f0"},
                {"host", 4242},
                {"type", "MySQL Server Stall"},
                {"group", ""},
                {"metric", "mysql.status.questions"},
                {"duration", 3.5},
                {"level", "warn"},
                {"score", 0.8},
                {"digest", "0"},
                {"message", message},
                {"meta", ""}};
  WriteFile(dir + "/" + name + ".tmp", event.dump() + "\n");
  std::filesystem::rename(dir + "/" + name + ".tmp", dir + "/" + name);
}

std::vector<std::string> FaultEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  return names;
}

TEST(AgentTest, OneRunFromStartUpToAShutdownThatLosesNothing) {
  AgentRun run({.redis = true, .udp_text = false, .args = {"--fault-duration", "2s"}});
  // Outside the fault directory: what a planted link points at.
  TempDir elsewhere;
  const std::string secret_file = elsewhere / "secret.fault";
  DropFault(elsewhere.path().string(), "secret.fault", kSecret);

  run.Start();
  const std::string agent_path = AgentRun::kAgentPath;
  ASSERT_TRUE(run.api.WaitForRequest(EventOfType("Agent Startup"), 60s)) << run.Log();
  std::optional<size_t> checkin =
      run.api.WaitForRequest(RequestTo("POST", agent_path + "/checkin"), 30s);
  ASSERT_TRUE(checkin) << run.Log();
  EXPECT_EQ(run.api.Requests()[*checkin]["json"]["pid"], run.agent->pid());

  // Another agent's fault next to entries that must not be trusted: a link to a file outside the
  // directory, a FIFO (opening it for reading would block), a file far over the size limit, and
  // text that is no JSON.
  const std::string faults = run.FaultDir();
  ASSERT_EQ(::symlink(secret_file.c_str(), (faults + "/pd-mysql-metrics-link.fault").c_str()), 0);
  ASSERT_EQ(::mkfifo((faults + "/pd-mysql-metrics-fifo.fault").c_str(), 0640), 0);
  std::filesystem::resize_file(
      [&] {
        const std::string huge = faults + "/pd-mysql-metrics-huge.fault";
        WriteFile(huge, "{\"start\":");
        return huge;
      }(),
      std::uintmax_t{1} << 30);
  WriteFile(faults + "/pd-mysql-metrics-bad.fault", "{\"start\": 12, \"uuid\": ");
  // A fault file under this agent's own name is not for it to take or delete.
  DropFault(faults, "pd-redis-metrics-own.fault", "written by this agent");

  // The sniffer agent's stream: six samples, written at once, the connection held.
  SnifferClient sniffer(run.SnifferSocket(), {.bytes = GobFixture("samples.gob"), .hold = true});

  // Metrics with their names and kinds in three consecutive seconds.
  EXPECT_TRUE(run.WaitForObservations(
      [](const std::vector<Observation>& obs) { return HasConsecutive(CompleteSeconds(obs), 3); },
      30s))
      << run.Log();

  // Another agent's fault, dropped once the agent ticks: a fault that reaches the high-alert task
  // before its first tick dates from the zero time and so never opens a high-alert period.
  DropFault(faults, "pd-mysql-metrics-4b1d.fault", "stall seen by the MySQL agent");
  EXPECT_TRUE(run.WaitForLog("acknowledged fault pd-mysql-metrics-4b1d.fault")) << run.Log();
  EXPECT_TRUE(run.WaitForLog("fault high-alert period ended")) << run.Log();
  EXPECT_TRUE(run.WaitForLog("Couldn't unmarshall JSON for fault file pd-mysql-metrics-bad.fault"))
      << run.Log();
  // Every other agent's entry goes about five seconds after it was first seen; only the link is
  // removed, not what it points at.
  EXPECT_TRUE(WaitFor(
      [&] {
        return FaultEntries(faults) == std::vector<std::string>{"pd-redis-metrics-own.fault"};
      },
      30s))
      << ::testing::PrintToString(FaultEntries(faults)) << run.Log();
  // The entries that were not read are named as such.
  const std::string log_so_far = run.Log();
  EXPECT_THAT(log_so_far, HasSubstr("faults/pd-mysql-metrics-fifo.fault: not a regular file"));
  EXPECT_THAT(log_so_far, HasSubstr("faults/pd-mysql-metrics-huge.fault: larger than 65536 bytes"));
  EXPECT_THAT(log_so_far, HasSubstr("faults/pd-mysql-metrics-link.fault: too many levels of "
                                    "symbolic links"));
  EXPECT_TRUE(std::filesystem::exists(secret_file));

  // The query samples reach the API in bundles, in the order the sniffer sent them.
  const std::vector<std::string> want = Lines(GobFixture("samples.json"));
  json sent = json::array();
  EXPECT_TRUE(WaitFor(
      [&] {
        sent = json::array();
        for (const json& r : Matching(run.api, RequestTo("POST", "/api/v2/queries/samples"))) {
          for (const json& s : r["json"]) sent.push_back(s);
        }
        return sent.size() >= want.size();
      },
      30s))
      << run.Log();
  ASSERT_EQ(sent.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    json expected = json::parse(want[i]);
    // The forwarder names why a sample goes without text.
    if (expected["text"].is_null() && !expected.contains("textEmptyReason")) {
      expected["textEmptyReason"] = "text-empty";
    }
    EXPECT_EQ(sent[i], expected) << i;
  }

  // A configuration change: one event, and the changed set uploaded about five seconds later.
  const std::string variables_path = "/api/v2/hosts/4242/variables";
  std::optional<size_t> first_upload =
      run.api.WaitForRequest(RequestTo("PUT", variables_path), 30s);
  ASSERT_TRUE(first_upload) << run.Log();
  json uploaded = run.api.Requests()[*first_upload]["json"];
  EXPECT_EQ(uploaded["maxmemory-samples"], "5");
  EXPECT_EQ(uploaded["requirepass"], "****");
  EXPECT_EQ(
      RedisCli(run.redis->port(), {"CONFIG", "SET", "maxmemory-samples", "9"}, AgentRun::kPassword),
      "OK\n");
  auto change = run.api.WaitForRequest(EventOfType("Database Configuration Change"), 30s);
  ASSERT_TRUE(change) << run.Log();
  EXPECT_EQ(run.api.Requests()[*change]["json"]["message"], "maxmemory-samples: '5' -> '9'");
  std::optional<size_t> second_upload =
      run.api.WaitForRequest(RequestTo("PUT", variables_path), 30s, *change + 1);
  ASSERT_TRUE(second_upload) << run.Log();
  EXPECT_EQ(run.api.Requests()[*second_upload]["json"]["maxmemory-samples"], "9");
  EXPECT_EQ(Matching(run.api, EventOfType("Database Configuration Change")).size(), 1u);

  // A restart of the server: one restart event, then samples of the new server.
  const int64_t before_restart = std::time(nullptr);
  run.redis->Restart();
  ASSERT_TRUE(run.api.WaitForRequest(EventOfType("Database Server Restart"), 30s)) << run.Log();
  EXPECT_TRUE(run.WaitForNewServerSince(before_restart)) << run.Log();

  SenderReport report = run.TerminateCleanly();
  EXPECT_EQ(Matching(run.api, EventOfType("Database Server Restart")).size(), 1u);
  auto shutdown = Matching(run.api, EventOfType("Agent Shutdown"));
  ASSERT_EQ(shutdown.size(), 1u);
  EXPECT_EQ(shutdown[0]["json"]["message"],
            "pd-redis-metrics 1.8.429 stopped: signal received (terminated)");

  // Everything the sender wrote reached the aggregator, up to the last sample before the exit.
  EXPECT_EQ(report.sender, "sendGobsToAggregatorStream");
  EXPECT_EQ(report.write_errors, 0u);
  EXPECT_GT(report.metrics, 0u);
  EXPECT_TRUE(run.WaitForObservations(
      [&](const std::vector<Observation>& obs) { return obs.size() == report.metrics; }, 10s))
      << run.Observations().size() << " observations, " << report.metrics << " sent";

  const std::string log = run.Log();
  // No secret in any log line or request.
  EXPECT_THAT(log, Not(HasSubstr(kSecret)));
  EXPECT_THAT(log, Not(HasSubstr(AgentRun::kPassword)));
  EXPECT_THAT(log, Not(HasSubstr("acknowledged fault pd-mysql-metrics-link.fault")));
  EXPECT_EQ(Occurrences(log, "acknowledged fault"), 1u) << log;
  for (const json& r : run.api.Requests()) {
    EXPECT_THAT(r["body"].get<std::string>(), Not(HasSubstr(AgentRun::kPassword))) << r["path"];
    EXPECT_THAT(r["body"].get<std::string>(), Not(HasSubstr(kSecret))) << r["path"];
  }
  EXPECT_EQ(sniffer.Wait(10s), SnifferClient::kClosedByAgent);
}

}  // namespace
}  // namespace pd::testing
