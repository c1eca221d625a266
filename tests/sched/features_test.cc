/*
 * Tests the feature table that reports states and attributes, and the sender that publishes it.
 * Each test reports against a table whose clock it moves, then checks the snapshot, the changed
 * mark and the report count. PublishOnce clears the changed mark first, so a later report shows
 * whether it counts as a change. SendLoopTest ticks a sender second by second against FakeApi to
 * pin down when publications go out. The last tests check InitFeatures against the sampling
 * settings and against a real ticker.
 */
#include "sched/features.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/panic.h"
#include "host/log_capture.h"

namespace pd::features {
namespace {

using namespace std::chrono_literals;
using apiclient::AgentFeature;
using std::chrono::system_clock;
using S = ServiceState;
using Sev = ServiceStateSeverity;

// A fixed start instant keeps expected time stamps exact; kT0Ts is the same instant in whole
// seconds, as snapshots carry it in Ts.
const system_clock::time_point kT0 = system_clock::time_point(std::chrono::seconds(1'700'000'000));
constexpr uint32_t kT0Ts = 1'700'000'000;

// A table whose clock the test moves.
struct ClockedTable {
  system_clock::time_point now = kT0;
  // The table reads time through this lambda, so assigning now moves the time stamp of later
  // reports; the lambda captures this, so it reads the now of the object it was built in.
  Table table{[this] { return now; }};
};

// Stands in for the remote API's agents service: records every publication and answers as told.
class FakeApi final : public ApiClient {
 public:
  // Checks that the sender passes the host and agent given in SendLoopTest's setup. Each list is
  // kept in published for later inspection and sent on publications, so a test on another thread
  // can wait for it.
  Result<apiclient::HttpAnswer> PublishFeatures(uint64_t host, const std::string& agent,
                                                const std::vector<AgentFeature>& list) override {
    std::lock_guard lock(mu);
    EXPECT_EQ(host, 42u);
    EXPECT_EQ(agent, "pd-redis-metrics");
    published.push_back(list);
    publications.send(list);
    return answer;
  }

  std::mutex mu;
  std::vector<std::vector<AgentFeature>> published;                             // guarded by mu
  Result<apiclient::HttpAnswer> answer = apiclient::HttpAnswer{200, "200 OK"};  // guarded by mu
  Chan<std::vector<AgentFeature>> publications{100};
};

// Builds one publication (without a client), which clears the table's changed mark.
void PublishOnce(ClockedTable& t) {
  // With first_delay 0 the first tick builds a publication at once; a null client only logs it,
  // which still clears the changed mark, as WithoutClientOnlyLogs also shows.
  Sender(t.table, "agent", 1, nullptr, {.first_delay = 0s}).Tick(t.now);
  ASSERT_FALSE(t.table.Changed());
}

// Returns the panic message so a test can compare it, or "no panic" if f returns normally.
std::string PanicText(const std::function<void()>& f) {
  try {
    f();
  } catch (const Panic& p) {
    return p.what();
  }
  return "no panic";
}

TEST(Feature, StateReportsFollowTheChangeRule) {
  struct Case {
    const char* name;
    std::function<void(Feature&)> before;
    S state;
    Sev severity;
    std::string extra;
    std::string state_text, severity_text, extra_text;  // what the feature shows after
    bool changed;
  } cases[] = {
      {"default severity of a warning state", [](Feature&) {}, S::TemporaryFailure, Sev::NotGiven,
       "slow", "TemporaryFailure", "warn", "slow", true},
      {"default severity of Failed", [](Feature&) {}, S::Failed, Sev::NotGiven, "", "Failed",
       "error", "", true},
      {"given severity wins", [](Feature&) {}, S::Disabled, Sev::Error, "off", "Disabled", "error",
       "off", true},
      {"Ok drops the explanation", [](Feature&) {}, S::Ok, Sev::NotGiven, "ignored", "Ok", "info",
       "", true},
      {"overridden Ok stands for Initializing",
       [](Feature& f) {
         // The override replaces Ok with Initializing, the state already held, so the later Ok
         // report shows nothing new and is not a change.
         f.SetState(S::Initializing);
         f.OverrideOkState(S::Initializing, Sev::NotGiven, "");
       },
       S::Ok, Sev::NotGiven, "", "Initializing", "info", "", false},
      {"override with its own explanation",
       [](Feature& f) { f.OverrideOkState(S::SetupRequired, Sev::NotGiven, "needs a user"); },
       S::Ok, Sev::NotGiven, "", "SetupRequired", "warn", "needs a user", true},
      {"Uninitialized removes the override",
       [](Feature& f) {
         // Overriding with Uninitialized removes the earlier override, so Ok shows as Ok again.
         f.OverrideOkState(S::Initializing, Sev::NotGiven, "");
         f.OverrideOkState(S::Uninitialized, Sev::NotGiven, "");
       },
       S::Ok, Sev::NotGiven, "", "Ok", "info", "", true},
      {"a new explanation alone keeps the old one",
       [](Feature& f) { f.SetStateExtra(S::Failed, Sev::NotGiven, "a"); }, S::Failed, Sev::NotGiven,
       "b", "Failed", "error", "a", false},
      {"a new severity alone is a change",
       [](Feature& f) { f.SetStateExtra(S::Failed, Sev::NotGiven, "a"); }, S::Failed, Sev::Warn,
       "b", "Failed", "warn", "b", true},
  };
  // Each case gets a fresh table. A repeated state and severity with a new explanation keeps the
  // old explanation and is no change, while a new severity takes the new explanation and is a
  // change.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClockedTable t;
    auto f = t.table.Register("DB Connection", "DB Connection");
    c.before(*f);
    // Every report, changed or not, adds exactly one to TotalReports.
    uint32_t reports = f->TotalReports();
    PublishOnce(t);
    // The clock moves 10 s after publishing, so Ts shows whether the report refreshed the time
    // stamp.
    t.now += 10s;
    f->SetStateExtra(c.state, c.severity, c.extra);
    AgentFeature got = f->Snapshot();
    EXPECT_EQ(got.State, c.state_text);
    EXPECT_EQ(got.Severity, c.severity_text);
    EXPECT_EQ(got.StateExtra, c.extra_text);
    EXPECT_EQ(t.table.Changed(), c.changed);
    EXPECT_EQ(got.Ts, kT0Ts + 10) << "every report refreshes the time stamp";
    EXPECT_EQ(f->TotalReports(), reports + 1);
  }
}

// SetStateIf applies only while the current state equals its first argument, and SetStateIfNot
// only while it differs. Here the first call is skipped (state Uninitialized), as is the one at
// Ok, so three reports count: the SetState and the two that applied.
TEST(Feature, ConditionalReports) {
  ClockedTable t;
  auto f = t.table.Register("f", "f");
  f->SetStateIf(S::Initializing, S::Ok, Sev::NotGiven, "");
  EXPECT_EQ(f->Snapshot().State, "Uninitialized");
  f->SetState(S::Initializing);
  f->SetStateIf(S::Initializing, S::Ok, Sev::NotGiven, "");
  EXPECT_EQ(f->Snapshot().State, "Ok");
  f->SetStateIfNot(S::Ok, S::Failed, Sev::NotGiven, "");
  EXPECT_EQ(f->Snapshot().State, "Ok");
  f->SetStateIfNot(S::Disabled, S::Failed, Sev::NotGiven, "x");
  EXPECT_EQ(f->Snapshot().State, "Failed");
  EXPECT_EQ(f->TotalReports(), 3u) << "skipped reports do not count";
}

// Each invalid report panics before anything is recorded, so the state stays Uninitialized and no
// report counts.
TEST(Feature, InvalidReportsArePanics) {
  ClockedTable t;
  auto f = t.table.Register("f", "f");
  EXPECT_EQ(PanicText([&] { f->SetState(S::Uninitialized); }), "invalid state");
  EXPECT_EQ(PanicText([&] { f->SetState(static_cast<S>(10)); }), "invalid state");
  EXPECT_EQ(PanicText([&] { f->SetStateExtra(S::Ok, static_cast<Sev>(4), ""); }), "invalid state");
  EXPECT_EQ(PanicText([&] { f->OverrideOkState(static_cast<S>(0), Sev::NotGiven, ""); }),
            "invalid state");
  EXPECT_EQ(PanicText([&] { f->SetAttribute("", "x"); }), "blank attributes not allowed");
  EXPECT_EQ(f->Snapshot().State, "Uninitialized");
  EXPECT_EQ(f->TotalReports(), 0u);
}

TEST(Feature, AttributesChangeOnlyWhenTheValueDiffers) {
  ClockedTable t;
  auto f = t.table.Register("f", "f");
  PublishOnce(t);
  t.now += 5s;
  // An empty value for a key that is absent is no change and leaves Ts at the last report.
  f->SetAttribute("dyn", "");
  EXPECT_FALSE(t.table.Changed()) << "an empty value for a missing key is no change";
  EXPECT_EQ(f->Snapshot().Ts, kT0Ts);
  f->SetAttribute("dyn", "allowed");
  EXPECT_TRUE(t.table.Changed());
  EXPECT_EQ(f->Snapshot().Ts, kT0Ts + 5);
  PublishOnce(t);
  f->SetAttribute("dyn", "allowed");
  EXPECT_FALSE(t.table.Changed());
  // Clearing a set value is a change, and the key stays with an empty value.
  f->SetAttribute("dyn", "");
  EXPECT_TRUE(t.table.Changed());
  std::map<std::string, std::string> want = {{"dyn", ""}};
  EXPECT_EQ(f->Snapshot().Attributes, want);
}

// A check-in handle that only keeps the callback, so the test can hand it any status, "Timeout"
// and unknown ones included.
class CallbackState final : public checkin::State {
 public:
  // Every method but Subscribe does nothing; the tests call the kept callback directly.
  void CondOk(bool) override {}
  void Error(const std::string&) override {}
  void Exit() override {}
  std::string Get() override { return ""; }
  std::string Name() const override { return "task"; }
  void Ok() override {}
  void Subscribe(std::function<void(const std::string&)> cb) override { callback = std::move(cb); }
  void Unfinished(const std::string&) override {}
  void Warn(const std::string&) override {}
  std::function<void(const std::string&)> callback;
};

TEST(MirrorCheckin, StatusesBecomeStates) {
  struct Case {
    std::string status;
    std::string state, severity, extra;
  } cases[] = {
      {"Started", "Initializing", "info", ""},
      {"OK", "Ok", "info", ""},
      {"Warn", "TemporaryFailure", "warn", ""},
      {"Error", "TemporaryFailure", "warn", ""},
      {"Timeout", "TemporaryFailure", "warn", "timeout"},
      {"Unfinished", "TemporaryFailure", "warn", "incorrect or missing db credentials"},
      {"ExitedOK", "Cancelled", "info", ""},
      {"ExitedWarn", "Failed", "error", ""},
      {"Exited", "Failed", "error", ""},
  };
  // Each status goes to a fresh feature, so the result shows only that one status's mapping.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ClockedTable t;
    auto f = t.table.Register("Query Samples", "Query samples");
    CallbackState state;
    f->MirrorCheckin(state);
    state.callback(c.status);
    AgentFeature got = f->Snapshot();
    EXPECT_EQ(got.State, c.state);
    EXPECT_EQ(got.Severity, c.severity);
    EXPECT_EQ(got.StateExtra, c.extra);
  }
}

// An unknown status logs a warning and makes no report.
TEST(MirrorCheckin, UnknownStatusIsLoggedAndChangesNothing) {
  testing::LogCapture logs;
  ClockedTable t;
  auto f = t.table.Register("f", "f");
  CallbackState state;
  f->MirrorCheckin(state);
  state.callback("Sleeping");
  EXPECT_EQ(f->Snapshot().State, "Uninitialized");
  EXPECT_EQ(f->TotalReports(), 0u);
  EXPECT_EQ(logs.Messages("WARN"),
            std::vector<std::string>{"MirrorCheckin: unknown checkin state Sleeping"});
}

TEST(MirrorCheckin, FollowsARealTaskThroughItsLife) {
  ClockedTable t;
  auto f = t.table.Register("Query Samples", "Query samples");
  auto registry = checkin::Registry::New();
  auto state = registry->Start("sendQuerySamplesToAPI");
  f->MirrorCheckin(*state);
  state->Ok();
  EXPECT_EQ(f->Snapshot().State, "Ok");
  // Unfinished shows a fixed explanation, whatever text the task gave.
  state->Unfinished("no credentials");
  EXPECT_EQ(f->Snapshot().StateExtra, "incorrect or missing db credentials");
  state->Warn("slow");
  // Exit after Warn gives the status ExitedWarn, which maps to Failed.
  state->Exit();
  EXPECT_EQ(f->Snapshot().State, "Failed") << "exit after a warning is ExitedWarn";
}

// Drives a Sender second by second from kT0 and records at which seconds it published.
class SendLoopTest : public ::testing::Test {
 protected:
  // The sender uses default options; the tests below expect them to give a first send after 15 s,
  // a 3 s settle delay, a 15 s minimum interval and a 37 s retry.
  void SetUp() override {
    api_ = std::make_shared<FakeApi>();
    a_ = t_.table.Register("A", "a");
    b_ = t_.table.Register("B", "b");
    sender_.emplace(t_.table, "pd-redis-metrics", 42, api_, SendLoopOptions{});
  }
  // Runs the ticks of seconds [from, to], doing actions[s] just before the tick of second s.
  std::vector<int> Run(int from, int to, std::map<int, std::function<void()>> actions = {}) {
    std::vector<int> at;
    for (int s = from; s <= to; ++s) {
      t_.now = kT0 + std::chrono::seconds(s);
      if (actions.count(s)) actions[s]();
      size_t before = Published().size();
      sender_->Tick(t_.now);
      if (Published().size() != before) at.push_back(s);
    }
    return at;
  }
  // Copies the list under the lock, since the sender appends to it from Tick.
  std::vector<std::vector<AgentFeature>> Published() {
    std::lock_guard lock(api_->mu);
    return api_->published;
  }
  void Answer(Result<apiclient::HttpAnswer> answer) {
    std::lock_guard lock(api_->mu);
    api_->answer = std::move(answer);
  }

  ClockedTable t_;
  std::shared_ptr<FakeApi> api_;
  std::shared_ptr<Feature> a_, b_;
  std::optional<Sender> sender_;
};

// Trace: the first tick is at 0, so the first send is at 15. The change at 40 settles until 43.
// The change at 51 would settle at 54, but the rate limit holds it until 58 (43 + 15). The changes
// at 60 and 70 both wait until 73 (58 + 15), so both go out together.
TEST_F(SendLoopTest, FirstSendAfterFifteenSecondsThenSettlesAndLimitsTheRate) {
  testing::LogCapture logs;
  EXPECT_EQ(Run(0, 30), std::vector<int>{15}) << "first publication 15 s after the start";
  // Quiet since: the next change is published 3 s after it is seen.
  EXPECT_EQ(Run(31, 50, {{40, [&] { a_->SetState(S::Ok); }}}), std::vector<int>{43});
  // Changes that keep coming go out at most every 15 s.
  EXPECT_EQ(Run(51, 80,
                {{51, [&] { a_->SetState(S::Failed); }},
                 {60, [&] { b_->SetAttribute("k", "v"); }},
                 {70, [&] { b_->SetState(S::Ok); }}}),
            (std::vector<int>{58, 73}));
  auto published = Published();
  ASSERT_EQ(published.size(), 4u);
  for (const auto& list : published) EXPECT_EQ(list.size(), 2u) << "always the whole table";
  EXPECT_EQ(published[1][0].State, "Ok");
  EXPECT_EQ(published[1][0].Ts, kT0Ts + 40);
  EXPECT_EQ(published[3][1].Attributes, (std::map<std::string, std::string>{{"k", "v"}}));

  // The first publication logs the whole table. Later ones log "changed:" with only the features
  // that changed, so info[1] holds A alone and info[3] starts with B.
  std::vector<std::string> info = logs.Messages("INFO");
  ASSERT_EQ(info.size(), 4u);
  EXPECT_EQ(info[0],
            "features.SendLoop: []apiclient.AgentFeature{"
            "apiclient.AgentFeature{Name:\"A\", Description:\"a\", State:\"Uninitialized\", "
            "Severity:\"info\", StateExtra:\"\", Attributes:map[string]string(nil), "
            "Ts:1700000000}, "
            "apiclient.AgentFeature{Name:\"B\", Description:\"b\", State:\"Uninitialized\", "
            "Severity:\"info\", StateExtra:\"\", Attributes:map[string]string(nil), "
            "Ts:1700000000}}");
  EXPECT_EQ(info[1],
            "features.SendLoop changed: []apiclient.AgentFeature{apiclient.AgentFeature{"
            "Name:\"A\", Description:\"a\", State:\"Ok\", Severity:\"info\", StateExtra:\"\", "
            "Attributes:map[string]string(nil), Ts:1700000040}}");
  EXPECT_EQ(info[3].rfind("features.SendLoop changed: []apiclient.AgentFeature{"
                          "apiclient.AgentFeature{Name:\"B\"",
                          0),
            0u);
}

TEST_F(SendLoopTest, FailedPublicationIsRetriedAfter37SecondsWithLaterRegistrations) {
  testing::LogCapture logs;
  Answer(Error("HTTP Status Code: 503 Service Unavailable [sending 120 bytes]",
               ErrorKind::kHTTPStatus, 503));
  // The 503 at 15 is logged as a warning and retried 37 s later at 52. By then the answer is 200,
  // and C, registered at 20, goes out with the retry, giving three features.
  std::vector<int> at = Run(0, 60, {{20, [&] {
                                       Answer(apiclient::HttpAnswer{200, "200 OK"});
                                       t_.table.Register("C", "c");
                                     }}});
  EXPECT_EQ(at, (std::vector<int>{15, 52}));
  auto published = Published();
  EXPECT_EQ(published[1].size(), 3u) << "the registration during the failure goes with the retry";
  EXPECT_EQ(logs.Messages("WARN"),
            std::vector<std::string>{
                "SendLoop error: HTTP Status Code: 503 Service Unavailable [sending 120 bytes]"});
  // After success, an unchanged table publishes nothing, nor does a registration that brings
  // back the published content.
  EXPECT_EQ(Run(61, 100,
                {{70,
                  [&] {
                    // Registering A again marks the table changed, but its content matches what
                    // was published, so nothing is sent.
                    t_.table.Register("A", "a");
                    EXPECT_TRUE(t_.table.Changed());
                  }}}),
            std::vector<int>{});
}

// A second sender with no client over seconds 0 to 31 logs only its first publication at 15 and
// clears the shared table's changed mark.
TEST_F(SendLoopTest, WithoutClientOnlyLogs) {
  testing::LogCapture logs;
  Sender quiet(t_.table, "pd-redis-metrics", 42, nullptr, {});
  for (int s = 0; s <= 31; ++s) quiet.Tick(kT0 + std::chrono::seconds(s));
  EXPECT_EQ(logs.Messages("INFO").size(), 1u);
  EXPECT_FALSE(t_.table.Changed());
}

TEST(InitFeatures, QuerySamplesFollowsTheSamplingOptions) {
  struct Case {
    const char* name;
    std::function<void(AgentSettings&)> set;
    std::string state;
    std::map<std::string, std::string> attributes;
  } cases[] = {
      {"defaults",
       [](AgentSettings&) {},
       "Initializing",
       {{"default", "enabled"}, {"dyn", "forbidden"}, {"sdv", "off"}}},
      {"sampling off",
       [](AgentSettings& s) { s.disable_sampling = s.disable_sampling_text = true; },
       "Disabled",
       {{"default", "disabled"}, {"dyn", "forbidden"}, {"sdv", "off"}}},
      {"sampling off but switchable",
       [](AgentSettings& s) { s.disable_sampling = s.dyn_sample_text = true; },
       "Initializing",
       {{"default", "disabled"}, {"dyn", "allowed"}, {"sdv", "off"}}},
      {"text off",
       [](AgentSettings& s) {
         s.disable_sampling_text = true;
         s.query_comment_pattern = "*";
       },
       "Initializing",
       {{"default", "metadata"}, {"dyn", "forbidden"}, {"sdv", "off"}}},
      {"comments only",
       [](AgentSettings& s) {
         s.query_comment_pattern = "app=(\\w+)";
         s.security_gateway = true;
       },
       "Initializing",
       {{"default", "comments"}, {"dyn", "forbidden"}, {"sdv", "on"}}},
  };
  // InitFeatures registers DB Connection and Query Samples in the given table, so Find returns the
  // same pointers it hands back. Query Samples is Disabled only when both sampling and text are
  // off; dyn_sample_text makes dyn "allowed".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClockedTable t;
    AgentSettings settings;
    c.set(settings);
    AgentFeatures got = InitFeatures(settings, nullptr, nullptr, t.table);
    EXPECT_EQ(t.table.Find("DB Connection"), got.db_connection);
    EXPECT_EQ(t.table.Find("Query Samples"), got.query_samples);
    EXPECT_EQ(got.db_connection->Snapshot().State, "Initializing");
    AgentFeature qs = got.query_samples->Snapshot();
    EXPECT_EQ(qs.Description, "Query samples");
    EXPECT_EQ(qs.State, c.state);
    EXPECT_EQ(qs.Attributes, c.attributes);
    // With dyn_sample_text set, an Ok report still shows Initializing; otherwise it shows Ok.
    got.query_samples->SetState(S::Ok);
    EXPECT_EQ(got.query_samples->Snapshot().State,
              settings.dyn_sample_text ? "Initializing" : "Ok");
  }
}

// Runs the send loop on a real 1 ms ticker with every delay shortened, while another thread keeps
// reporting, to check the first publication and that stopping the ticker ends the loop.
TEST(InitFeatures, PublishesOnTheTickerUntilItStops) {
  ClockedTable t;
  t.now = system_clock::now();
  auto api = std::make_shared<FakeApi>();
  auto ticker = polytick::New(1ms, -1ns);
  SendLoopOptions fast{.first_delay = 0s, .interval = 1ms, .retry_delay = 1ms, .settle_delay = 0s};
  AgentSettings settings;
  settings.agent_name = "pd-redis-metrics";
  settings.host = 42;
  AgentFeatures features = InitFeatures(settings, ticker, api, t.table, fast);
  std::thread reporter([&] {
    for (int i = 0; i < 200; ++i) {
      features.db_connection->SetState(i % 2 ? S::Ok : S::TemporaryFailure);
    }
  });
  // Waits up to 10 s for the first publication made on the ticker's thread; it holds both
  // features, Query Samples second.
  std::optional<std::vector<AgentFeature>> first = api->publications.recv_for(10s);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[1].Name, "Query Samples");
  reporter.join();
  EXPECT_TRUE(ticker->IsSubscribed("FeatureSendLoop"));
  // FinishCh closing shows the loop unsubscribed "FeatureSendLoop" after the stop.
  ticker->Stop();
  EXPECT_TRUE(ticker->FinishCh().wait_for(10s)) << "the loop unsubscribes when the ticker stops";
}

}  // namespace
}  // namespace pd::features
