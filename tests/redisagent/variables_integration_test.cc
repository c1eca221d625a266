// getVariables against a real redis-server, driven by ticks the test pushes; and both samplers
// sharing one pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "host/log_capture.h"
#include "redisagent/sampler_harness.h"
#include "redisagent/status.h"
#include "redisagent/variables.h"
#include "support/support.h"

namespace pd::redisagent {
namespace {

using harness::kPatience;

// Runs getVariables with host 9 on its own thread. `returned` is closed once the sampler returns,
// so a test can see it stop on its own before the destructor closes the ticks.
struct VariablesRun {
  explicit VariablesRun(const std::string& addr, const std::string& password = "")
      : pool(harness::NewPool(addr, password)), state("getVariables") {
    thread = std::thread([this] {
      VariablesOptions opts;
      opts.host = 9;
      getVariables(vars, events, pump.chan(), *pool, *state, opts);
      returned.close();
    });
  }
  ~VariablesRun() {
    pump.Close();
    thread.join();
  }
  Chan<Variables> vars{10};
  Chan<apiclient::Event> events{40};
  harness::TickPump pump;
  std::unique_ptr<redis::Pool> pool;
  harness::WatchedState state;
  Signal returned;
  std::thread thread;
};

// The first tick sends the whole set without events. An unchanged second tick sends nothing. After
// CONFIG SET, the whole set is sent again, with one event per changed key.
TEST(GetVariables, FirstSetWholeThenOnlyChangesWithOneEventEach) {
  pd::testing::RedisServer server;
  VariablesRun run(server.addr());
  run.pump.Tick();
  EXPECT_EQ(run.state.Next(), "OK");
  std::optional<Variables> first = run.vars.recv_for(kPatience);
  ASSERT_TRUE(first);
  EXPECT_GT(first->size(), 100u);
  EXPECT_EQ(first->at("maxmemory"), "0");
  EXPECT_EQ(first->at("port"), std::to_string(server.port()));
  EXPECT_EQ(run.events.size(), 0u) << "the first set raises no events";

  run.pump.Tick();
  EXPECT_EQ(run.state.Next(), "OK");
  EXPECT_EQ(run.vars.size(), 0u) << "nothing changed, nothing sent";

  pd::testing::RedisCli(server.port(), {"CONFIG", "SET", "maxmemory", "100mb"});
  const ts::Ts changed_at = run.pump.Tick();
  EXPECT_EQ(run.state.Next(), "OK");
  std::optional<Variables> second = run.vars.try_recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), first->size());
  // 100mb is read back in bytes: 100 × 1048576 = 104857600.
  EXPECT_EQ(second->at("maxmemory"), "104857600");
  EXPECT_EQ(run.vars.size(), 0u);
  std::optional<apiclient::Event> event = run.events.try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Start, changed_at);
  EXPECT_EQ(event->UUID.size(), 32u);
  EXPECT_EQ(event->Host, 9u);
  EXPECT_EQ(event->Type, "Database Configuration Change");
  EXPECT_EQ(event->Level, "info");
  EXPECT_EQ(event->Metric, "maxmemory");
  EXPECT_EQ(event->Message, "maxmemory: '0' -> '104857600'");
  EXPECT_EQ(run.events.size(), 0u) << "exactly one change event";
}

// A set secret reads "****" and an empty one "***". The changes are found from the real values,
// since requirepass shows "****" both before and after its change.
TEST(GetVariables, SecretsAreMaskedEverywhereYetTheirChangesAreSeen) {
  pd::testing::LogCapture log;
  pd::testing::RedisServer server({"--requirepass", "s3cret-one"});
  VariablesRun run(server.addr(), "s3cret-one");
  run.pump.Tick();
  EXPECT_EQ(run.state.Next(), "OK");
  std::optional<Variables> first = run.vars.recv_for(kPatience);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at("requirepass"), "****");
  EXPECT_EQ(first->at("masterauth"), "***");
  EXPECT_EQ(first->at("tls-key-file-pass"), "***");

  // The second CLI call authenticates with the new password, because the first call already
  // changed it.
  pd::testing::RedisCli(server.port(), {"CONFIG", "SET", "requirepass", "s3cret-two"},
                        "s3cret-one");
  pd::testing::RedisCli(server.port(), {"CONFIG", "SET", "masterauth", "s3cret-three"},
                        "s3cret-two");
  run.pump.Tick();
  EXPECT_EQ(run.state.Next(), "OK");
  std::optional<Variables> second = run.vars.try_recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->at("requirepass"), "****");
  EXPECT_EQ(second->at("masterauth"), "****");
  std::vector<std::string> messages;
  while (std::optional<apiclient::Event> e = run.events.try_recv()) messages.push_back(e->Message);
  // The order of the two events is not fixed, so they are sorted before comparing.
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{"masterauth: '***' -> '****'",
                                                "requirepass: '****' -> '****'"}));
  const std::string logged = pd::testing::ReadFile(log.path());
  EXPECT_NE(logged.find("variable requirepass '****' -> '****'"), std::string::npos);
  EXPECT_EQ(logged.find("s3cret"), std::string::npos) << logged;
}

// Drives VariablesSampler::Cycle directly, on one connection without a pool or a thread. The
// events queue holds one item, so filling it makes the change event fail while the set still goes
// out.
TEST(GetVariables, AFullEventsQueueFailsTheCycleButTheSetIsStillSent) {
  pd::testing::LogCapture log;
  pd::testing::RedisServer server;
  Result<std::unique_ptr<redis::Conn>> conn = redis::Dial("tcp", server.addr());
  ASSERT_TRUE(conn.ok());
  Chan<Variables> vars(10);
  Chan<apiclient::Event> events(1);
  harness::WatchedState state("getVariables");
  VariablesSampler sampler(vars, events, *state, {});
  ASSERT_TRUE(sampler.Cycle(**conn, ts::Time(1000)));
  EXPECT_EQ(state.Next(), "OK");
  ASSERT_TRUE(events.try_send(apiclient::Event{}));
  pd::testing::RedisCli(server.port(), {"CONFIG", "SET", "maxmemory", "1mb"});
  ASSERT_TRUE(sampler.Cycle(**conn, ts::Time(1001)));
  EXPECT_EQ(state.Next(), "Error");
  EXPECT_EQ(vars.size(), 2u);
  // The send failure is logged before the change line, and both sets are in `vars`.
  EXPECT_EQ(log.Messages("INFO"),
            (std::vector<std::string>{"unable to send event to events channel",
                                      "variable maxmemory '0' -> '1048576'"}));
  (void)(*conn)->Close().ok();
}

TEST(GetVariables, StopsForGoodWhenConfigIsDisabled) {
  pd::testing::LogCapture log;
  // With CONFIG renamed away, the first cycle makes the sampler log once and return, without
  // waiting for the ticks to close.
  pd::testing::RedisServer server({"--rename-command", "CONFIG", ""});
  VariablesRun run(server.addr());
  run.pump.Tick();
  ASSERT_TRUE(run.returned.wait_for(kPatience)) << "the sampler stops after one tick";
  EXPECT_EQ(log.Messages("INFO"),
            std::vector<std::string>{"CONFIG GET unsupported. Exiting getVariables()"});
  EXPECT_EQ(run.vars.size(), 0u);
  EXPECT_EQ(run.events.size(), 0u);
  // Equal active and idle counts mean no connection is held outside the pool.
  EXPECT_EQ(run.pool->ActiveCount(), run.pool->IdleCount()) << "its connection was given back";
}

TEST(GetVariables, ARefusedConnectionIsAnEventEveryFailingCycle) {
  pd::testing::LogCapture log;
  // FreeTcpPort gives a port with nothing listening, so every dial is refused.
  VariablesRun run("127.0.0.1:" + std::to_string(pd::testing::FreeTcpPort()));
  const ts::Ts first = run.pump.Tick();
  EXPECT_EQ(run.state.Next(), "Error");
  run.pump.Tick();
  EXPECT_EQ(run.state.Next(), "Error");
  std::optional<apiclient::Event> event = run.events.try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Start, first);
  EXPECT_EQ(event->Host, 9u);
  EXPECT_EQ(event->Type, "Database Connection Error");
  EXPECT_EQ(event->Level, "warn");
  EXPECT_EQ(event->Metric, "");
  EXPECT_TRUE(event->Message.ends_with("connection refused")) << event->Message;
  // The second failing cycle raises its own event, and each failure logs one line whose text is
  // the event message.
  EXPECT_TRUE(run.events.try_recv());
  EXPECT_EQ(run.vars.size(), 0u);
  const std::vector<std::string> lines = log.Messages("INFO");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], event->Message);
}

TEST(GetVariables, SwitchedOffItLogsOnceAndSendsNothing) {
  pd::testing::LogCapture log;
  Chan<Variables> vars(1);
  Chan<apiclient::Event> events(1);
  harness::TickPump pump;
  // The pool points at port 1, but with a frequency of 0 it is never dialed.
  auto pool = harness::NewPool("127.0.0.1:1");
  harness::WatchedState state("getVariables");
  VariablesOptions opts;
  opts.vars_freq = 0;
  getVariables(vars, events, pump.chan(), *pool, *state, opts);  // returns at once
  EXPECT_EQ(log.Messages("INFO"), std::vector<std::string>{"getVariables is disabled"});
  EXPECT_EQ(pool->ActiveCount(), 0);
  EXPECT_TRUE(state.Quiet());
}

// Reads total_connections_received through a fresh CLI connection, so each call adds one to the
// count it reports. It returns -1 when the field is missing. std::stoll stops at the CR after the
// number.
int64_t ConnectionsReceived(int port) {
  const std::string info = pd::testing::RedisCli(port, {"INFO", "stats"});
  const std::string key = "total_connections_received:";
  const size_t at = info.find(key);
  if (at == std::string::npos) return -1;
  return std::stoll(info.substr(at + key.size()));
}

TEST(Samplers, SharingOnePoolTheyOpenOneConnectionEach) {
  pd::testing::RedisServer server;
  auto pool = harness::NewPool(server.addr());
  Chan<telemetry::Sample> samples(400);
  Chan<apiclient::Event> events(40), faults(5);
  Chan<Variables> vars(10);
  harness::TickPump status_ticks, variables_ticks;
  harness::WatchedState status_state("getStatus"), variables_state("getVariables");
  const int64_t before = ConnectionsReceived(server.port());  // counts its own connection

  std::thread status(
      [&] { getStatus(samples, events, faults, status_ticks.chan(), *pool, *status_state, {}); });
  std::thread variables(
      [&] { getVariables(vars, events, variables_ticks.chan(), *pool, *variables_state, {}); });
  // Each round waits for both statuses before ticking again, so each sampler finishes ten cycles.
  for (int i = 0; i < 10; i++) {
    status_ticks.Tick();
    variables_ticks.Tick();
    EXPECT_EQ(status_state.Next(), "OK");
    EXPECT_EQ(variables_state.Next(), "OK");
  }
  status_ticks.Close();
  variables_ticks.Close();
  status.join();
  variables.join();

  const int64_t after = ConnectionsReceived(server.port());
  EXPECT_EQ(samples.size(), 10u);
  // The configuration never changed, so only the first whole set was sent.
  EXPECT_EQ(vars.size(), 1u);
  // The samplers hold at most one connection each at any time; everything else is reuse.
  EXPECT_GE(after - before - 1, 1);
  EXPECT_LE(after - before - 1, 2);
  EXPECT_LE(pool->IdleCount(), 2);
}

}  // namespace
}  // namespace pd::redisagent
