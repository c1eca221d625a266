// getStatus against a real redis-server, driven by ticks the test pushes.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "host/log_capture.h"
#include "redisagent/sampler_harness.h"
#include "redisagent/status.h"
#include "support/support.h"

namespace pd::redisagent {
namespace {

using harness::kPatience;

// Owns everything one getStatus run needs and runs the sampler on its own thread. The thread
// starts in the constructor body, after the pool and the watched state are built, because the
// lambda uses both through `this`. The options are captured by value.
struct StatusRun {
  explicit StatusRun(const std::string& addr, StatusOptions opts = {},
                     const std::string& password = "")
      : pool(harness::NewPool(addr, password)), state("getStatus") {
    thread = std::thread(
        [this, opts] { getStatus(samples, events, faults, pump.chan(), *pool, *state, opts); });
  }
  // Closing the tick channel is what lets getStatus return. Without it, the join would hang. The
  // join must come before the members are destroyed, because the thread still refers to the
  // channels, pool and state.
  ~StatusRun() {
    pump.Close();
    thread.join();
  }
  Chan<telemetry::Sample> samples{400};
  Chan<apiclient::Event> events{40};
  Chan<apiclient::Event> faults{5};
  harness::TickPump pump;
  std::unique_ptr<redis::Pool> pool;
  harness::WatchedState state;
  std::thread thread;
};

TEST(GetStatus, PerCommandMetricsComeFromInfoAll) {
  pd::testing::RedisServer server;
  // A plain INFO has no per-command section at all; this is why the sampler asks for "all".
  EXPECT_EQ(pd::testing::RedisCli(server.port(), {"INFO"}).find("cmdstat_"), std::string::npos);
  // Exactly one CONFIG GET is issued before sampling, which is why the config|get throughput below
  // must be exactly 1.
  pd::testing::RedisCli(server.port(), {"CONFIG", "GET", "maxmemory"});

  StatusRun run(server.addr());
  // Each tick is followed by a wait for that cycle's status before the next tick is pushed, so the
  // two samples pair one-to-one with `first` and `second`.
  const ts::Ts first = run.pump.Tick();
  EXPECT_EQ(run.state.Next(), "OK");
  const ts::Ts second = run.pump.Tick();
  EXPECT_EQ(run.state.Next(), "OK");

  std::optional<telemetry::Sample> s1 = run.samples.recv_for(kPatience);
  std::optional<telemetry::Sample> s2 = run.samples.recv_for(kPatience);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s1->Timestamp, first);
  EXPECT_EQ(s2->Timestamp, second);
  const auto& points = s2->Points;
  for (const std::string name :
       {"redis.status.com_info.tput", "redis.status.com_info.time_us",
        "redis.status.com_config|get.tput", "redis.status.com_config|get.time_us"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(points.contains(name));
    EXPECT_EQ(points.at(name).Type, telemetry::kCounter);
  }
  // At least the INFO sent by the test above has been counted, so the INFO throughput is at least
  // 1.
  EXPECT_GE(points.at("redis.status.com_info.tput").Value, 1);
  EXPECT_EQ(points.at("redis.status.com_config|get.tput").Value, 1);
  EXPECT_TRUE(points.contains("redis.status.connected_clients"));
  EXPECT_TRUE(points.contains("redis.status.rdb_secs_since_last_save"));
  // A healthy server gives neither restart events nor faults.
  EXPECT_TRUE(run.events.size() == 0 && run.faults.size() == 0);
}

TEST(GetStatus, ARestartGivesErrorsWhileDownThenSamplesAndOneRestartEvent) {
  pd::testing::LogCapture log;
  pd::testing::RedisServer server;
  StatusRun run(server.addr());
  // Restarts are seen from a falling uptime, so the server must have counted at least a second.
  std::optional<telemetry::Sample> before;
  auto uptime = [&] { return before->Points.at("redis.status.uptime_in_seconds").Value; };
  // Ticks up to 100 times, 50 ms apart, until a sample shows an uptime of at least one second. Any
  // failing cycle ends the test through the ASSERTs.
  for (int i = 0; i < 100 && (!before || uptime() < 1); i++) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    run.pump.Tick();
    ASSERT_EQ(run.state.Next(), "OK");
    before = run.samples.recv_for(kPatience);
    ASSERT_TRUE(before);
  }
  const double uptime_before = uptime();
  ASSERT_GE(uptime_before, 1);

  // While the server is down, each tick gives an Error status and no sample.
  server.Stop();
  run.pump.Tick();
  EXPECT_EQ(run.state.Next(), "Error");
  run.pump.Tick();
  EXPECT_EQ(run.state.Next(), "Error");
  EXPECT_EQ(run.samples.size(), 0u);

  // The first cycle after the restart sees an uptime lower than `uptime_before`. That yields
  // exactly one restart event, stamped with that tick's second.
  server.Start();
  const ts::Ts after = run.pump.Tick();
  EXPECT_EQ(run.state.Next(), "OK");
  run.pump.Tick();
  EXPECT_EQ(run.state.Next(), "OK");
  EXPECT_EQ(run.samples.size(), 2u);

  std::optional<apiclient::Event> restart = run.events.try_recv();
  ASSERT_TRUE(restart);
  EXPECT_EQ(restart->Type, "Database Server Restart");
  EXPECT_EQ(restart->Start, after);
  // The message begins with the old uptime written as an integer.
  EXPECT_TRUE(restart->Message.starts_with(
      fmt::format("uptime {} -> ", static_cast<int64_t>(uptime_before))))
      << restart->Message;
  EXPECT_FALSE(run.events.try_recv()) << "one restart, one event";

  // Each of the two failed cycles wrote one INFO line.
  int errors = 0;
  for (const std::string& m : log.Messages("INFO")) {
    errors += m.starts_with("Error retrieving Redis INFO row: ");
  }
  EXPECT_EQ(errors, 2);
}

TEST(GetStatus, APasswordEchoedByAServerWithoutAuthReachesNoLogLine) {
  pd::testing::LogCapture log;
  // With AUTH renamed away, the server's error reply echoes the arguments it was sent, password
  // included.
  pd::testing::RedisServer server({"--rename-command", "AUTH", ""});
  {
    // The inner scope makes the destructor close the ticks and join the thread before the log is
    // read.
    StatusRun run(server.addr(), {}, "canary-5e1d9");
    run.pump.Tick();
    EXPECT_EQ(run.state.Next(), "Error");
    run.pump.Tick();
    EXPECT_EQ(run.state.Next(), "Error");
  }  // the sampler has returned: every line it wrote is in the file
  const std::string line =
      "Error retrieving Redis INFO row: ERR unknown command 'AUTH', with args beginning with: "
      "'****' ";
  // The echoed password appears as "****" in both logged lines, and the raw text is nowhere in the
  // file.
  EXPECT_EQ(log.Messages("INFO"), (std::vector<std::string>{line, line}));
  const std::string logged = pd::testing::ReadFile(log.path());
  EXPECT_EQ(logged.find("canary"), std::string::npos) << logged;
}

TEST(GetStatus, SwitchedOffItLogsOnceAndSendsNothing) {
  pd::testing::LogCapture log;
  pd::testing::RedisServer server;
  Chan<telemetry::Sample> samples(1);
  Chan<apiclient::Event> events(1), faults(1);
  harness::TickPump pump;
  auto pool = harness::NewPool(server.addr());
  harness::WatchedState state("getStatus");
  StatusOptions opts;
  // With a frequency of 0, getStatus returns at once on the test thread. It takes no connection
  // from the pool and stores no status.
  opts.info_freq = 0;
  getStatus(samples, events, faults, pump.chan(), *pool, *state, opts);  // returns at once
  EXPECT_EQ(log.Messages("INFO"), std::vector<std::string>{"show status sampling is disabled"});
  EXPECT_EQ(pool->ActiveCount(), 0);
  EXPECT_TRUE(state.Quiet());
}

}  // namespace
}  // namespace pd::redisagent
