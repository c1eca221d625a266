#include "sched/signals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "base/chan.h"
#include "base/panic.h"
#include "sched/blocked_stderr.h"
#include "sched/robustly.h"

namespace pd::signals {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs in the death test's child: the agent's signal task on its own thread, then a real signal.
[[noreturn]] void ReceiveSignal(int sig, TerminationOptions opts) {
  BlockAgentSignals();
  std::thread([opts] { HandleStandardSignals(opts); }).detach();
  kill(getpid(), sig);
  Signal().wait();
  _exit(99);
}

Status SendFailsAtOnce(const std::string& message) {
  std::fprintf(stderr, "EVENT: %s\n", message.c_str());
  return Error("dial tcp 127.0.0.1:1: connect: connection refused", ErrorKind::kConnectionRefused);
}

Status SendHangs(const std::string&) {
  Signal().wait();
  return {};
}

bool HangWithProgress(int, Progress& progress) {
  progress.Set("exitedConnectToDB");
  Signal().wait();
  return true;
}

class TerminationTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  // The limit is generous by default: the parts that must finish have ample time on a loaded
  // machine. Cases that expect a time-out give one short enough to wait for, but never shorter
  // than what a part that must finish next to it needs.
  static TerminationOptions Options(ShutdownEventSender send, Cleanup cleanup,
                                    std::chrono::nanoseconds limit = 30s) {
    return {"pd-redis-metrics", "1.8.429", std::move(send), std::move(cleanup), limit};
  }
};

TEST_F(TerminationTest, ExitLineTellsHowTheEventAndTheCleanupEnded) {
  struct Case {
    const char* name;
    int sig;
    ShutdownEventSender send;
    Cleanup cleanup;
    std::chrono::nanoseconds limit;
    std::string line;
  } cases[] = {
      {"clean", SIGTERM, SendFailsAtOnce, [](int, Progress&) { return true; }, 30s,
       "exiting on terminated [event:sent] [extra:clean]"},
      {"dirty", SIGINT, [](const std::string&) { return Status(); },
       [](int, Progress&) { return false; }, 30s,
       "exiting on interrupt [event:sent] [extra:dirty]"},
      {"event times out", SIGTERM, SendHangs, [](int, Progress&) { return true; }, 3s,
       "exiting on terminated [event:timeout] [extra:clean]"},
      {"cleanup times out", SIGTERM, SendFailsAtOnce, HangWithProgress, 3s,
       "exiting on terminated [event:sent] [extra:timeout:exitedConnectToDB]"},
      {"both time out", SIGHUP, SendHangs, HangWithProgress, 300ms,
       "exiting on hangup [event:timeout] [extra:timeout:exitedConnectToDB]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(ReceiveSignal(c.sig, Options(c.send, c.cleanup, c.limit)),
                ::testing::ExitedWithCode(0),
                HasSubstr("pd-redis-metrics version 1.8.429 " + c.line + "\n"));
  }
}

TEST_F(TerminationTest, ABlockedLogCannotHoldTheExit) {
  auto blocked_stderr = [] {
    pd::testing::BlockStandardError();
    robustly::SetExitWatchdog(50ms);
    std::thread([] {
      std::this_thread::sleep_for(20s);  // bounds the test when nothing else ends the process
      _exit(77);
    }).detach();
    Terminate(SIGTERM, Options([](const std::string&) { return Status(); }, nullptr));
  };
  EXPECT_EXIT(blocked_stderr(), ::testing::ExitedWithCode(0), "");
}

// The exit line's own watchdog starts only when the wait is over; the termination as a whole is
// bounded from the signal on, also when the log blocks everything.
TEST_F(TerminationTest, ABlockedLogAndAHungCleanupEndWithinTheLimitAndTheGrace) {
  auto blocked_all = [] {
    pd::testing::BlockStandardError();
    robustly::SetExitWatchdog(60s);
    std::thread([] {
      std::this_thread::sleep_for(10s);  // long past limit and grace: the bound did not hold
      _exit(77);
    }).detach();
    TerminationOptions opts = Options(SendHangs, HangWithProgress, 200ms);
    opts.last_line_grace = 100ms;
    Terminate(SIGTERM, opts);
  };
  EXPECT_EXIT(blocked_all(), ::testing::ExitedWithCode(0), "");
}

TEST_F(TerminationTest, EventCarriesTheSignal) {
  EXPECT_EXIT(ReceiveSignal(SIGTERM, Options(SendFailsAtOnce, nullptr)),
              ::testing::ExitedWithCode(0),
              AllOf(HasSubstr("EVENT: pd-redis-metrics 1.8.429 stopped: signal received "
                              "(terminated)\n"),
                    HasSubstr("exiting on terminated [event:sent]\n"), Not(HasSubstr("[extra"))));
}

TEST_F(TerminationTest, CleanupFailureIsLoggedAndReported) {
  auto throws = [](int, Progress&) -> bool { throw Panic("impossible state"); };
  EXPECT_EXIT(ReceiveSignal(SIGTERM, Options(SendFailsAtOnce, throws)),
              ::testing::ExitedWithCode(0),
              AllOf(HasSubstr("EXIT CLEANUP PANIC: impossible state\n"),
                    HasSubstr("exiting on terminated [event:sent] [extra:panic]\n")));
}

TEST_F(TerminationTest, SecondHandlerIsAProgrammingError) {
  auto second_call = [] {
    BlockAgentSignals();
    std::thread([] {
      HandleStandardSignals([](int sig) {
        try {
          HandleStandardSignals([](int) {});
        } catch (const Panic& p) {
          std::fprintf(stderr, "%s on %s\n", p.what(), Description(sig).c_str());
          std::fflush(stderr);
          _exit(0);
        }
      });
    }).detach();
    kill(getpid(), SIGHUP);
    Signal().wait();
  };
  EXPECT_EXIT(second_call(), ::testing::ExitedWithCode(0),
              HasSubstr("HandleStandardSignals called twice on hangup"));
}

TEST(Description, NamesTheTerminationSignals) {
  EXPECT_EQ(Description(SIGHUP), "hangup");
  EXPECT_EQ(Description(SIGINT), "interrupt");
  EXPECT_EQ(Description(SIGTERM), "terminated");
  EXPECT_EQ(Description(SIGUSR1), "signal 10");
}

}  // namespace
}  // namespace pd::signals
