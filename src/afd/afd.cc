/*
 * Turns detector reports into shared fault events. AddObservation runs every detector in the map's
 * name order and hands each report to Record, which keeps one event per detector name in
 * ongoing_faults_ and also queues new ones in unrecorded_faults_. A detector that goes silent has
 * its ongoing event moved to the ended list, so the same object is taken out twice over a fault's
 * life. ForwardFaults spreads one time budget over a batch of such events.
 */
#include "afd/afd.h"

#include <algorithm>
#include <utility>

#include "log/log.h"
#include "telemetry/uuid.h"

namespace pd::afd {

bool FaultDetector::AddObservation(double throughput, double rate, ts::Ts ts) {
  bool reported = false;
  for (const auto& [name, detector] : detectors_) {
    std::optional<Fault> fault = detector->Update(throughput, rate);
    if (fault) {
      reported = true;
      Record(name, *fault, ts);
      continue;
    }
    // A silent detector with no ongoing entry changes nothing.
    auto ongoing = ongoing_faults_.find(name);
    if (ongoing != ongoing_faults_.end()) {
      ended_faults_.push_back(std::move(ongoing->second));
      ongoing_faults_.erase(ongoing);
    }
  }
  return reported;
}

void FaultDetector::Record(const std::string& name, const Fault& fault, ts::Ts ts) {
  auto ongoing = ongoing_faults_.find(name);
  if (ongoing != ongoing_faults_.end()) {
    apiclient::Event& event = *ongoing->second;
    event.Score = std::max(event.Score, fault.Severity);
    event.Duration += 1;
    return;
  }
  auto event = std::make_shared<apiclient::Event>();
  event->Start = ts;
  event->UUID = uuid::Rand();
  event->Duration = 1;
  event->Score = fault.Severity;
  event->Category = name;
  ongoing_faults_.emplace(name, event);
  unrecorded_faults_.push_back(std::move(event));
}

bool FaultDetector::ForwardFaults(const std::vector<EventRef>& events,
                                  Chan<apiclient::Event>& queue, std::string_view target,
                                  const std::function<void(apiclient::Event&)>& fill,
                                  std::chrono::nanoseconds budget) {
  if (events.empty()) return true;
  // Even split: the default 500 ms over 4 events gives each send 125 ms; the early return above
  // keeps the divisor nonzero.
  const auto per_event = budget / static_cast<int64_t>(events.size());
  bool all_sent = true;
  for (const EventRef& event : events) {
    fill(*event);
    if (!queue.send_for(*event, per_event)) {
      log::Warnf("unable to send fault event {} to {}", event->UUID, target);
      all_sent = false;
    }
  }
  return all_sent;
}

}  // namespace pd::afd
