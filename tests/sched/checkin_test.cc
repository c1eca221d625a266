/*
 * Tests the check-in registry, which keeps a table of task statuses and sends it with the agent's
 * details to a remote API. Tasks get a State from Start or StartWithTimeout and report through it;
 * Update applies the rules for Exited, Snapshot copies the table, Setup fills the agent record,
 * and Send, driven by a Schedule inside SendLoop, posts the table to a Client. FakeApi stands in
 * for that Client, and RegistryOptions inject the wall clock, the monotonic clock and the
 * watchdog's sleep, so the tests control time. Startup and shutdown events go straight to a
 * Client.
 */
#include "sched/checkin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/panic.h"

namespace pd::checkin {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using std::chrono::system_clock;

// Wall time fixed for FixedClockRegistry; its seconds show up as the Started and time fields
// below.
const system_clock::time_point kNow = system_clock::time_point(std::chrono::seconds(1'700'000'000));

std::shared_ptr<Registry> FixedClockRegistry() {
  RegistryOptions opts;
  opts.now = [] { return kNow; };
  return Registry::New(opts);
}

// Stands in for the remote API: records what it was sent and answers as told.
class FakeApi final : public Client {
 public:
  // Each call is recorded under mu_ and answered with whatever answer holds, which a test changes
  // between calls.
  Result<apiclient::HttpAnswer> CheckIn(uint64_t host, const std::string& agent,
                                        const AgentStatus& status) override {
    std::lock_guard lock(mu_);
    hosts.push_back(host);
    agents.push_back(agent);
    checkins.push_back(status);
    return answer;
  }
  Result<apiclient::HttpAnswer> Create(const apiclient::Event& event) override {
    std::lock_guard lock(mu_);
    events.push_back(event);
    return event_answer;
  }

  std::mutex mu_;
  Result<apiclient::HttpAnswer> answer = apiclient::HttpAnswer{200, "200 OK"};
  // A separate answer for Create, so events can fail while check-ins succeed.
  Result<apiclient::HttpAnswer> event_answer = apiclient::HttpAnswer{200, "200 OK"};
  std::vector<uint64_t> hosts;
  std::vector<std::string> agents;
  std::vector<AgentStatus> checkins;
  std::vector<apiclient::Event> events;
};

// A fresh task name per case keeps the histories apart. Exited after nothing, Started or OK
// becomes ExitedOK; after Warn it becomes ExitedWarn; after Error, Unfinished or Timeout it stays
// plain Exited. The two-step cases show that a second Exited keeps the first one's outcome.
TEST(Update, ExitedDependsOnThePreviousStatus) {
  struct Case {
    std::vector<std::string> before;  // statuses stored before "Exited", in order
    std::string stored;
  } cases[] = {
      {{}, "ExitedOK"},         {{"Started"}, "ExitedOK"},
      {{"OK"}, "ExitedOK"},     {{"OK", "Exited"}, "ExitedOK"},
      {{"Warn"}, "ExitedWarn"}, {{"Warn", "Exited"}, "ExitedWarn"},
      {{"Error"}, "Exited"},    {{"Unfinished"}, "Exited"},
      {{"Timeout"}, "Exited"},  {{"Error", "Exited"}, "Exited"},
  };
  auto registry = FixedClockRegistry();
  int n = 0;
  for (const Case& c : cases) {
    std::string task = "task" + std::to_string(n++);
    SCOPED_TRACE(testing::PrintToString(c.before));
    for (const std::string& status : c.before) (void)registry->Update(task, status, "msg");
    EXPECT_EQ(registry->Update(task, "Exited", ""), c.stored);
  }
  EXPECT_EQ(registry->Update("x", "Custom", "m"), "Custom") << "other statuses are stored as given";
  AgentStatus snapshot = registry->Snapshot();
  // Rows come in name order: x sorts after every taskN, and in the Send test SendLoop comes before
  // the earlier-started getStatus. The time field is kNow in seconds.
  EXPECT_EQ(snapshot.Tasks.back(), (AgentTaskStatus{"x", "Custom", "m", 1'700'000'000}));
}

TEST(State, ReportsGoToTheTableAndToTheSubscriber) {
  auto registry = FixedClockRegistry();
  std::shared_ptr<State> state = registry->Start("getStatus");
  EXPECT_EQ(state->Name(), "getStatus");
  EXPECT_EQ(state->Get(), "Started");
  std::vector<std::string> seen;
  // The subscriber hears every status change, including the final Exited one.
  state->Subscribe([&](const std::string& s) { seen.push_back(s); });

  state->Ok();
  // CondOk(false) reports Error and CondOk(true) reports OK, as the seen list shows.
  state->CondOk(false);
  state->Unfinished("INFO timed out");
  state->CondOk(true);
  state->Warn("slow reply");
  // The table keeps only the latest status and its message.
  EXPECT_EQ(registry->Snapshot().Tasks,
            (std::vector<AgentTaskStatus>{{"getStatus", "Warn", "slow reply", 1'700'000'000}}));
  state->Exit();
  EXPECT_EQ(state->Get(), "ExitedWarn");
  EXPECT_EQ(seen,
            (std::vector<std::string>{"OK", "Error", "Unfinished", "OK", "Warn", "ExitedWarn"}));

  // A report after Exit throws Panic and leaves the stored status as it was.
  try {
    state->Ok();
    ADD_FAILURE() << "a report after Exit was accepted";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "checkin OK for exited getStatus");
  }
  EXPECT_EQ(state->Get(), "ExitedWarn");
}

TEST(State, ExitGuardRecordsAFailureThatUnwindsTheTask) {
  auto registry = FixedClockRegistry();
  auto run_task = [&](const std::string& name, bool fail) {
    std::shared_ptr<State> state = registry->Start(name);
    // The guard exits the task when the scope ends, whether it ends normally or through the
    // exception.
    ExitGuard guard(state);
    state->Ok();
    if (fail) throw std::runtime_error("lost");
  };
  run_task("clean", false);
  EXPECT_THROW(run_task("failing", true), std::runtime_error);
  std::map<std::string, std::string> statuses;
  for (const auto& t : registry->Snapshot().Tasks) statuses[t.Name] = t.Status;
  // The failing task had also reported OK, yet it ends as Exited rather than ExitedOK, so the
  // guard records the unwinding as a failure.
  EXPECT_EQ(statuses,
            (std::map<std::string, std::string>{{"clean", "ExitedOK"}, {"failing", "Exited"}}));
}

// Sha is the last space-separated word when there are at least two words; runs of spaces give no
// empty words, so nospaces, the leading-space case and the trailing-space case each hold one word
// and an empty Sha, while v abc in the Send test gives abc.
TEST(Setup, FillsTheAgentRecord) {
  struct Case {
    std::string build;
    std::string sha;
  } cases[] = {
      {"1.8.429 built 2024-01-02 3f786850e387550fdab836ed7e6dc881de23001b",
       "3f786850e387550fdab836ed7e6dc881de23001b"},
      {"nospaces", ""},
      {" leading", ""},
      {"a b c", "c"},
      {"trailing ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.build);
    auto registry = FixedClockRegistry();
    registry->Setup("pd-redis-metrics", "1.8.429", c.build, std::make_shared<FakeApi>());
    AgentStatus record = registry->Snapshot();
    EXPECT_EQ(record.Sha, c.sha);
    EXPECT_EQ(record.Pid, getpid());
    EXPECT_EQ(record.Version, "1.8.429");
    // Pid is this process, and Started is the fixed clock's seconds.
    EXPECT_EQ(record.Started, 1'700'000'000u);
  }
}

TEST(Send, SendsTheWholeTableAndLogsTheOutcome) {
  std::atomic<int64_t> now_s{1'700'000'000};
  RegistryOptions opts;
  // A wall clock the test moves, in whole seconds.
  opts.now = [&] { return system_clock::time_point(std::chrono::seconds(now_s.load())); };
  auto registry = Registry::New(opts);
  auto api = std::make_shared<FakeApi>();
  registry->Setup("pd-redis-metrics", "1.8.429", "v abc", api);
  registry->Start("getStatus")->Ok();
  registry->Start("SendLoop");

  struct Case {
    Result<apiclient::HttpAnswer> answer;
    std::string log;
  } cases[] = {
      {apiclient::HttpAnswer{200, "200 OK"},
       "] pid[" + std::to_string(getpid()) + "] checkin OK\n"},
      {apiclient::HttpAnswer{502, "502 Bad Gateway"},
       "checkin failed with http status 502 502 Bad Gateway"},
      {Error("Post \"https://api/hosts/7/agents/pd-redis-metrics/checkin\": connection refused",
             ErrorKind::kConnectionRefused),
       "[WARN] pid[" + std::to_string(getpid()) +
           "] checkin failed: Post \"https://api/hosts/7/agents/pd-redis-metrics/checkin\": "
           "connection refused"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.log);
    api->answer = c.answer;
    // Each send is 60 s after the previous one, so the third is at 1'700'000'180.
    now_s += 60;
    // Send logs its outcome to standard error; only a distinctive part of each line is matched.
    testing::internal::CaptureStderr();
    registry->Send(7);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find(c.log), std::string::npos) << out;
  }
  ASSERT_EQ(api->checkins.size(), 3u);
  const AgentStatus& last = api->checkins.back();
  EXPECT_EQ(api->hosts.back(), 7u);
  EXPECT_EQ(api->agents.back(), "pd-redis-metrics");
  EXPECT_EQ(last.Ts, 1'700'000'180u) << "the record's time is refreshed at each check-in";
  EXPECT_EQ(last.Started, 1'700'000'000u);
  // Taken from the last word of the build string v abc.
  EXPECT_EQ(last.Sha, "abc");
  EXPECT_EQ(last.Tasks, (std::vector<AgentTaskStatus>{{"SendLoop", "Started", "", 1'700'000'000},
                                                      {"getStatus", "OK", "", 1'700'000'000}}));
}

TEST(Schedule, SecondOfTheMinuteComesFromTheSeedAndTheMinute) {
  // Reference values computed independently from the MD5 definitions.
  uint32_t seed = ScheduleSeed("token-abc", 42);
  EXPECT_EQ(seed, 1869694161u);
  // NextCheckin returns a time in [now, now + 60) whose second within its minute depends on the
  // seed and the minute. 1'700'000'040 is a whole minute and gets its second 32; 1'700'000'000 is
  // second 20 of the minute before and also gets 1'700'000'072, so that minute's second was
  // already past; the minute starting at 1'700'000'100 gets second 3.
  EXPECT_EQ(NextCheckin(1'700'000'000, seed), 1'700'000'072);
  EXPECT_EQ(NextCheckin(1'700'000'040, seed), 1'700'000'072) << "a whole minute is not raised";
  EXPECT_EQ(NextCheckin(1'700'000'100, seed), 1'700'000'103);

  std::set<int64_t> seconds;
  for (int64_t minute = 0; minute < 10; ++minute) {
    int64_t now = 1'700'000'040 + minute * 60;
    int64_t next = NextCheckin(now, seed);
    EXPECT_GE(next, now);
    EXPECT_LT(next, now + 60);
    // The same token and host give the same seed, so the schedule can be reproduced.
    EXPECT_EQ(next, NextCheckin(now, ScheduleSeed("token-abc", 42)));
    seconds.insert(next % 60);
  }
  EXPECT_GT(seconds.size(), 1u) << "the second does not change from minute to minute";
  // The host number changes the seed.
  EXPECT_NE(ScheduleSeed("token-abc", 43), seed);
}

TEST(Schedule, SendsAtTheFirstTickAtOrAfterTheChosenSecond) {
  uint32_t seed = ScheduleSeed("token-abc", 42);
  for (int64_t step : {1, 7, 45}) {
    SCOPED_TRACE(step);
    // Due is true at the first tick; after Sent(tick) it stays false until a tick reaches the time
    // Sent returned.
    Schedule schedule("token-abc", 42);
    std::vector<int64_t> sent;
    int64_t planned = 0;
    for (int64_t tick = 1'700'000'000; tick < 1'700'000'000 + 600; tick += step) {
      if (!schedule.Due(tick)) continue;
      if (planned != 0) {
        EXPECT_GE(tick, planned);
        // tick - step is the previous tick, which must have come before the planned time.
        EXPECT_LT(tick - step, planned) << "an earlier tick was already due";
      }
      sent.push_back(tick);
      planned = schedule.Sent(tick);
      EXPECT_EQ(planned, NextCheckin(tick, seed));
    }
    EXPECT_EQ(sent.front(), 1'700'000'000) << "the first tick always sends";
    // 600 s spans ten minutes, so at most the first tick plus ten scheduled sends.
    EXPECT_GE(sent.size(), 5u);
    EXPECT_LE(sent.size(), 11u);
  }
}

TEST(SendLoop, SendsOnTheFirstTickAndThenOnSchedule) {
  auto registry = Registry::New();
  auto api = std::make_shared<FakeApi>();
  registry->Setup("pd-redis-metrics", "1.8.429", "", api);
  // Buffered for all four ticks and then closed, so SendLoop can read every tick and return.
  Chan<system_clock::time_point> ticks(4);
  auto now = system_clock::now();
  // Ticks older than the schedule are skipped; one far ahead is always due.
  for (auto t : {now - 100s, now - 99s, now - 98s, now + 3600s}) ASSERT_TRUE(ticks.send(t));
  ticks.close();
  testing::internal::CaptureStderr();
  // Runs on the real clock from Registry::New(); the first tick sends, and the tick an hour ahead
  // is past any planned time.
  registry->SendLoop("token-abc", 42, ticks);
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(api->checkins.size(), 2u);
  // Both check-ins go to host 42, the same number that seeds the schedule.
  EXPECT_EQ(api->hosts, (std::vector<uint64_t>{42, 42}));
}

TEST(Events, StartupAndShutdown) {
  FakeApi api;
  testing::internal::CaptureStderr();
  SendStartupEvent(api, 42, "pd-redis-metrics", "1.8.429");
  // From here on Create fails with a 503, so the shutdown event and the second startup event both
  // fail.
  api.event_answer = Error("503 Service Unavailable", ErrorKind::kHTTPStatus, 503);
  pd::Status shutdown = SendShutdownEvent(api, 42, "pd-redis-metrics 1.8.429 stopped");
  SendStartupEvent(api, 42, "pd-redis-metrics", "1.8.429");
  std::string out = testing::internal::GetCapturedStderr();

  // A failed shutdown event comes back as a Status that tests false; a failed startup event is
  // only logged.
  EXPECT_FALSE(shutdown);
  ASSERT_EQ(api.events.size(), 3u);
  const apiclient::Event& start = api.events[0];
  EXPECT_EQ(start.Type, "Agent Startup");
  EXPECT_EQ(start.Level, "info");
  EXPECT_EQ(start.Host, 42u);
  EXPECT_EQ(start.Message, "pd-redis-metrics starting version 1.8.429");
  // Each event gets its own 32-character lowercase hex UUID.
  EXPECT_EQ(start.UUID.size(), 32u);
  EXPECT_EQ(start.UUID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(start.UUID, api.events[2].UUID);
  EXPECT_NE(start.Start, 0u);
  const apiclient::Event& stop = api.events[1];
  EXPECT_EQ(stop.Type, "Agent Shutdown");
  EXPECT_EQ(stop.Level, "info");
  EXPECT_EQ(stop.Message, "pd-redis-metrics 1.8.429 stopped");

  // Each line is searched for from where the previous one was found, so their order is checked
  // too.
  size_t at = 0;
  for (const char* line : {"sent agent startup event to API\n", "sending shutdown event\n",
                           "could not send shutdown event: 503 Service Unavailable\n",
                           "could not send agent startup event to API\n"}) {
    at = out.find(line, at);
    EXPECT_NE(at, std::string::npos) << line << " missing or out of order in:\n" << out;
  }
}

// The watchdog's clock, moved by the test: a watchdog's sleep ends only when the test moves the
// time past its end (or the task exits). One watchdog at a time.
class WatchdogClock {
 public:
  steady_clock::time_point Now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Ends when the time passes the end or the task exits; each wait is on the moved_ signal current
  // at that moment, and asleep_at_ records the time the sleeper saw, so Advance knows it has
  // finished reacting to it.
  void Sleep(std::chrono::nanoseconds duration, const Signal& exited) {
    std::unique_lock lock(mu_);
    const steady_clock::time_point end = now_ + duration;
    while (now_ < end && !exited.closed()) {
      asleep_at_ = now_;
      cv_.notify_all();
      // The copied pointer keeps this signal alive after Advance replaces moved_.
      std::shared_ptr<Signal> moved = moved_;
      // Unlocked while waiting, so Advance can take mu_ and move the time.
      lock.unlock();
      (void)Select().On(exited).On(*moved).Wait();
      lock.lock();
    }
    // Cleared on the way out, so Advance waits again until the next Sleep.
    asleep_at_.reset();
  }
  // Waits until the watchdog sleeps having seen the current time (so it has handled all before),
  // then moves the time.
  void Advance(std::chrono::nanoseconds d) {
    std::unique_lock lock(mu_);
    // ASSERT in a void function returns early on failure, so a stuck watchdog fails the test
    // without the time moving.
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return asleep_at_ == now_; }))
        << "the watchdog did not go back to sleep";
    now_ += d;
    // Closing the old signal wakes the current sleeper; the fresh one serves the next wait.
    moved_->close();
    moved_ = std::make_shared<Signal>();
  }
  // Options whose watchdogs run on `clock`. The watchdog thread is detached and may outlive the
  // test's scope: the options keep the clock alive.
  static RegistryOptions Options(const std::shared_ptr<WatchdogClock>& clock) {
    RegistryOptions opts;
    // Both lambdas hold the shared_ptr, so the clock lives as long as the options and any watchdog
    // using them.
    opts.monotonic = [clock] { return clock->Now(); };
    opts.sleep = [clock](std::chrono::nanoseconds d, const Signal& exited) {
      clock->Sleep(d, exited);
    };
    return opts;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  steady_clock::time_point now_ = steady_clock::time_point() + 24h;  // guarded by mu_
  std::optional<steady_clock::time_point> asleep_at_;  // guarded by mu_; the time it last saw
  std::shared_ptr<Signal> moved_ = std::make_shared<Signal>();  // guarded by mu_
};

TEST(Watchdog, MarksASilentTaskTimedOutUntilItReportsAgain) {
  auto clock = std::make_shared<WatchdogClock>();
  auto registry = Registry::New(WatchdogClock::Options(clock));
  Chan<std::string> seen(8);
  std::shared_ptr<State> state = registry->StartWithTimeout("tagSyncer", 1min);
  // try_send, so the subscriber never blocks the reporting thread; eight slots exceed the five
  // statuses this test produces.
  state->Subscribe([&](const std::string& s) { seen.try_send(s); });
  testing::internal::CaptureStderr();
  // Waits up to 10 s of real time and gives a placeholder text when nothing came.
  auto next = [&] { return seen.recv_for(10s).value_or("(nothing within 10 s)"); };
  state->Ok();
  EXPECT_EQ(next(), "OK");
  // One minute after the OK report, with a 1 min timeout: Timeout. The watchdog then sleeps to
  // T+120 s, where T is the OK report.
  clock->Advance(1min);
  EXPECT_EQ(next(), "Timeout");
  EXPECT_EQ(state->Get(), "Timeout");

  clock->Advance(30s);
  state->Warn("late");  // half a timeout before the watchdog wakes: it must wait again
  EXPECT_EQ(next(), "Warn");
  // At T+120 s the watchdog wakes, but Warn was only 30 s earlier, so it sleeps for the remaining
  // 30 s.
  clock->Advance(30s);
  clock->Advance(0s);  // the watchdog has woken and gone back to sleep
  EXPECT_FALSE(seen.try_recv()) << "a task that reported 30 s ago was marked Timeout";
  EXPECT_EQ(state->Get(), "Warn");
  // T+150 s is a full minute after Warn: Timeout.
  clock->Advance(30s);
  EXPECT_EQ(next(), "Timeout");

  // Exit after Timeout stores plain Exited, by the Update rules.
  state->Exit();
  EXPECT_EQ(next(), "Exited");
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("checkin timeout for tagSyncer"), std::string::npos) << out;
}

// Many tasks reporting while check-ins copy the table: the locking under ThreadSanitizer.
TEST(Registry, ConcurrentReportsAndCheckins) {
  auto registry = Registry::New();
  auto api = std::make_shared<FakeApi>();
  registry->Setup("pd-redis-metrics", "1.8.429", "", api);
  std::vector<std::thread> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.emplace_back([&, i] {
      auto state = registry->Start("task" + std::to_string(i));
      ExitGuard guard(state);
      // The last report is at n = 199, and 199 % 3 is 1, so it is OK and the guard's exit stores
      // ExitedOK.
      for (int n = 0; n < 200; ++n) n % 3 ? state->Ok() : state->Warn("w");
    });
  }
  testing::internal::CaptureStderr();
  // Sends run on this thread while the four tasks report, so Snapshot copies race with updates
  // unless the registry locks its table.
  for (int n = 0; n < 20; ++n) registry->Send(1);
  for (auto& t : tasks) t.join();
  (void)testing::internal::GetCapturedStderr();
  for (const auto& t : registry->Snapshot().Tasks) EXPECT_EQ(t.Status, "ExitedOK") << t.Name;
}

}  // namespace
}  // namespace pd::checkin
