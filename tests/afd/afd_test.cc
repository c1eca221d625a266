/*
 * Tests how the fault detector turns per-observation detector results into events that start, grow
 * and end, and how ForwardFaults fills events and queues copies within a time budget. A scripted
 * detector returns a preset severity on each Update call and records its inputs. This lets each
 * test fix exactly on which AddObservation call a fault begins and when it stops.
 */
#include "afd/afd.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "host/log_capture.h"

namespace pd::afd {
namespace {

using apiclient::Event;

// Reports the severities it was given, one per call; nullopt is "no fault".
class ScriptedDetector : public Detector {
 public:
  explicit ScriptedDetector(std::deque<std::optional<double>> script)
      : script_(std::move(script)) {}
  std::optional<Fault> Update(double throughput, double rate) override {
    seen.emplace_back(throughput, rate);
    // front() on an empty deque is undefined, so each script needs at least one entry per
    // AddObservation call.
    std::optional<double> severity = script_.front();
    script_.pop_front();
    if (!severity) return std::nullopt;
    // The test below reads this severity back as the event's Score.
    return Fault{"stall", 0, *severity, "diag"};
  }
  std::vector<std::pair<double, double>> seen;

 private:
  std::deque<std::optional<double>> script_;
};

TEST(FaultDetector, WithoutDetectorsNothingIsEverReported) {
  FaultDetector fd;
  // With no detector registered, every call returns false whatever the throughput.
  for (ts::Ts ts = 1; ts < 5; ts++) EXPECT_FALSE(fd.AddObservation(0, 1e6, ts));
  EXPECT_TRUE(fd.TakeUnrecordedFaults().empty());
  EXPECT_TRUE(fd.TakeEndedFaults().empty());
  Chan<Event> queue(1);
  bool filled = false;
  // An empty event list counts as success: fill is never called and nothing is queued.
  EXPECT_TRUE(fd.ForwardFaults({}, queue, "API", [&](Event&) { filled = true; }));
  EXPECT_FALSE(filled);
  EXPECT_EQ(queue.size(), 0u);
}

TEST(FaultDetector, AFaultLastingThreeCallsIsOneEventStartedThenEnded) {
  // Script: faults of severity 0.5, 2.0 and 1.0 on the first three calls, then two calls without a
  // fault.
  auto detector = std::make_shared<ScriptedDetector>(
      std::deque<std::optional<double>>{0.5, 2.0, 1.0, std::nullopt, std::nullopt});
  FaultDetector fd({{"stall", detector}});

  EXPECT_TRUE(fd.AddObservation(10, 20, 100));
  std::vector<EventRef> started = fd.TakeUnrecordedFaults();
  ASSERT_EQ(started.size(), 1u);
  EventRef event = started[0];
  // Start is the timestamp of the first faulty observation, the UUID is 32 hex characters, and
  // Duration counts faulty calls, 1 so far.
  EXPECT_EQ(event->Start, 100u);
  EXPECT_EQ(event->UUID.size(), 32u);
  EXPECT_EQ(event->Category, "stall");
  EXPECT_EQ(event->Duration, 1);
  EXPECT_EQ(event->Score, 0.5);

  EXPECT_TRUE(fd.AddObservation(11, 21, 101));
  EXPECT_TRUE(fd.AddObservation(12, 22, 102));
  EXPECT_TRUE(fd.TakeUnrecordedFaults().empty()) << "a fault that goes on is not started again";
  EXPECT_TRUE(fd.TakeEndedFaults().empty());
  // After three faulty calls Duration is 3, and Score is the highest severity seen (2.0), not the
  // last one (1.0).
  EXPECT_EQ(event->Duration, 3);
  EXPECT_EQ(event->Score, 2.0);
  EXPECT_EQ(event->Start, 100u);

  // The first call without a fault returns false and moves the event to the ended list.
  EXPECT_FALSE(fd.AddObservation(13, 23, 103));
  std::vector<EventRef> ended = fd.TakeEndedFaults();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0], event) << "the ended event is the started object, updated in place";
  EXPECT_TRUE(fd.TakeEndedFaults().empty()) << "taking the list leaves it empty";

  // A further quiet call ends nothing more. The detector got all five calls, the first with
  // throughput 10 and rate 20.
  EXPECT_FALSE(fd.AddObservation(14, 24, 104));
  EXPECT_TRUE(fd.TakeEndedFaults().empty());
  EXPECT_EQ(detector->seen.front(), std::make_pair(10.0, 20.0));
  EXPECT_EQ(detector->seen.size(), 5u);
}

TEST(FaultDetector, ForwardingFillsEachEventAndSendsCopies) {
  auto a = std::make_shared<Event>();
  auto b = std::make_shared<Event>();
  a->UUID = "a";
  b->UUID = "b";
  Chan<Event> queue(2);
  FaultDetector fd;
  int n = 0;
  // fill receives each shared event in list order; here it numbers their Alert fields 1 and 2.
  EXPECT_TRUE(fd.ForwardFaults({a, b}, queue, "tracker", [&](Event& e) {
    e.Type = "Redis Server Stall";
    e.Alert = static_cast<uint32_t>(++n);
  }));
  EXPECT_EQ(a->Alert, 1u) << "fill works on the shared event";
  EXPECT_EQ(b->Alert, 2u);
  // Editing the shared event after forwarding must not reach what the queue holds.
  a->Message = "changed after sending";
  std::optional<Event> first = queue.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->UUID, "a");
  EXPECT_EQ(first->Type, "Redis Server Stall");
  EXPECT_EQ(first->Message, "") << "the queue holds a copy";
  EXPECT_EQ(queue.try_recv()->UUID, "b");
}

TEST(FaultDetector, AnEventThatFindsNoRoomInItsShareOfTheBudgetIsAFailure) {
  testing::LogCapture log;
  Chan<Event> queue(1);
  // The only slot is taken, so the event cannot be queued within the 5 ms budget passed below.
  ASSERT_TRUE(queue.try_send(Event{}));
  auto a = std::make_shared<Event>();
  a->UUID = "0f";
  FaultDetector fd;
  EXPECT_FALSE(fd.ForwardFaults(
      {a}, queue, "API", [](Event&) {}, std::chrono::milliseconds(5)));
  // The warning names the event's UUID and the destination label given to ForwardFaults.
  EXPECT_EQ(log.Messages("WARN"), std::vector<std::string>{"unable to send fault event 0f to API"});

  // A closed queue makes forwarding fail too.
  queue.close();
  EXPECT_FALSE(fd.ForwardFaults({a}, queue, "tracker", [](Event&) {}));
}

}  // namespace
}  // namespace pd::afd
