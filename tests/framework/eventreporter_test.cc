/*
 * Tests the reporter loop that reads events from a queue and sends them through an EventClient.
 * Events of a type registered as common are held, and only the latest one is created on a tick,
 * while other types go out as soon as they are read. A fake client records every Create call on a
 * channel the tests read. Closing the tick channel sends what is held, ends the loop and closes
 * the done signal. sendEventToAPI is checked for its return value, its single log line and its
 * single attempt.
 */
#include "framework/eventreporter.h"

#include <gtest/gtest.h>

#include <thread>

#include "host/log_capture.h"

namespace pd::eventreporter {
namespace {

using namespace std::chrono_literals;
using apiclient::Event;

// A fixed base time; the tests use only offsets from it.
const polytick::Time kT0 = polytick::Time(std::chrono::seconds(1'700'000'000));

// Stands in for the API's events service: hands every event it is given to the test and answers
// as told.
class FakeEvents final : public EventClient {
 public:
  // Records the event before answering, so the test sees every attempt, including those that get
  // an error.
  Result<apiclient::HttpAnswer> Create(const Event& event) override {
    created.send(event);
    std::lock_guard lock(mu);
    return answer;
  }
  Chan<Event> created{100};
  std::mutex mu;
  Result<apiclient::HttpAnswer> answer = apiclient::HttpAnswer{200, "200 OK"};  // guarded by mu
};

Event MakeEvent(const std::string& type, const std::string& message) {
  Event e;
  e.Start = 1'700'000'000;
  e.UUID = "0123456789abcdef0123456789abcdef";
  e.Host = 42;
  e.Type = type;
  e.Message = message;
  return e;
}

const char kConnError[] = "Database Connection Error";
const char kRestart[] = "Database Server Restart";

class ReportEventsTest : public ::testing::Test {
 protected:
  // The connection-error type is registered before the reporter thread starts, so it is held from
  // the first event; the resend period is one hour.
  void SetUp() override {
    AddCommonEventType(kConnError);
    task_ = std::thread([this] { ReportEvents(api_, events_, ticks_, 1h, &done_); });
  }
  // Closing the ticks ends ReportEvents, so the join returns; tests that already joined skip it
  // through joinable().
  void TearDown() override {
    ticks_.close();
    if (task_.joinable()) task_.join();
  }
  void Send(const std::string& type, int from, int to) {
    for (int i = from; i <= to; ++i) ASSERT_TRUE(events_.send(MakeEvent(type, std::to_string(i))));
  }
  // The message of the next event created.
  std::string NextCreated() {
    // Waits up to ten seconds, so a missing event fails the comparison instead of hanging the
    // test.
    std::optional<Event> e = api_.created.recv_for(10s);
    return e ? e->Type + " " + e->Message : "nothing created";
  }

  FakeEvents api_;
  Chan<Event> events_{40};
  Chan<polytick::Time> ticks_{1};
  Signal done_;
  std::thread task_;
};

TEST_F(ReportEventsTest, CommonEventsAreCoalescedOncePerResendPeriod) {
  // Ten common events around one other event: at the first tick only the tenth common one is
  // created, and the restart comes first because it was sent on reading.
  Send(kConnError, 1, 5);
  Send(kRestart, 1, 1);
  Send(kConnError, 6, 10);
  ASSERT_TRUE(ticks_.send(kT0));
  EXPECT_EQ(NextCreated(), "Database Server Restart 1") << "other types go out at once";
  EXPECT_EQ(NextCreated(), "Database Connection Error 10") << "the latest held at the tick";

  Send(kConnError, 11, 13);
  ASSERT_TRUE(ticks_.send(kT0 + 3600s));  // not more than the period since the last send: dropped
  ASSERT_TRUE(ticks_.send(kT0 + 3601s));
  Send(kConnError, 14, 14);  // held at the last tick or at the end: sent either way
  ticks_.close();            // held events go out regardless of the period
  task_.join();
  // The done signal is closed once the loop has returned.
  EXPECT_TRUE(done_.closed());
  EXPECT_EQ(NextCreated(), "Database Connection Error 14");
  // Nothing else was created, so events 11 to 13 never went out on their own.
  EXPECT_FALSE(api_.created.try_recv());
}

// After the events queue is closed the loop still serves ticks, so a held event still goes out,
// and the loop ends only when the ticks close.
TEST_F(ReportEventsTest, GoesOnWithTicksOnceTheEventsQueueIsClosed) {
  Send(kConnError, 1, 1);
  events_.close();
  ASSERT_TRUE(ticks_.send(kT0));
  EXPECT_EQ(NextCreated(), "Database Connection Error 1");
  ticks_.close();
  task_.join();
  EXPECT_TRUE(done_.closed());
  EXPECT_FALSE(api_.created.try_recv());
}

// sendEventToAPI returns whether the event was created and logs one line: INFO with UUID/Start and
// type on success, or WARN with the error text. Create is called exactly once either way.
TEST(SendEventToAPI, LogsTheOutcome) {
  struct Case {
    Result<apiclient::HttpAnswer> answer;
    bool created;
    std::string tag, line;
  } cases[] = {
      {apiclient::HttpAnswer{200, "200 OK"}, true, "INFO",
       "created event 0123456789abcdef0123456789abcdef/1700000000 (Database Server Restart)"},
      {Error("HTTP Status Code: 500 Internal Server Error [sending 90 bytes]",
             ErrorKind::kHTTPStatus, 500),
       false, "WARN",
       "error sending event to API: HTTP Status Code: 500 Internal Server Error [sending 90 "
       "bytes]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // A capture per case, so each case sees only its own lines.
    testing::LogCapture logs;
    FakeEvents api;
    api.answer = c.answer;
    EXPECT_EQ(sendEventToAPI(api, MakeEvent(kRestart, "m")), c.created);
    EXPECT_EQ(logs.Messages(c.tag), std::vector<std::string>{c.line});
    EXPECT_TRUE(api.created.try_recv()) << "tried once";
    EXPECT_FALSE(api.created.try_recv()) << "and not retried";
  }
}

}  // namespace
}  // namespace pd::eventreporter
