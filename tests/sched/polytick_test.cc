#include "sched/polytick.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "sched/fake_clock.h"

namespace pd::polytick {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

using pd::testing::FakeClock;

const Time kWholeSecond = Time(std::chrono::seconds(1'700'000'000));

class TickerTest : public ::testing::Test {
 protected:
  // A one-second ticker aligned to whole seconds whose clock starts 300 ms into a second.
  void Start(std::chrono::nanoseconds offset = 1s) {
    clock_ = std::make_shared<FakeClock>(kWholeSecond + 300ms);
    ticker_ = New(1s, offset, clock_);
  }
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) clock_->Tick();
  }

  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<Ticker> ticker_;
};

TEST_F(TickerTest, TicksAtWholeSecondsStartingWithAnImmediateTick) {
  Start();
  auto sub = ticker_->Subscribe("getStatus");
  Chan<Time>& c = sub->C();
  EXPECT_EQ(clock_->FirstWait(), 700ms);
  for (int i = 1; i <= 3; ++i) {
    Ticks(1);
    EXPECT_EQ(c.try_recv(), kWholeSecond + std::chrono::seconds(i)) << "tick " << i;
    EXPECT_FALSE(c.try_recv());
  }
  EXPECT_EQ(ticker_->Dropped(), 0);
}

TEST_F(TickerTest, AlignmentWaitsForThePhaseOfTheOffset) {
  struct Case {
    std::chrono::nanoseconds offset;
    std::chrono::nanoseconds wait;  // the clock starts 300 ms into a second
  } cases[] = {{1s, 700ms}, {500ms, 200ms}, {100ms, 800ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset.count());
    Start(c.offset);
    EXPECT_EQ(clock_->FirstWait(), c.wait);
    ticker_.reset();
  }
}

TEST_F(TickerTest, NegativeOffsetFirstTicksOnePeriodAfterStart) {
  Start(-1ns);
  auto sub = ticker_->Subscribe("a");
  Chan<Time>& c = sub->C();
  EXPECT_EQ(clock_->FirstWait(), 1s);
  Ticks(1);
  EXPECT_EQ(c.try_recv(), kWholeSecond + 1300ms);
  Ticks(1);
  EXPECT_EQ(c.try_recv(), kWholeSecond + 2300ms);
}

TEST_F(TickerTest, SlowSubscriberKeepsOnlyTheNewestTickAndCountsDrops) {
  Start();
  auto slow = ticker_->Subscribe("slow");
  auto fast = ticker_->Subscribe("fast");
  auto idle = ticker_->Subscribe("idle");  // never asks for its queue
  auto dry = ticker_->DrySubscribe("dry");
  Chan<Time>& slow_c = slow->C();
  Chan<Time>& fast_c = fast->C();
  for (int i = 0; i < 5; ++i) {
    Ticks(1);
    EXPECT_TRUE(fast_c.try_recv());
  }
  EXPECT_EQ(slow_c.try_recv(), kWholeSecond + 5s);
  EXPECT_FALSE(slow_c.try_recv());
  EXPECT_FALSE(idle->C().try_recv()) << "a subscriber that had not started got a tick";
  EXPECT_EQ(ticker_->Dropped(), 4);
  std::map<std::string, int64_t> want = {
      {"slow", 4}, {"fast", 0}, {"idle", 0}, {"dry", 0}, {"ticker", 4}};
  EXPECT_EQ(ticker_->DroppedDetails(), want);
}

TEST_F(TickerTest, SetPeriodChoosesWhichTicksAreDelivered) {
  struct Case {
    int period;
    int offset;
    bool pending;             // an undelivered tick waits in the queue at the call
    int ticks;                // ticks after the call
    std::vector<int> wanted;  // indices (from 1) of the ticks delivered after the call
  } cases[] = {
      {60, 0, false, 121, {60, 120}}, {10, 9, false, 22, {1, 11, 21}},
      {10, 10, false, 12, {1, 11}},   {10, -1, false, 12, {1, 11}},
      {3, 1, false, 9, {2, 5, 8}},    {0, 0, false, 5, {}},
      {305, 300, false, 8, {5}},      {305, 300, true, 8, {4}},
      {1, 0, true, 2, {1, 2}},  // no change: the pending tick stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.period << "," << c.offset << " pending " << c.pending);
    Start();
    auto sub = ticker_->Subscribe("SendVars");
    Chan<Time>& ch = sub->C();
    Ticks(1);
    if (!c.pending) {
      ASSERT_TRUE(ch.try_recv());
    }
    sub->SetPeriod(c.period, c.offset);
    bool kept_pending = c.pending && ch.size() == 1;
    std::vector<int> got;
    for (int i = 1; i <= c.ticks; ++i) {
      if (kept_pending) {
        ASSERT_TRUE(ch.try_recv());
        kept_pending = false;
      }
      Ticks(1);
      if (ch.try_recv()) got.push_back(i);
    }
    EXPECT_EQ(got, c.wanted);
    ticker_.reset();
  }
}

TEST_F(TickerTest, ZeroPeriodPausesUntilAPositivePeriod) {
  Start();
  auto sub = ticker_->Subscribe("a");
  Chan<Time>& c = sub->C();
  sub->SetPeriod(0, 0);
  Ticks(3);
  EXPECT_FALSE(c.try_recv());
  sub->SetPeriod(2, -1);
  Ticks(1);
  EXPECT_TRUE(c.try_recv());
  Ticks(1);
  EXPECT_FALSE(c.try_recv());
  Ticks(1);
  EXPECT_TRUE(c.try_recv());
}

// A subscriber that takes every other tick records delivered, dropped, delivered, ... in the
// window: 50% success once the window is full.
TEST_F(TickerTest, DropRateLimitActsOnlyOnAFullWindow) {
  Start();
  auto strict = ticker_->Subscribe("strict");    // tolerates 40% drops
  auto lenient = ticker_->Subscribe("lenient");  // tolerates 50% drops: 16/32 is enough
  strict->NukeOnDroppedRate(40);
  lenient->NukeOnDroppedRate(50);
  Chan<Time>& strict_c = strict->C();
  Chan<Time>& lenient_c = lenient->C();
  for (int tick = 1; tick <= 40; ++tick) {
    Ticks(1);
    SCOPED_TRACE(tick);
    EXPECT_EQ(strict->NukedByDroppedRate(), tick >= 32);
    EXPECT_EQ(strict_c.closed(), tick >= 32);
    if (tick % 2 == 0) {
      (void)strict_c.try_recv();
      (void)lenient_c.try_recv();
    }
  }
  EXPECT_FALSE(lenient->NukedByDroppedRate());
  EXPECT_FALSE(lenient_c.closed());
  strict->NukeOnDroppedRate(0);
  EXPECT_TRUE(strict->NukedByDroppedRate()) << "switching the limit off does not reopen";
}

// A subscriber busy for many ticks in a row records one drop for the whole run in the drop-rate
// window, however many ticks the run loses; separate runs record one drop each.
TEST_F(TickerTest, DropRateWindowRecordsARunOfDropsOnce) {
  Start();
  auto sub = ticker_->Subscribe("busy");
  sub->NukeOnDroppedRate(10);  // 4 recorded drops in 32 are too many
  Chan<Time>& c = sub->C();
  Ticks(40);  // one delivery, then 39 ticks dropped in one run
  EXPECT_EQ(ticker_->Dropped(), 39);
  EXPECT_FALSE(c.closed()) << "every drop of the run was recorded";
  for (int i = 0; i < 30; ++i) {  // 30 deliveries: the window holds 32 outcomes, one a drop
    ASSERT_TRUE(c.try_recv());
    Ticks(1);
  }
  EXPECT_FALSE(c.closed());
  int runs = 0;  // runs of one drop each, a delivery between them
  while (!c.closed() && runs < 10) {
    Ticks(1);
    ++runs;
    if (c.closed()) break;
    ASSERT_TRUE(c.try_recv());
    Ticks(1);
  }
  // The long run's drop has left the window by then: the four drops are the four short runs.
  EXPECT_EQ(runs, 4);
  EXPECT_TRUE(sub->NukedByDroppedRate());
}

TEST_F(TickerTest, StopWithoutSubscribersFinishesAtOnce) {
  Start();
  EXPECT_FALSE(ticker_->Stopped());
  ticker_->Stop();
  ticker_->Stop();
  EXPECT_TRUE(ticker_->Stopped());
  EXPECT_TRUE(ticker_->StopCh().closed());
  EXPECT_TRUE(ticker_->FinishCh().closed());
}

TEST_F(TickerTest, FinishWaitsForEverySubscriberIncludingLateAndDryOnes) {
  Start();
  auto a = ticker_->Subscribe("a");
  auto dry = ticker_->DrySubscribe("dry");
  Chan<Time>& c = a->C();
  Ticks(1);
  ticker_->Stop();
  EXPECT_TRUE(c.recv()) << "the pending tick is still delivered";
  EXPECT_FALSE(c.recv()) << "the queue is closed after Stop";
  auto late = ticker_->Subscribe("late");
  EXPECT_FALSE(late->C().recv());

  for (auto* s : {a.get(), dry.get()}) {
    EXPECT_FALSE(ticker_->FinishCh().closed());
    s->Unsubscribe();
  }
  EXPECT_FALSE(ticker_->FinishCh().closed());
  EXPECT_TRUE(ticker_->IsSubscribed("late"));
  late->Unsubscribe();
  late->Unsubscribe();
  EXPECT_FALSE(ticker_->IsSubscribed("late"));
  EXPECT_TRUE(ticker_->FinishCh().closed());
}

TEST_F(TickerTest, SubscribingUnderATakenNameReplacesAndKeepsDrops) {
  for (bool nuked_before : {false, true}) {
    SCOPED_TRACE(nuked_before);
    Start();
    auto old_sub = ticker_->Subscribe("tags");
    Chan<Time>& old_c = old_sub->C();
    Ticks(2);
    if (nuked_before) old_sub->Nuke();
    auto new_sub = ticker_->Subscribe("tags");
    EXPECT_TRUE(old_c.closed());
    EXPECT_EQ(ticker_->DroppedDetails()["tags"], 1);

    // The old handle going away must not take the new registration with it.
    old_sub->Unsubscribe();
    EXPECT_TRUE(ticker_->IsSubscribed("tags"));
    Chan<Time>& new_c = new_sub->C();
    Ticks(1);
    EXPECT_EQ(new_c.try_recv(), kWholeSecond + 3s);
    ticker_->Stop();
    EXPECT_FALSE(ticker_->FinishCh().closed());
    new_sub->Unsubscribe();
    EXPECT_TRUE(ticker_->FinishCh().closed());
  }
}

TEST_F(TickerTest, NukeClosesTheQueueButKeepsTheRegistration) {
  Start();
  auto sub = ticker_->Subscribe("a");
  Chan<Time>& c = sub->C();
  sub->Nuke();
  sub->Nuke();
  Ticks(1);
  EXPECT_FALSE(c.recv());
  EXPECT_TRUE(ticker_->IsSubscribed("a"));
  EXPECT_FALSE(sub->NukedByDroppedRate());
}

TEST_F(TickerTest, WithContextStopsOnCancel) {
  Start();
  auto cancel = std::make_shared<Signal>();
  ticker_->WithContext(cancel);
  auto sub = ticker_->Subscribe("a");
  Chan<Time>& c = sub->C();
  cancel->close();
  ticker_->StopCh().wait();
  EXPECT_FALSE(c.recv()) << "stopping through the context closes the queues";
}

// Real time, several consumers and churn at once: the ticker's locking under ThreadSanitizer.
TEST(TickerRealClock, SubscribersOnTheirOwnTasksUntilStop) {
  auto ticker = New(2ms, 0ms);
  Signal enough;  // task0 has seen some ticks
  std::vector<std::thread> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.emplace_back([&, i] {
      auto sub = ticker->Subscribe("task" + std::to_string(i));
      if (i == 3) sub->NukeOnDroppedRate(90);
      Chan<Time>& c = sub->C();
      for (int n = 1; c.recv(); ++n) {
        if (i == 0 && n == 20) enough.close();
      }
      sub->Unsubscribe();
    });
  }
  std::thread churn([&] {
    for (int i = 0; i < 50; ++i) {
      auto sub = ticker->Subscribe("churn");
      (void)sub->C().recv_for(1ms);
      sub->SetPeriod(i % 3, 1);
      (void)ticker->DroppedDetails();
      sub->Unsubscribe();
    }
  });
  churn.join();
  enough.wait();
  ticker->Stop();
  for (auto& t : tasks) t.join();
  ticker->FinishCh().wait();
  EXPECT_FALSE(ticker->IsSubscribed("task0"));
}

}  // namespace
}  // namespace pd::polytick
