// Signals 50 and 51 on the one signal thread: blocked in every thread, taken by sigwait and put on
// the queue registered for them, while the termination signals still end the process through the
// handler.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "base/chan.h"
#include "sched/signals.h"

namespace pd::signals {
namespace {

using namespace std::chrono_literals;

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

// Runs in the death test's child. A thread started after BlockAgentSignals stands in for the
// agent's tasks: a real-time signal that found it unblocked would end the process.
[[noreturn]] void SignalsReachTheQueue() {
  BlockAgentSignals();
  std::thread([] { Signal().wait(); }).detach();
  std::thread([] { HandleStandardSignals([](int sig) { _exit(100 + sig); }); }).detach();
  auto ch = std::make_shared<Chan<int>>(1);
  Notify(ch, {kSampleTextOff, kSampleTextOn});
  kill(getpid(), kSampleTextOn);
  std::optional<int> first = ch->recv_for(10s);
  kill(getpid(), kSampleTextOff);
  std::optional<int> second = ch->recv_for(10s);
  if (first != kSampleTextOn || second != kSampleTextOff) _exit(3);
  kill(getpid(), SIGTERM);
  Signal().wait();
  _exit(99);
}

TEST_F(NotifyTest, SampleTextSignalsReachTheQueueAndTerminationTheHandler) {
  EXPECT_EXIT(SignalsReachTheQueue(), ::testing::ExitedWithCode(100 + SIGTERM), "");
}

}  // namespace
}  // namespace pd::signals
