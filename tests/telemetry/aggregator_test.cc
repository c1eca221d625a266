/*
 * Tests the pacer that spreads samples of the current second over a window, the sender metric, the
 * counters report line and the text sender. The fixture stamps every sent sample with the fake
 * millisecond of the Arrive or Tick call that caused it. Times are given as milliseconds after one
 * fixed second.
 */
#include "telemetry/aggregator.h"

#include <gtest/gtest.h>

#include <numeric>

#include "telemetry/aggregator_client.h"

namespace pd::aggregator {
namespace {

using std::chrono::milliseconds;
using telemetry::Sample;
using telemetry::Specimen;

// The fixed second that all fake times are offsets from.
constexpr ts::Ts kSecond = 1700000000;

std::chrono::system_clock::time_point At(ts::Ts second, int ms) {
  return ts::Time(second) + milliseconds(ms);
}

// A sample whose host tells it apart, with `points` gauges.
Sample Numbered(uint64_t id, ts::Ts second, int points) {
  // The host is the id, so the send order can be read back; the points are m0…m(n-1) with values
  // 0…n-1.
  Sample s{.Host = id, .Timestamp = second, .Points = {}};
  for (int i = 0; i < points; ++i) {
    std::string name = "m" + std::to_string(i);
    s.Points[name] = Specimen{name, double(i), telemetry::kGauge};
  }
  return s;
}

struct Sent {
  uint64_t id;
  int at_ms;
};

class PacerTest : public ::testing::Test {
 protected:
  // The callback reads now_ms_, which Arrive and Tick set before calling the pacer.
  PacketPacer pacer_{[this](Sample& s) { sent_.push_back({s.Host, now_ms_}); }};
  std::vector<Sent> sent_;
  int now_ms_ = 0;

  void Arrive(Sample s, int ms) {
    now_ms_ = ms;
    pacer_.OnSample(std::move(s), At(kSecond, ms));
  }
  void Tick(int ms) {
    now_ms_ = ms;
    pacer_.OnPaceTick(At(kSecond, ms));
  }
  std::vector<uint64_t> SentIds() const {
    std::vector<uint64_t> ids;
    for (const Sent& s : sent_) ids.push_back(s.id);
    return ids;
  }
};

TEST_F(PacerTest, CurrentSecondSpreadsOverTheWindowInOrder) {
  // 100 one-point samples of the current second, all at 1 ms; arriving alone sends none.
  for (uint64_t id = 1; id <= 100; ++id) Arrive(Numbered(id, kSecond, 1), 1);
  EXPECT_TRUE(sent_.empty());

  std::map<int, int> per_tick;
  // Ticks at 10, 39, 68, … 996; 735 is 10 + 25·29, so it lies on this grid.
  for (int ms = 10; ms < 1000; ms += 29) {
    std::size_t before = sent_.size();
    Tick(ms);
    // Only ticks that sent something get an entry.
    if (sent_.size() > before) per_tick[ms] = int(sent_.size() - before);
  }

  std::vector<uint64_t> want(100);
  std::iota(want.begin(), want.end(), 1);
  EXPECT_EQ(SentIds(), want);
  // Nothing leaves in the first 29 ms; then at most 3/50 of the smoothed second (6) per step,
  // spread over the window, and what is left goes with the first step after 725 ms.
  EXPECT_EQ(per_tick.begin()->first, 39);
  for (auto [ms, n] : per_tick) {
    SCOPED_TRACE(ms);
    if (ms <= 725) {
      EXPECT_LE(n, 6);
    }
  }
  // 100 samples at no more than 6 per step still take at least 17 steps; 20 shows they are spread
  // out.
  EXPECT_GE(per_tick.size(), 20u);
  EXPECT_EQ(per_tick.rbegin()->first, 735);
  EXPECT_FALSE(pacer_.HasPending());
}

TEST_F(PacerTest, EveryStepSendsAtLeastOneSample) {
  // Three big samples: the smoothed rate says they are far ahead, yet one goes per step.
  for (uint64_t id = 1; id <= 3; ++id) Arrive(Numbered(id, kSecond, 40), 5);
  // Each tick sends exactly one of the 40-point samples.
  Tick(30);
  Tick(59);
  Tick(88);
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_EQ(sent_[0].at_ms, 30);
  EXPECT_EQ(sent_[1].at_ms, 59);
  EXPECT_EQ(sent_[2].at_ms, 88);
}

TEST_F(PacerTest, LateSamplesGoAtOnce) {
  Arrive(Numbered(1, kSecond, 2), 100);
  Arrive(Numbered(2, kSecond - 1, 2), 110);  // an earlier second
  // The earlier second goes at once, while sample 1 of the current second stays pending.
  ASSERT_EQ(SentIds(), std::vector<uint64_t>{2});
  EXPECT_EQ(sent_[0].at_ms, 110);
  EXPECT_TRUE(pacer_.HasPending());
}

TEST_F(PacerTest, AfterTheWindowPendingGoFirstAndTheRateIsSmoothed) {
  Arrive(Numbered(1, kSecond, 10), 100);
  Arrive(Numbered(2, kSecond, 5), 200);
  // No window has closed yet, so the rate still has its starting value.
  EXPECT_DOUBLE_EQ(pacer_.ObsPerCycle(), 100);
  Arrive(Numbered(3, kSecond, 7), 800);
  EXPECT_EQ(SentIds(), (std::vector<uint64_t>{1, 2, 3}));
  for (const Sent& s : sent_) EXPECT_EQ(s.at_ms, 800);
  // At 800 ms the window has passed and all three pending samples go. The 15 points of samples 1
  // and 2 enter with weight 1/15 against 14/15 of the old rate: (15 + 1400) / 15 ≈ 94.33.
  EXPECT_DOUBLE_EQ(pacer_.ObsPerCycle(), (15 + 14 * 100.0) / 15);
  // Nothing added since: the rate stays.
  Arrive(Numbered(4, kSecond, 7), 900);
  EXPECT_DOUBLE_EQ(pacer_.ObsPerCycle(), (15 + 14 * 100.0) / 15);
}

TEST_F(PacerTest, FlushSendsAllPendingInOrder) {
  Arrive(Numbered(1, kSecond, 1), 10);
  Arrive(Numbered(2, kSecond + 1, 1), 20);  // a later second waits too
  pacer_.Flush();
  EXPECT_EQ(SentIds(), (std::vector<uint64_t>{1, 2}));
  EXPECT_FALSE(pacer_.HasPending());
}

TEST(AddSenderMetric, CountsThePointsBeforeIt) {
  const std::string name = SenderMetricName("pd-redis-metrics");
  // Hyphens in the agent name become underscores.
  EXPECT_EQ(name, "agents.pd_redis_metrics.metrics_sent.count");
  Sample s = Numbered(1, kSecond, 3);
  AddSenderMetric(s, name);
  ASSERT_EQ(s.Points.size(), 4u);
  // The added count equals the 3 points that were there before it.
  EXPECT_EQ(s.Points[name], (Specimen{name, 3, telemetry::kCount}));

  Sample empty = Numbered(1, kSecond, 0);
  AddSenderMetric(empty, name);
  EXPECT_TRUE(empty.Points.empty());
  Sample unnamed = Numbered(1, kSecond, 2);
  AddSenderMetric(unnamed, SenderMetricName(""));
  // An empty agent name adds nothing, as does a sample with no points.
  EXPECT_EQ(unnamed.Points.size(), 2u);
}

TEST(Counters, ReportLine) {
  Counters c{.metrics = 5, .bytes = 120, .writes = 2, .write_errors = 1, .last_err = std::nullopt};
  // A missing error prints as <nil>; the exiting flag adds " (exiting)" after the address.
  EXPECT_EQ(c.ReportLine("SendToAggregator", "127.0.0.1:8034", false),
            "SendToAggregator(127.0.0.1:8034): cntMetrics=5  cntBytes=120  cntWrites=2  "
            "cntWriteErrors=1 (last error: <nil>)");
  c.last_err = pd::Error("broken pipe");
  EXPECT_EQ(c.ReportLine("sendGobsToAggregatorStream", "/run/a.sock", true),
            "sendGobsToAggregatorStream(/run/a.sock) (exiting): cntMetrics=5  cntBytes=120  "
            "cntWrites=2  cntWriteErrors=1 (last error: broken pipe)");
}

Sample TextSample() {
  // Host 0 with a gauge, a very large gauge and a duration.
  Sample s{.Host = 0, .Timestamp = kSecond, .Points = {}};
  s.Points["a"] = {"a", 0.5, telemetry::kGauge};
  s.Points["big"] = {"big", 1e21, telemetry::kGauge};
  s.Points["lat"] = {"lat", 1500, telemetry::kDuration};
  return s;
}

TEST(TextSender, LinesWithoutHostForHostZero) {
  auto client = NewClient("auto", kDummyAddress);
  ASSERT_TRUE(client.ok());
  Chan<Sample> samples(400);
  ASSERT_TRUE(samples.send(TextSample()));
  samples.close();
  // Drains earlier output so that only this send is compared.
  TakeDummyOutput();
  ASSERT_TRUE(SendToAggregator(**client, {.agent_name = "pd-redis-metrics"}, samples).ok());
  // Lines come in name order with no host, the sender metric counts 3 points, 1e21 is written in
  // full and the duration 1500 as 1.5us.
  EXPECT_EQ(TakeDummyOutput(),
            "a 0.5 g\n"
            "agents.pd_redis_metrics.metrics_sent.count 3 c\n"
            "big 1000000000000000000000 g\n"
            "lat 1.5us t\n");
}

TEST(TextSender, RefusesAStreamClient) {
  // A path gives a stream client, which the text sender refuses.
  auto client = NewClient("auto", "/nonexistent/aggregator.sock");
  ASSERT_TRUE(client.ok());
  Chan<Sample> samples(400);
  ASSERT_TRUE(samples.send(TextSample()));
  Status st = SendToAggregator(**client, {}, samples);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "plain over unix socket not yet supported");
  // A refused send leaves the sample in the channel.
  EXPECT_EQ(samples.size(), 1u);
}

}  // namespace
}  // namespace pd::aggregator
