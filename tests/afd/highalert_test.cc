/*
 * Tests sendFaults, which raises an alert flag when a fault arrives. It lowers the flag, logging
 * one INFO line, once more than the alert duration has passed since the tick time the fault was
 * counted from. The fixture runs the task on its own thread with a 15 s duration and steps it one
 * tick or one fault at a time. It uses the check-in status and the fault queue's size to know each
 * step was handled. The last test checks that StartSendFaults runs the same loop on a real ticker
 * and exits when the ticker stops.
 */
#include "afd/highalert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "host/log_capture.h"

namespace pd::afd {
namespace {

using namespace std::chrono_literals;
using apiclient::Event;
using polytick::Time;

const Time kT0 = Time(std::chrono::seconds(1'700'000'000));
const char kEnded[] = "fault high-alert period ended";

// Drives sendFaults one step at a time: each tick returns once the task has handled it (its Ok
// reached the check-in), each fault once the task has taken it off the queue.
class SendFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every status the task reports is queued, so Tick can wait for the check-in that follows each
    // handled tick.
    state_->Subscribe([this](const std::string& status) { statuses_.send(status); });
    // Passing flag_ keeps these tests away from HighAlert(), which only the last test uses.
    task_ = std::thread([this] { sendFaults(faults_, ticks_, *state_, 15s, flag_); });
  }
  void TearDown() override {
    // Closing the tick queue ends the task, which lets join return.
    ticks_.close();
    task_.join();
  }
  void Tick(Time t) {
    // ticks_ holds one value, so send waits while the previous tick is still unread.
    ASSERT_TRUE(ticks_.send(t));
    // The 10 s bound turns a hung task into a failed assertion instead of a stuck test run.
    std::optional<std::string> status = statuses_.recv_for(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, "OK");
  }
  void Fault() {
    ASSERT_TRUE(faults_.send(Event{}));
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    // An empty queue means the task has taken the fault. The 10 s deadline keeps a stalled task
    // from hanging the test.
    while (faults_.size() != 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
    ASSERT_EQ(faults_.size(), 0u);
  }
  int EndedLines() {
    int n = 0;
    // Counts exact matches of the period-ended line among the INFO messages.
    for (const std::string& m : log_.Messages("INFO")) n += m == kEnded;
    return n;
  }

  testing::LogCapture log_;
  std::shared_ptr<checkin::Registry> registry_ = checkin::Registry::New();
  std::shared_ptr<checkin::State> state_ = registry_->StartWithTimeout("sendFaults", 0ns);
  Chan<std::string> statuses_{16};
  Chan<Event> faults_{5};
  Chan<Time> ticks_{1};
  std::atomic<bool> flag_{false};
  std::thread task_;
};

TEST_F(SendFaultsTest, AFaultRaisesTheAlertUntilMoreThanTheDurationPassedSinceItsTick) {
  Tick(kT0);
  EXPECT_FALSE(flag_.load());
  Fault();  // counted from kT0, the last tick seen
  Tick(kT0 + 1s);
  EXPECT_TRUE(flag_.load());
  // kT0 + 15 s is exactly the duration after the fault's tick, which is not more than it, so the
  // alert stays.
  Tick(kT0 + 15s);
  EXPECT_TRUE(flag_.load()) << "15 s is not more than the duration";
  EXPECT_EQ(EndedLines(), 0);
  // 16 s exceeds 15 s, so the flag drops and the ended line appears once.
  Tick(kT0 + 16s);
  EXPECT_FALSE(flag_.load());
  EXPECT_EQ(EndedLines(), 1);
  Tick(kT0 + 17s);
  EXPECT_EQ(EndedLines(), 1) << "the line comes once per period";

  // Both faults count from kT0 + 17 s and make one new period, which has ended by kT0 + 40 s, 23 s
  // later.
  Fault();
  Fault();
  Tick(kT0 + 18s);
  EXPECT_TRUE(flag_.load()) << "a second period";
  Tick(kT0 + 40s);
  EXPECT_EQ(EndedLines(), 2);
}

TEST_F(SendFaultsTest, AFaultBeforeTheFirstTickCountsFromTheZeroTime) {
  // With no tick seen yet, the fault counts from time zero. The first tick at kT0 is then long
  // past the duration, so the flag never rises and no ended line is logged.
  Fault();
  Tick(kT0);
  EXPECT_FALSE(flag_.load());
  EXPECT_EQ(EndedLines(), 0);
}

TEST_F(SendFaultsTest, AClosedFaultQueueLeavesTheTaskOnItsTicks) {
  Tick(kT0);
  Fault();
  // Once the fault queue is closed, the task still handles ticks and ends the earlier period at
  // kT0 + 20 s.
  faults_.close();
  Tick(kT0 + 1s);
  EXPECT_TRUE(flag_.load());
  Tick(kT0 + 20s);
  EXPECT_FALSE(flag_.load());
  EXPECT_EQ(EndedLines(), 1);
}

TEST(StartSendFaults, RunsOnTheTickerUnderItsNamesUntilTheTickerStops) {
  testing::LogCapture log;
  auto registry = checkin::Registry::New();
  auto ticker = polytick::New(10ms, -1ns);
  Chan<Event> faults(5);
  // Starting from false makes the later wait for HighAlert to rise meaningful.
  HighAlert().store(false);
  // A 30 ms duration on a 10 ms ticker lets the period end within a few ticks.
  StartSendFaults(ticker, faults, 30ms, *registry);

  const auto give_up = std::chrono::steady_clock::now() + 10s;
  // Polls every 2 ms until done holds or the shared 10 s deadline passes, then returns the final
  // check.
  auto wait_for = [&](const std::function<bool()>& done) {
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(2ms);
    }
    return done();
  };
  ASSERT_TRUE(wait_for([&] { return registry->TaskStatus("sendFaults") == "OK"; }))
      << "a first tick handled, so that the fault counts from it";
  ASSERT_TRUE(faults.send(Event{}));
  EXPECT_TRUE(wait_for([] { return HighAlert().load(); }));
  // The task is subscribed to the ticker under its own name while it runs.
  EXPECT_TRUE(ticker->IsSubscribed("sendFaults"));
  EXPECT_TRUE(wait_for([&] { return !HighAlert().load(); }));
  EXPECT_TRUE(wait_for([&] {
    std::vector<std::string> info = log.Messages("INFO");
    return std::find(info.begin(), info.end(), kEnded) != info.end();
  }));
  EXPECT_EQ(registry->TaskStatus("sendFaults"), "OK");

  // Stopping the ticker ends the task, whose status then turns to ExitedOK.
  ticker->Stop();
  EXPECT_TRUE(ticker->FinishCh().wait_for(10s));
  EXPECT_TRUE(wait_for([&] { return registry->TaskStatus("sendFaults") == "ExitedOK"; }));
}

}  // namespace
}  // namespace pd::afd
