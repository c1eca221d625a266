// The pd-redis-metrics binary behind an aggregator that has fallen behind: the aggregator stand-in
// reads a trickle while the agent produces big INFO samples (Redis holds statistics for every
// command it knows), so the samples queue fills up and the samplers wait for it. A SIGTERM then
// comes while the queue is full and the aggregator reads at full speed again: every queued sample
// must reach the aggregator before the agent exits, within the usual time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_run.h"

namespace pd::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The sender's own metric, one per sample.
const std::string kSenderMetric = "agents.pd_redis_metrics.metrics_sent.count";
// Samples the queue holds (samplesToSend).
constexpr std::size_t kQueueCapacity = 400;

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Calls every command the server knows once, without arguments (most are refused for their arity,
// which the statistics count as well), but those that would stop, block, fork, flush or reset the
// server or take over the connection; gives the number of commands in INFO commandstats then.
std::size_t CallEveryCommand(const AgentRun& run) {
  static const std::regex kDeny(
      "shutdown|monitor|sync|psync|save|bgsave|bgrewriteaof|flushall|flushdb|quit|reset|multi|"
      "failover|debug|config\\|resetstat|config\\|rewrite|client\\|kill|client\\|pause|"
      "client\\|reply");
  std::istringstream names(RedisCli(run.redis->port(), {"COMMAND", "LIST"}, AgentRun::kPassword));
  std::string script;
  for (std::string name; std::getline(names, name);) {
    if (name.empty() || std::regex_match(name, kDeny)) continue;
    std::replace(name.begin(), name.end(), '|', ' ');
    script += name + "\n";
  }
  const std::string input = run.Dir() / "commands.txt";
  WriteFile(input, script);
  ChildProcess cli(
      {.argv = {"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(run.redis->port()),
                "--no-auth-warning", "-a", AgentRun::kPassword},
       .extra_env = {},
       .log_path = run.Dir() / "commands.log",
       .stdin_path = input});
  EXPECT_TRUE(cli.Wait(30s).has_value());
  return Occurrences(RedisCli(run.redis->port(), {"INFO", "commandstats"}, AgentRun::kPassword),
                     "cmdstat_");
}

// The INFO calls the server has counted, this one not yet among them. Only the INFO sampler sends
// INFO from the agent, one call a sample.
std::size_t InfoCalls(const AgentRun& run) {
  static const std::regex kInfo(R"(cmdstat_info:calls=(\d+))");
  const std::string stats =
      RedisCli(run.redis->port(), {"INFO", "commandstats"}, AgentRun::kPassword);
  std::smatch m;
  if (!std::regex_search(stats, m, kInfo)) return 0;
  return std::stoul(m[1]);
}

// Samples the aggregator stand-in received so far (each carries the sender's own metric once).
std::size_t SamplesReceived(const AgentRun& run) {
  return Occurrences(ReadFile(run.ObservationsFile()), " name=" + kSenderMetric + " ");
}

TEST(AgentQueueTest, SigtermWithTheSamplesQueueFullWritesEverySampleBeforeTheExit) {
  AgentRun run({.redis = true, .udp_text = false, .args = {}});
  const std::size_t commands = CallEveryCommand(run);
  ASSERT_GE(commands, 200u);
  const std::size_t info_calls_before = InfoCalls(run);
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.StartSampling()) << run.Log();

  // Production at full speed: samples a second, and the INFO sample's size on the wire.
  const int64_t measure_from = Now() + 1;
  ASSERT_TRUE(WaitFor([&] { return Now() >= measure_from + 5; }, 10s));
  ASSERT_TRUE(run.WaitForInfoAfter(measure_from + 5)) << run.Log();
  std::size_t samples = 0, info_bytes = 0;
  for (const Observation& o : run.Observations()) {
    if (o.ts < measure_from || o.ts >= measure_from + 5) continue;
    if (o.name == kSenderMetric) samples++;
    if (o.name.starts_with("redis.status.")) info_bytes += 10 + o.name.size();
  }
  const double per_second = double(samples) / 5;
  std::cout << commands << " commands in Redis's statistics; the agent produces " << per_second
            << " samples a second, the INFO sample about " << info_bytes / 5 / 1024
            << " KiB as messages\n";
  ASSERT_GE(per_second, 1.0);

  // Slow: the stand-in takes a trickle, so the queue fills up at what the agent produces less what
  // the stand-in takes. It is full, with margin for what the sender and the socket buffer hold,
  // once the agent would have produced that much more than has arrived; then it stays full for
  // another 10 s of production, while the samplers wait.
  run.SignalAggregator(SIGUSR1);
  const int64_t slow_from = Now();
  const auto slowed = std::chrono::steady_clock::now();
  const std::size_t arrived_before_slow = SamplesReceived(run);
  const double wanted = kQueueCapacity + 40 + 10 * per_second;
  double surplus = 0;
  while (surplus < wanted && std::chrono::steady_clock::now() - slowed < 260s) {
    std::this_thread::sleep_for(1s);  // the output file is megabytes: read it once a second
    const double produced =
        per_second *
        std::chrono::duration<double>(std::chrono::steady_clock::now() - slowed).count();
    surplus = produced - double(SamplesReceived(run) - arrived_before_slow);
  }
  ASSERT_GE(surplus, wanted) << "the samples queue did not fill up in time";
  const auto slow_for = std::chrono::steady_clock::now() - slowed;
  const std::size_t arrived_while_slow = SamplesReceived(run) - arrived_before_slow;
  ASSERT_TRUE(run.agent->running());

  // SIGTERM, and the aggregator at full speed again at the same moment.
  const int64_t term = Now();
  const std::size_t before = SamplesReceived(run);
  const auto signalled = std::chrono::steady_clock::now();
  const SenderReport report = run.TerminateCleanly([&] { run.SignalAggregator(SIGUSR2); });
  const auto took = std::chrono::steady_clock::now() - signalled;
  const std::string log = run.Log();
  EXPECT_EQ(report.sender, "sendGobsToAggregatorStream");
  EXPECT_EQ(report.write_errors, 0u) << report.last_error;
  // The counters cover the whole run: no periodic report reset them.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 590s);
  EXPECT_EQ(Occurrences(log, "sendGobsToAggregatorStream("), 1u) << log;

  // Everything the agent wrote was received and decoded: the stand-in's totals once the agent's
  // connection ended.
  ASSERT_TRUE(WaitFor(
      [&] { return Occurrences(ReadFile(run.ObservationsFile()), "\n") >= report.metrics; }, 20s))
      << Occurrences(ReadFile(run.ObservationsFile()), "\n") << " of " << report.metrics;
  const std::vector<Observation> observations = run.Observations();
  run.StopAggregator();
  const std::string totals = ReadFile(run.Dir() / "aggregator-standin.log");
  EXPECT_THAT(totals, HasSubstr("received unix messages=" + std::to_string(report.writes) +
                                " observations=" + std::to_string(report.metrics) + "\n"));
  EXPECT_EQ(observations.size(), report.metrics);

  // The queue was full: at least its capacity arrived after the signal. What else arrived then (the
  // socket buffer, the samples their samplers were waiting to queue) would hide a few lost, so the
  // INFO samples are counted against the server's count of the agent's INFO calls: none was lost.
  const std::size_t after = SamplesReceived(run) - before;
  EXPECT_GE(after, kQueueCapacity);
  const std::size_t info_calls = InfoCalls(run) - info_calls_before - 1;
  std::size_t info_samples = 0;
  for (const Observation& o : observations)
    info_samples += o.name == "redis.status.uptime_in_seconds";
  EXPECT_EQ(info_samples, info_calls);

  // While it was full, the INFO sampler waited and its ticks were dropped: seconds without a
  // sample while the stand-in was slow; before, no more than one tick that the clock may skip on a
  // loaded machine.
  const std::set<int64_t> seconds = InfoSeconds(observations);
  std::size_t skipped = 0, skipped_before = 0;
  for (int64_t s = *seconds.begin(); s < term; ++s) {
    if (seconds.count(s)) continue;
    (s < slow_from ? skipped_before : skipped)++;
  }
  EXPECT_LE(skipped_before, 1u);
  EXPECT_GE(skipped, 5u);

  std::cout << "slow for " << std::chrono::duration_cast<std::chrono::seconds>(slow_for).count()
            << " s (" << arrived_while_slow << " samples arrived meanwhile), " << after
            << " samples arrived after SIGTERM, the agent exited after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms; "
            << skipped << " seconds without an INFO sample; run "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                began)
                   .count()
            << " s\n";
}

}  // namespace
}  // namespace pd::testing
