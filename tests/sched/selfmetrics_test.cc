#include "sched/selfmetrics.h"

#include <gtest/gtest.h>

#include <thread>

#include "sched/fake_clock.h"
#include "sched/forwarding_ticker.h"

namespace pd::sys {
namespace {

using namespace std::chrono_literals;
using telemetry::Sample;
using telemetry::Specimen;

const polytick::Time kT0 = polytick::Time(std::chrono::seconds(1'700'000'000));

std::map<std::string, Specimen> Points(std::initializer_list<Specimen> specimens) {
  std::map<std::string, Specimen> out;
  for (const Specimen& s : specimens) out[s.Name] = s;
  return out;
}

TEST(MetricPrefix, ScrubsTheAgentName) {
  EXPECT_EQ(MetricPrefix("pd-redis-metrics"), "agents.pd_redis_metrics.");
  EXPECT_EQ(MetricPrefix("PD Redis"), "agents.pd_redis.");
}

TEST(GetApiTraffic, TotalsEveryTickAndGrowthOnlyWhenTheTotalsGrew) {
  const std::vector<ApiTraffic> stats = {
      {3, 700, {{"hosts", 600}, {"_", 100}}},
      {3, 700, {{"hosts", 600}, {"_", 100}}},
      {4, 1000, {{"hosts", 600}, {"_", 100}, {"events", 300}}},
  };
  size_t calls = 0;
  Chan<polytick::Time> ticks(10);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ticks.send(kT0 + std::chrono::seconds(i)));
  ticks.close();
  Chan<Sample> samples(10);
  auto registry = checkin::Registry::New();
  auto state = registry->StartWithTimeout("GetApiTraffic", 0s);

  GetApiTraffic(samples, 42, "pd-redis-metrics", ticks, *state, [&] { return stats[calls++]; });

  const std::string p = "agents.pd_redis_metrics.api.";
  const uint8_t d = telemetry::kCounter, c = telemetry::kCount;
  std::vector<std::map<std::string, Specimen>> want = {
      // The first sample carries the whole totals as growth.
      Points({{p + "total.req_count", 3, d},
              {p + "total.bytes_sent", 700, d},
              {"agents.all.api.total.req_count", 3, c},
              {"agents.all.api.total.bytes_sent", 700, c},
              {p + "hosts.bytes_sent", 600, d},
              {p + ".bytes_sent", 100, d}}),  // the lone "_" scrubs to nothing
      Points({{p + "total.req_count", 3, d},
              {p + "total.bytes_sent", 700, d},
              {p + "hosts.bytes_sent", 600, d},
              {p + ".bytes_sent", 100, d}}),
      Points({{p + "total.req_count", 4, d},
              {p + "total.bytes_sent", 1000, d},
              {"agents.all.api.total.req_count", 1, c},
              {"agents.all.api.total.bytes_sent", 300, c},
              {p + "hosts.bytes_sent", 600, d},
              {p + ".bytes_sent", 100, d},
              {p + "events.bytes_sent", 300, d}}),
  };
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    std::optional<Sample> got = samples.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Host, 42u);
    EXPECT_EQ(got->Timestamp, 1'700'000'000u + i);
    EXPECT_EQ(got->Points, want[i]);
  }
  EXPECT_FALSE(samples.try_recv());
  EXPECT_EQ(state->Get(), "OK");
}

// Two tickers driven by fake clocks, whose subscribers drop ticks as the test decides.
class MissedTicksTest : public ::testing::Test {
 protected:
  struct Driven {
    std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>(kT0);
    std::shared_ptr<polytick::Ticker> ticker = polytick::New(1s, -1ns, clock);
    // Delivers `n` ticks to subscribers that take none: all but the first are dropped.
    void Drop(int n) {
      for (int i = 0; i < n; ++i) clock->Tick();
    }
  };

  void Start() {
    task_ = std::thread([this] {
      GetMissedMultiticks(samples_, 42, "pd-redis-metrics", {a_.ticker, b_.ticker},
                          MissedTicksOptions{1ms});
      samples_.close();  // tells the test that the task has ended
    });
  }
  // The next sample whose total of dropped ticks is `total`. Samples before it that repeat the
  // previous total must hold only the total.
  Sample NextWithTotal(double total) {
    for (;;) {
      std::optional<Sample> s = samples_.recv_for(10s);
      if (!s) {
        ADD_FAILURE() << "no sample with total " << total;
        return {};
      }
      EXPECT_EQ(s->Host, 42u);
      double got = s->Points.at(kTotal).Value;
      if (got == last_total_) {
        EXPECT_EQ(s->Points.size(), 1u) << "details without a change";
      }
      last_total_ = got;
      if (got == total) return *s;
    }
  }
  void TearDown() override {
    a_.ticker->Stop();
    b_.ticker->Stop();
    samples_.close();
    if (task_.joinable()) task_.join();
  }

  const std::string kTotal = "agents.pd_redis_metrics.dropped_ticks";
  Driven a_, b_;
  Chan<Sample> samples_{4};
  double last_total_ = -1;
  std::thread task_;
};

TEST_F(MissedTicksTest, SumsTheTickersAndDetailsSubscribersWhenATotalChanges) {
  auto get_status = a_.ticker->Subscribe("getStatus");
  auto unnamed = a_.ticker->Subscribe("--");  // scrubs to nothing: never detailed
  auto idle = a_.ticker->Subscribe("idle");   // never started: drops nothing
  auto vars = b_.ticker->Subscribe("getVariables");
  get_status->C();
  unnamed->C();
  vars->C();
  a_.Drop(3);
  b_.Drop(2);
  Start();
  const uint8_t g = telemetry::kGauge;
  Sample first = NextWithTotal(2 + 2 + 1);
  EXPECT_EQ(first.Points, Points({{kTotal, 5, telemetry::kCount},
                                  {"agents.pd_redis_metrics.getstatus.dropped_ticks", 2, g},
                                  {"agents.pd_redis_metrics.getvariables.dropped_ticks", 1, g}}));
  EXPECT_EQ(first.Points.at(kTotal).Type, telemetry::kCount);

  b_.Drop(2);
  Sample later = NextWithTotal(7);
  EXPECT_EQ(later.Points, Points({{kTotal, 7, telemetry::kCount},
                                  {"agents.pd_redis_metrics.getvariables.dropped_ticks", 3, g}}))
      << "only the ticker whose total changed is detailed";
}

TEST_F(MissedTicksTest, EndsOnceEveryTickerIsStopped) {
  auto a_sub = a_.ticker->Subscribe("getStatus");
  auto b_sub = b_.ticker->Subscribe("getVariables");
  a_sub->C();
  b_sub->C();
  a_.Drop(2);
  Start();
  NextWithTotal(1);
  a_.ticker->Stop();
  b_.Drop(2);
  Sample after_stop = NextWithTotal(2);  // passes go on while b runs, a's count still summed
  EXPECT_EQ(after_stop.Points.count("agents.pd_redis_metrics.getvariables.dropped_ticks"), 1u);
  b_.ticker->Stop();
  while (samples_.recv()) {
  }
  task_.join();
}

// A ticker with a heartbeat drives the passes: each tick brings one sample long before the
// task's own timer would.
TEST_F(MissedTicksTest, EachTickOfTheTickerBringsAPass) {
  auto get_status = a_.ticker->Subscribe("getStatus");
  get_status->C();
  task_ = std::thread([&] {
    GetMissedMultiticks(samples_, 42, "pd-redis-metrics", {a_.ticker}, MissedTicksOptions{1h});
    samples_.close();
  });
  for (double dropped : {0, 1, 2}) {
    a_.Drop(1);
    std::optional<Sample> s = samples_.recv_for(10s);
    ASSERT_TRUE(s) << "no pass after tick " << dropped + 1;
    EXPECT_EQ(s->Points.at(kTotal).Value, dropped);
  }
}

// Forwards to a real ticker, and stops it when the report reads its drop count for the
// `stop_at`-th time: the last ticker stopping after a pass of the report has begun.
class StopsDuringPass final : public testing::ForwardingTicker {
 public:
  StopsDuringPass(std::shared_ptr<polytick::Ticker> real, int stop_at)
      : ForwardingTicker(std::move(real)), stop_at_(stop_at) {}
  int64_t Dropped() override {
    if (++reads_ == stop_at_) real_->Stop();
    return real_->Dropped();
  }

 private:
  const int stop_at_;
  int reads_ = 0;  // only the report's task reads
};

TEST_F(MissedTicksTest, NoSampleOnceTheLastTickerHasStopped) {
  auto stopping = std::make_shared<StopsDuringPass>(a_.ticker, 3);
  task_ = std::thread([&] {
    GetMissedMultiticks(samples_, 42, "pd-redis-metrics", {stopping}, MissedTicksOptions{1ms});
    samples_.close();
  });
  int samples = 0;
  while (samples_.recv_for(10s)) ++samples;
  ASSERT_TRUE(samples_.closed()) << "the report did not end within 10 s";
  EXPECT_EQ(samples, 2) << "the pass that found the last ticker stopped still sent a sample";
}

}  // namespace
}  // namespace pd::sys
