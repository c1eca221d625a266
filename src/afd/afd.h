// Fault detection for a sampler: detectors look at each cycle's command throughput and the
// server's own rate, and the FaultDetector turns what they report into fault events: one event
// when a fault starts (updated in place while it lasts) and the same event again when it ends.
// The owner takes the started and ended lists out after each observation and forwards them with
// ForwardFaults, which never waits longer than a fixed budget in all.
//
// A FaultDetector belongs to one task and is not synchronised.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "net/event.h"
#include "telemetry/ts.h"

namespace pd::afd {

// What a detector reports.
struct Fault {
  std::string Detector;
  int64_t Duration = 0;
  double Severity = 0;
  std::string Diagnostics;
};

class Detector {
 public:
  virtual ~Detector() = default;
  // A fault when the throughput (commands per second measured between two samples) and the rate
  // the server reports show one; nothing otherwise.
  virtual std::optional<Fault> Update(double throughput, double rate) = 0;
};

// Fault events are shared: the event forwarded as started stays in the ongoing table, is updated
// there while the fault lasts, and is forwarded again when it ends.
using EventRef = std::shared_ptr<apiclient::Event>;

class FaultDetector {
 public:
  explicit FaultDetector(std::map<std::string, std::shared_ptr<Detector>> detectors = {})
      : detectors_(std::move(detectors)) {}

  // Asks every detector; true when at least one reported a fault. A new fault becomes an event
  // (Start ts, fresh UUID, Duration 1, Score the severity, Category the detector's name) in the
  // started list; a fault that goes on raises its event's Score to the larger severity and adds 1
  // to its Duration; a detector that reports nothing ends its ongoing fault.
  bool AddObservation(double throughput, double rate, ts::Ts ts);

  // The events of faults that started, or ended, since the last call (the list is left empty).
  std::vector<EventRef> TakeUnrecordedFaults() { return std::exchange(unrecorded_faults_, {}); }
  std::vector<EventRef> TakeEndedFaults() { return std::exchange(ended_faults_, {}); }

  // For each event in order: `fill` completes it in place, then a copy is offered to `queue`,
  // waiting at most `budget` divided by the number of events. A copy that does not fit in time is
  // logged as a warning naming its UUID and `target`. True when every copy was handed over.
  bool ForwardFaults(const std::vector<EventRef>& events, Chan<apiclient::Event>& queue,
                     std::string_view target, const std::function<void(apiclient::Event&)>& fill,
                     std::chrono::nanoseconds budget = std::chrono::milliseconds(500));

 private:
  void Record(const std::string& name, const Fault& fault, ts::Ts ts);

  std::map<std::string, std::shared_ptr<Detector>> detectors_;
  std::map<std::string, EventRef> ongoing_faults_;  // by detector name
  std::vector<EventRef> unrecorded_faults_;
  std::vector<EventRef> ended_faults_;
};

}  // namespace pd::afd
