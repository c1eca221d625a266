/*
 * Tests robustly::Run, which calls a task again each time it throws and gives up with a Panic once
 * failures stay too frequent, using a Failures clock so that the timing of each failure is fixed.
 * Other tests cover the log line written per failure, an exit that passes straight through Run,
 * and the Fatal helpers and CatchPanic, which end the process with a line carrying the pid. The
 * last tests cover GoRobust, which runs Run on its own thread.
 */
#include "sched/robustly.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/chan.h"
#include "base/panic.h"
#include "base/process.h"
#include "sched/blocked_stderr.h"

namespace pd::robustly {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;

// Failures that come at the given steps of a fake clock: the task fails once per step, then
// returns normally.
struct Failures {
  std::vector<nanoseconds> steps;
  std::atomic<size_t> clock_reads{0};

  // The n-th read returns the sum of the first n steps, counted from 0. With steps {100ms, 100ms},
  // the reads give 0, 100ms, 200ms, 200ms, ...: the clock stops once the steps run out.
  std::function<steady_clock::time_point()> Clock() {
    return [this] {
      size_t n = clock_reads++;
      steady_clock::time_point t{};
      for (size_t i = 0; i < n && i < steps.size(); ++i) t += steps[i];
      return t;
    };
  }
};

std::vector<nanoseconds> Repeat(size_t n, nanoseconds step) {
  return std::vector<nanoseconds>(n, step);
}
// Concat({Repeat(2, 1ms), {5ms}}) gives {1ms, 1ms, 5ms}.
std::vector<nanoseconds> Concat(std::initializer_list<std::vector<nanoseconds>> parts) {
  std::vector<nanoseconds> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(RobustRun, RestartsUntilTheRateStaysAboveTheLimitForTooLong) {
  struct Case {
    const char* name;
    nanoseconds timeout;
    std::vector<nanoseconds> steps;
    std::optional<int> survived;  // empty: gives up
    std::string give_up_prefix;
  } cases[] = {
      {"ten quick failures warm the average up", 5s, Repeat(10, 1ms), 10, ""},
      {"ten per second for five seconds", 5s, Repeat(70, 100ms), std::nullopt,
       "giving up after 61 errors at 10.00/sec since "},
      {"over the limit but within the grace", 1s, Concat({Repeat(11, 100ms), {500ms}}), 12, ""},
      {"the first failure at the end of the grace", 1s, Concat({Repeat(11, 100ms), {500ms, 600ms}}),
       std::nullopt, "giving up after 13 errors at 1.67/sec since "},
      {"falling back under the limit starts a new grace", 1s,
       Concat({Repeat(11, 100ms), {2s}, Repeat(2, 100ms), {500ms}}), 15, ""},
      {"failures at the same instant change nothing", 5s,
       Concat({Repeat(11, 2s), Repeat(30, 0s), Repeat(10, 2s)}), 51, ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Failures f{c.steps};
    RunOptions opts;
    opts.RateLimit = 1;
    opts.Timeout = c.timeout;
    opts.Now = f.Clock();
    size_t calls = 0;
    auto task = [&] {
      // The task throws on each of its first steps.size() calls and returns after that. A Run that
      // does not give up therefore returns steps.size(), which is the count each surviving case
      // expects.
      if (calls++ < c.steps.size()) throw std::runtime_error("boom");
    };
    if (c.survived) {
      EXPECT_EQ(robustly::Run(task, opts), *c.survived);
      continue;
    }
    try {
      (void)robustly::Run(task, opts);
      ADD_FAILURE() << "did not give up";
    } catch (const Panic& p) {
      // Only the prefix is compared, because the message goes on after "since " with text the case
      // does not fix.
      EXPECT_EQ(std::string(p.what()).substr(0, c.give_up_prefix.size()), c.give_up_prefix)
          << p.what();
    }
  }
}

TEST(RobustRun, ZeroLimitAndTimeoutMeanOne) {
  // Timeout 1 s (decay 1) and limit 1: two per second for a second is too much.
  Failures f{Concat({Repeat(11, 500ms), Repeat(5, 500ms)})};
  RunOptions opts;
  opts.Now = f.Clock();
  int calls = 0;
  EXPECT_THROW((void)robustly::Run(
                   [&] {
                     if (calls++ < 16) throw 42;
                   },
                   opts),
               Panic);
  // The 13th call is the failure that makes Run give up, so the last three planned throws never
  // run.
  EXPECT_EQ(calls, 13);
}

TEST(RobustRun, LogsEachFailureWithItsStack) {
  std::vector<std::string> lines;
  RunOptions opts;
  opts.PrintStack = true;
  opts.Logger = [&](const std::string& s) { lines.push_back(s); };
  int calls = 0;
  EXPECT_EQ(robustly::Run(
                [&] {
                  // The first failure is a std::exception, whose what() text heads its log line.
                  if (++calls == 1) throw std::runtime_error("lost the connection");
                  if (calls == 2) throw 7;
                },
                opts),
            2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("[robustly] lost the connection\n", 0), 0u) << lines[0];
  // The int thrown on the second call has no message, so it is logged as an unknown failure.
  EXPECT_EQ(lines[1].rfind("[robustly] unknown failure\n", 0), 0u) << lines[1];
  // With PrintStack set, the entry is longer than its header alone, which the test takes as a
  // stack following the header.
  EXPECT_GT(lines[0].size(), std::string("[robustly] lost the connection\n").size()) << "no stack";
}

TEST(RobustRun, AnExitIsNotAFailureToSurvive) {
  // The no-op exit func stops pd::Exit from ending the test process, so pd::Exit surfaces as
  // ExitCalled. Run must pass that on rather than restart, which leaves calls at 1.
  ExitFunc previous = SetExitFunc([](int) {});
  int calls = 0;
  try {
    (void)robustly::Run([&] {
      ++calls;
      pd::Exit(5);
    });
    ADD_FAILURE() << "Run returned";
  } catch (const ExitCalled& e) {
    EXPECT_EQ(e.status(), 5);
  }
  // Restores the previous exit func so that later tests get real exits again.
  SetExitFunc(previous);
  EXPECT_EQ(calls, 1);
}

class FatalExitTest : public ::testing::Test {
 protected:
  // The threadsafe style re-runs the test binary for each death test's child, which fits tests
  // that start threads before dying.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FatalExitTest, FatalLinesEndTheProcessWithTheirCode) {
  EXPECT_EXIT(Fatalf(3, "api-token flag required."), ::testing::ExitedWithCode(3),
              R"(\[FATAL\] pid\[[0-9]+\] api-token flag required\.)");
  EXPECT_EXIT(Fatalln(4, "unusable proxy", 8080, "socks"), ::testing::ExitedWithCode(4),
              R"(\[FATAL\] pid\[[0-9]+\] unusable proxy 8080 socks)");
}

TEST_F(FatalExitTest, FatalLinesCarryThePidAtEveryEnabledLevel) {
  for (int level : {log::kFatal, log::kError, log::kWarn}) {
    SCOPED_TRACE(level);
    auto at_level = [level] {
      log::SetLevel(level);
      Fatalf(3, "api-token flag required.");
    };
    EXPECT_EXIT(at_level(), ::testing::ExitedWithCode(3),
                R"(\[FATAL\] pid\[[0-9]+\] api-token flag required\.)");
    auto panic_at_level = [level] {
      log::SetLevel(level);
      // The escaped Panic must become exit status 125 at every level in the loop.
      CatchPanic([] { throw Panic("impossible state"); });
    };
    EXPECT_EXIT(panic_at_level(), ::testing::ExitedWithCode(125),
                R"(\[FATAL\] pid\[[0-9]+\] PANIC: impossible state)");
  }
}

TEST_F(FatalExitTest, WatchdogEndsTheProcessWhenLoggingBlocks) {
  auto blocked_stderr = [] {
    pd::testing::BlockStandardError();
    // Fatalf's write would block on the blocked stderr, so the watchdog alone must end the process
    // with Fatalf's status 7. The empty pattern is used because nothing reaches stderr.
    SetExitWatchdog(50ms);
    Fatalf(7, "configuration fetch failed");
  };
  EXPECT_EXIT(blocked_stderr(), ::testing::ExitedWithCode(7), "");
}

TEST_F(FatalExitTest, CatchPanicTurnsAnEscapedFailureIntoStatus125) {
  EXPECT_EXIT(CatchPanic([] { throw Panic("impossible state"); }), ::testing::ExitedWithCode(125),
              R"(\[FATAL\] pid\[[0-9]+\] PANIC: impossible state)");
  bool ran = false;
  CatchPanic([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST_F(FatalExitTest, GoRobustEndsTheProcessWhenItGivesUp) {
  auto give_up = [] {
    // Static, so the object that the clock captures by this outlives this frame while GoRobust's
    // thread reads it.
    static Failures f{Repeat(40, 100ms)};
    RunOptions opts;
    opts.RateLimit = 1;
    opts.Timeout = 1s;
    opts.Now = f.Clock();
    SetAgentRunOptions(opts);
    GoRobust([] { throw Panic("worker failed"); });
    // Blocks for good, so only GoRobust giving up can end the process, with status 2.
    Signal().wait();
  };
  EXPECT_EXIT(give_up(), ::testing::ExitedWithCode(2),
              R"(\[FATAL\] pid\[[0-9]+\] panic: giving up after 21 errors at 10\.00/sec since )");
}

TEST(GoRobust, RestartsTheTaskOnItsOwnThread) {
  RunOptions opts;
  opts.RateLimit = 1000;
  SetAgentRunOptions(opts);
  // Shared with the task: its send may still be waking the queue when this test has returned.
  struct State {
    // Capacity 1 lets the task's one send finish without a receiver waiting.
    Chan<int> done{1};
    std::atomic<int> calls{0};
  };
  auto state = std::make_shared<State>();
  GoRobust([state] {
    if (++state->calls < 3) throw std::runtime_error("not yet");
    state->done.send(state->calls.load());
  });
  // The first two calls throw, so the third call is the one that sends 3.
  EXPECT_EQ(state->done.recv(), 3);
}

}  // namespace
}  // namespace pd::robustly
