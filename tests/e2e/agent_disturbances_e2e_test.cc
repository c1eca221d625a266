// The pd-redis-metrics binary when things around it go wrong or differ from the usual set-up: text
// over UDP to the aggregator, SIGTERM while Redis was never reached and while the API does not
// answer, and a Redis server that goes away, an API that answers 500 and an aggregator socket that
// disappears, each of which leaves the agent running and saying what happened.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_run.h"

namespace pd::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(AgentDisturbanceTest, TextOverUdpEverySecondAndNothingLostAtTheEnd) {
  AgentRun run({.redis = true, .udp_text = true, .args = {}});
  run.Start();
  // Text lines carry no second: three samples are three different uptimes, each with every
  // metric of the sample in its kind.
  ASSERT_TRUE(run.WaitForObservations(
      [](const std::vector<Observation>& obs) {
        std::set<double> uptimes;
        for (const Observation& o : obs) {
          if (o.name == "redis.status.uptime_in_seconds") uptimes.insert(o.value);
        }
        return uptimes.size() >= 3;
      },
      30s))
      << run.Log();
  for (const Observation& o : run.Observations()) {
    EXPECT_EQ(o.via, "udp-text");
    EXPECT_EQ(o.host, 4242u);
    auto want = kEverySecond.find(o.name);
    if (want != kEverySecond.end()) {
      EXPECT_EQ(o.kind, want->second) << o.name;
    }
  }
  std::set<std::string> names;
  for (const Observation& o : run.Observations()) names.insert(o.name);
  for (const auto& [name, kind] : kEverySecond) EXPECT_TRUE(names.count(name)) << name;

  SenderReport report = run.TerminateCleanly();
  EXPECT_EQ(report.sender, "SendToAggregator");
  EXPECT_EQ(report.write_errors, 0u);
  // Nothing lost: the stand-in got every observation the sender counted.
  EXPECT_TRUE(run.WaitForObservations(
      [&](const std::vector<Observation>& obs) { return obs.size() == report.metrics; }, 10s))
      << run.Observations().size() << " observations, " << report.metrics << " sent";
}

TEST(AgentDisturbanceTest, SigtermWhileConnectingEndsTheAttempt) {
  // The credentials name a port nobody listens on: the agent keeps trying.
  AgentRun run({.redis = false, .udp_text = false, .args = {}});
  run.Start();
  ASSERT_TRUE(run.api.WaitForRequest(EventOfType("Agent Startup"), 60s)) << run.Log();
  ASSERT_TRUE(run.WaitForLog("connection refused")) << run.Log();

  SenderReport report = run.TerminateCleanly();
  EXPECT_TRUE(run.WaitForObservations(
      [&](const std::vector<Observation>& obs) { return obs.size() == report.metrics; }, 10s))
      << run.Observations().size() << " observations, " << report.metrics << " sent";
  for (const Observation& o : run.Observations()) {
    EXPECT_THAT(o.name, Not(StartsWith("redis.status."))) << "no sampler ran";
  }
  EXPECT_THAT(run.Log(), Not(HasSubstr(AgentRun::kPassword)));
}

TEST(AgentDisturbanceTest, SigtermWhileTheApiDoesNotAnswer) {
  AgentRun run({.redis = true, .udp_text = false, .args = {}});
  ASSERT_TRUE(run.StartSampling()) << run.Log();
  // From now on every request waits a minute for its answer; a configuration change makes one
  // (its event) that is waiting before the signal.
  const size_t before = run.api.Requests().size();
  run.SetApiRules(json::array({{{"delay_ms", 60000}}}));
  EXPECT_EQ(
      RedisCli(run.redis->port(), {"CONFIG", "SET", "maxmemory-samples", "9"}, AgentRun::kPassword),
      "OK\n");
  ASSERT_TRUE(run.api.WaitForRequests(before + 1, 30s)) << run.Log();

  AgentRun::Ending end = run.Terminate();
  EXPECT_EQ(end.status, 0) << run.Log();
  // The shutdown event cannot be delivered: the handler gives up on it at its limit, 5.5 s after
  // the signal, logs the line and ends the process; the margin is for that exit and its reaping.
  EXPECT_GE(end.took.count(), 5000);
  EXPECT_LT(end.took.count(), 6000);
  EXPECT_THAT(end.last_line,
              StartsWith("pd-redis-metrics version 1.8.429 exiting on terminated [event:timeout] "
                         "[extra:"))
      << run.Log();
}

TEST(AgentDisturbanceTest, RedisApiAndAggregatorFailuresLeaveItRunning) {
  AgentRun run({.redis = true, .udp_text = false, .args = {}});
  ASSERT_TRUE(run.StartSampling()) << run.Log();

  // The API refuses events while Redis is away: the connection error event cannot be delivered.
  run.SetApiRules(json::array({{{"method", "POST"}, {"path", "/api/v2/events"}, {"status", 500}}}));
  run.redis->Stop();
  EXPECT_TRUE(run.WaitForLog("Error retrieving Redis INFO row: ")) << run.Log();
  EXPECT_TRUE(run.api.WaitForRequest(EventOfType("Database Connection Error"), 30s)) << run.Log();
  EXPECT_TRUE(run.WaitForLog("error sending event to API: ")) << run.Log();
  EXPECT_TRUE(run.agent->running());

  // Redis back: samples of the new server.
  const int64_t restarted = std::time(nullptr);
  run.redis->Start();
  run.SetApiRules(json::array());
  EXPECT_TRUE(run.WaitForNewServerSince(restarted)) << run.Log();

  // The aggregator goes away with its socket and comes back: the writes that failed are counted
  // and the samples arrive again.
  run.StopAggregator();
  const int64_t gone = std::time(nullptr);
  // The outage itself: the socket stays away across two samples.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(run.agent->running());
  run.StartAggregator();
  EXPECT_TRUE(run.WaitForInfoAfter(gone + 2)) << run.Log();
  EXPECT_TRUE(run.agent->running());

  SenderReport report = run.TerminateCleanly();
  EXPECT_GT(report.write_errors, 0u);
  EXPECT_NE(report.last_error, "<nil>");
  EXPECT_THAT(run.Log(), Not(HasSubstr(AgentRun::kPassword)));
}

}  // namespace
}  // namespace pd::testing
