/*
 * Tests SendVarsToAPI, which merges sets of variables from a queue and reports them for host 42
 * through a VarsClient, driven by a real ticker on a fake clock. The uploader keeps its
 * subscription paused with period 0 until a set arrives, then arms it so the report goes out five
 * ticks later; each new set re-arms, until ten armings stop further postponing. A failed report is
 * retried one armed period later. A fake client records each report with the clock time, and a
 * watched ticker passes every SetPeriod to the test, which waits for the arming before ticking.
 */
#include "framework/sendstuff.h"

#include <gtest/gtest.h>

#include <thread>

#include "host/log_capture.h"
#include "sched/fake_clock.h"
#include "sched/forwarding_ticker.h"

namespace pd::sendstuff {
namespace {

using namespace std::chrono_literals;

// A fixed base time; reports are compared only relative to arming times.
const polytick::Time kT0 = polytick::Time(std::chrono::seconds(1'700'000'000));

// Stands in for the API's hosts service: hands every report to the test with the ticker's time
// when it came, and answers as told.
class FakeHosts final : public VarsClient {
 public:
  struct Report {
    Vars vars;
    polytick::Time at;
  };
  explicit FakeHosts(std::shared_ptr<testing::FakeClock> clock) : clock_(std::move(clock)) {}

  // Records the report with the fake clock's time before answering, so failed attempts are seen
  // too; queued answers are used in order.
  Result<apiclient::HttpAnswer> ReportVariables(uint64_t host, const Vars& vars) override {
    EXPECT_EQ(host, 42u);
    reports.send({vars, clock_->Now()});
    std::lock_guard lock(mu_);
    // 200 OK once the queued answers are used up.
    if (answers_.empty()) return apiclient::HttpAnswer{200, "200 OK"};
    Result<apiclient::HttpAnswer> answer = answers_.front();
    answers_.erase(answers_.begin());
    return answer;
  }
  // Answers for the next reports, in order; 200 OK after them.
  void Answer(std::vector<Result<apiclient::HttpAnswer>> answers) {
    std::lock_guard lock(mu_);
    answers_ = std::move(answers);
  }

  Chan<Report> reports{100};

 private:
  std::shared_ptr<testing::FakeClock> clock_;
  std::mutex mu_;
  std::vector<Result<apiclient::HttpAnswer>> answers_;  // guarded by mu_
};

// The real ticker, seen through a window: every SetPeriod of its subscribers is also handed to
// the test, which so knows when the uploader has taken a set in.
class WatchedTicker final : public testing::ForwardingTicker {
 public:
  explicit WatchedTicker(std::shared_ptr<polytick::Ticker> real)
      : ForwardingTicker(std::move(real)) {}

  // Each subscription is wrapped so SetPeriod reaches both the real ticker and the periods
  // channel; every other call is passed on unchanged.
  std::shared_ptr<polytick::Subscriber> Subscribe(const std::string& name) override {
    return std::make_shared<Watched>(real_->Subscribe(name), periods);
  }

  Chan<std::pair<int, int>> periods{100};  // (period, offset) of every SetPeriod, in order

 private:
  class Watched final : public polytick::Subscriber {
   public:
    Watched(std::shared_ptr<polytick::Subscriber> real, Chan<std::pair<int, int>>& periods)
        : real_(std::move(real)), periods_(periods) {}
    Chan<polytick::Time>& C() override { return real_->C(); }
    std::string Name() const override { return real_->Name(); }
    void Nuke() override { real_->Nuke(); }
    void NukeOnDroppedRate(int percent) override { real_->NukeOnDroppedRate(percent); }
    bool NukedByDroppedRate() override { return real_->NukedByDroppedRate(); }
    // Forwards first and publishes after, so when the test receives a period the real subscription
    // already uses it.
    void SetPeriod(int period, int offset) override {
      real_->SetPeriod(period, offset);
      periods_.send({period, offset});
    }
    void Unsubscribe() override { real_->Unsubscribe(); }

   private:
    std::shared_ptr<polytick::Subscriber> real_;
    // A reference to the ticker's channel, so a Watched must not outlive the WatchedTicker that
    // made it.
    Chan<std::pair<int, int>>& periods_;
  };
};

class SendVarsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Period = retry_min_ticks + random(retry_spread_ticks) = 20 + 3 = 23, and with offset 18 this
    // gives the 23 - 18 = 5 ticks between arming and report that the tests count.
    opts_.retry_min_ticks = 20;
    opts_.retry_spread_ticks = 10;
    opts_.random = [](int n) {
      EXPECT_EQ(n, 10);
      return 3;  // period 23, armed with offset 18
    };
  }
  void Start() {
    task_ = std::thread([this] { SendVarsToAPI(*vars_, api_, 42, ticker_, opts_); });
    // The first SetPeriod is (0, 0): the uploader pauses before any set arrives.
    ExpectPeriod(0, 0);  // paused at once
  }
  void TearDown() override {
    // Stopping the ticker ends an uploader still running, so the join below returns.
    ticker_.Stop();
    if (task_.joinable()) task_.join();
  }

  void ExpectPeriod(int period, int offset) {
    std::optional<std::pair<int, int>> got = ticker_.periods.recv_for(10s);
    ASSERT_TRUE(got) << "no SetPeriod";
    EXPECT_EQ(*got, std::make_pair(period, offset));
  }
  // Sends a set and waits until the uploader armed its subscription for it.
  void SendArming(const Vars& set) {
    ASSERT_TRUE(vars_->send(set));
    ExpectPeriod(23, 18);
  }
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) clock_->Tick();
  }
  polytick::Time Now() { return clock_->Now(); }
  FakeHosts::Report NextReport() {
    std::optional<FakeHosts::Report> r = api_.reports.recv_for(10s);
    // On timeout, a failure is recorded and an empty report returned, so callers' checks fail
    // instead of reading an empty optional.
    if (!r) ADD_FAILURE() << "no report";
    return r.value_or(FakeHosts::Report{});
  }
  std::string CheckinStatus() { return checkin::Default().TaskStatus("SendVarsToAPI"); }

  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>(kT0);
  // The real ticker, with a one-second step, on the fake clock shared with the fake client.
  WatchedTicker ticker_{polytick::New(1s, -1ns, clock_)};
  FakeHosts api_{clock_};
  std::unique_ptr<Chan<Vars>> vars_ = NewVarsCh();
  SendVarsOptions opts_;
  std::thread task_;
};

// Three ticks while paused produce no report; the report comes exactly five ticks after arming,
// then the uploader pauses again and logs one INFO line with the variable count.
TEST_F(SendVarsTest, ASetIsReportedFiveTicksAfterItArrived) {
  testing::LogCapture logs;
  Start();
  Ticks(3);  // a paused uploader gets no ticks
  SendArming({{"maxmemory", "0"}, {"requirepass", "****"}});
  polytick::Time armed = Now();
  Ticks(5);
  FakeHosts::Report report = NextReport();
  EXPECT_EQ(report.at, armed + 5s);
  EXPECT_EQ(report.vars, (Vars{{"maxmemory", "0"}, {"requirepass", "****"}}));
  ExpectPeriod(0, 0);  // paused again
  EXPECT_EQ(logs.Messages("INFO"), std::vector<std::string>{"sending 2 variables to API"});
}

// Ten sets each arm and are followed by four ticks, so each pushes the report back before it is
// due. The eleventh set merges without re-arming, and one more tick completes five after the tenth
// arming. The report carries all eleven, and the hammered line lists the ten merged before the
// eleventh arrived.
TEST_F(SendVarsTest, ABurstGoesOutAsOneReportAndStopsPostponingAfterTenArmings) {
  testing::LogCapture logs;
  Start();
  Vars all;
  for (int i = 0; i < 11; ++i) {
    Vars set = {{fmt::format("v{:02}", i), std::to_string(i)}};
    all.insert(set.begin(), set.end());
    if (i < 10) {
      SendArming(set);
    } else {
      ASSERT_TRUE(vars_->send(set));  // merged without re-arming
    }
    if (i < 10) Ticks(4);  // each arming postpones the report again
  }
  // The last arming was four ticks ago.
  polytick::Time last_armed = Now() - 4s;
  Ticks(1);
  FakeHosts::Report report = NextReport();
  EXPECT_EQ(report.at, last_armed + 5s);
  EXPECT_EQ(report.vars, all);
  ExpectPeriod(0, 0);
  EXPECT_FALSE(api_.reports.try_recv());
  EXPECT_EQ(logs.Messages("INFO"),
            (std::vector<std::string>{"SendVarsToAPI hammered by map[v00:0 v01:1 v02:2 v03:3 "
                                      "v04:4 v05:5 v06:6 v07:7 v08:8 v09:9]",
                                      "sending 11 variables to API"}));
}

// One 50-variable set plus nine updates of v00 make ten armings; the merged set stays at 50, and
// the hammered line gives that count instead of listing it.
TEST_F(SendVarsTest, HammeredLineCountsALargeSet) {
  testing::LogCapture logs;
  Start();
  Vars large;
  for (int i = 0; i < 50; ++i) large[fmt::format("v{:02}", i)] = "x";
  SendArming(large);
  for (int i = 0; i < 9; ++i) SendArming({{"v00", std::to_string(i)}});
  Ticks(5);
  EXPECT_EQ(NextReport().vars.size(), 50u);
  ExpectPeriod(0, 0);
  EXPECT_EQ(logs.Messages("INFO"), (std::vector<std::string>{"SendVarsToAPI hammered by 50 vars",
                                                             "sending 50 variables to API"}));
}

// The first report gets a 500 and is retried one armed period (23 ticks) later, and that retry
// gets a connection error. A new set then re-arms, and the report five ticks later carries both
// sets. HTTP failures are logged as code and status text, other errors by their message.
TEST_F(SendVarsTest, AFailedReportIsRetriedAPeriodLaterOrSoonerWithNewSets) {
  testing::LogCapture logs;
  api_.Answer({apiclient::HttpAnswer{500, "500 Internal Server Error"},
               Error("Put \"https://api/v1/hosts/42/variables\": connection refused",
                     ErrorKind::kConnectionRefused)});
  Start();
  SendArming({{"a", "1"}});
  Ticks(5);
  polytick::Time failed = NextReport().at;
  Ticks(23);
  FakeHosts::Report retry = NextReport();
  EXPECT_EQ(retry.at, failed + 23s) << "the armed period is the retry delay";
  EXPECT_EQ(retry.vars, (Vars{{"a", "1"}}));

  SendArming({{"b", "2"}});  // re-arms: the next try comes 5 ticks later
  polytick::Time armed = Now();
  Ticks(5);
  FakeHosts::Report sent = NextReport();
  EXPECT_EQ(sent.at, armed + 5s);
  EXPECT_EQ(sent.vars, (Vars{{"a", "1"}, {"b", "2"}}));
  ExpectPeriod(0, 0);
  EXPECT_EQ(logs.Messages("WARN"),
            (std::vector<std::string>{
                "error sending variables: 500 500 Internal Server Error",
                "error sending variables: Put \"https://api/v1/hosts/42/variables\": connection "
                "refused"}));
}

// With nothing pending, closing the queue ends the loop at once with status ExitedOK and the
// subscription removed.
TEST_F(SendVarsTest, ClosedQueueEndsAtOnceWhenNothingIsPending) {
  Start();
  vars_->close();
  task_.join();
  EXPECT_EQ(CheckinStatus(), "ExitedOK");
  EXPECT_FALSE(ticker_.IsSubscribed("SendVarsToAPI"));
}

// The queue closes while a set is pending: the failed report is retried, the loop ends after the
// success, and the status is ExitedOK.
TEST_F(SendVarsTest, ClosedQueueEndsAfterThePendingSetWasSent) {
  api_.Answer({apiclient::HttpAnswer{503, "503 Service Unavailable"}});
  Start();
  SendArming({{"a", "1"}});
  vars_->close();
  Ticks(5);
  NextReport();  // fails: the uploader stays
  Ticks(23);
  NextReport();
  task_.join();
  EXPECT_EQ(CheckinStatus(), "ExitedOK") << "the error was followed by OK";
}

// Stopping the ticker after a failed report ends the loop with no further attempt; the pending
// count is logged as a WARN, the status stays Exited, and the subscription is removed.
TEST_F(SendVarsTest, StoppedTickerDropsWhatIsPending) {
  testing::LogCapture logs;
  api_.Answer({apiclient::HttpAnswer{503, "503 Service Unavailable"}});
  Start();
  SendArming({{"a", "1"}, {"b", "2"}});
  Ticks(5);
  NextReport();
  ticker_.Stop();
  task_.join();
  EXPECT_FALSE(api_.reports.try_recv());
  EXPECT_EQ(logs.Messages("WARN"),
            (std::vector<std::string>{"error sending variables: 503 503 Service Unavailable",
                                      "exiting SendVarsToAPI with 2 unsent variables"}));
  EXPECT_EQ(CheckinStatus(), "Exited") << "the last status was the error";
  EXPECT_FALSE(ticker_.IsSubscribed("SendVarsToAPI"));
}

}  // namespace
}  // namespace pd::sendstuff
