// The event reporter: the task that takes the events the samplers raise (server restarts,
// configuration changes, connection errors, faults) off the events queue and creates them through
// the API's events service. Events of the common types are noisy: they are held, and at most one of
// each type (the latest held at a tick) goes out per resend period; all others go out at once.
//
// The set of common types is process-wide, filled before the reporter starts, and thread-safe.
#pragma once

#include <chrono>
#include <string>

#include "base/chan.h"
#include "base/error.h"
#include "net/event.h"
#include "sched/checkin.h"
#include "sched/polytick.h"

namespace pd::eventreporter {

// What the reporter needs of the API: the events service's Create. An error when the event was
// not created (the API client turns HTTP error statuses into errors).
class EventClient {
 public:
  virtual ~EventClient() = default;
  virtual Result<apiclient::HttpAnswer> Create(const apiclient::Event& event) = 0;
};

// Adds a type to the process-wide set of common (coalesced) event types.
void AddCommonEventType(const std::string& type);
bool IsCommonEventType(const std::string& type);

// Creates the event and logs the outcome; true when it was created.
bool sendEventToAPI(EventClient& client, const apiclient::Event& event);

// Runs until `ticks` is closed: events of other types are created as they come; of a common type
// only the latest is held, and sent at a tick when more than `resend_period` passed since that
// type was last sent, else dropped. Once the events queue is closed, only ticks are taken. When
// `ticks` closes, every held event is sent and `done` (if given) is closed.
void ReportEvents(EventClient& client, Chan<apiclient::Event>& events, Chan<polytick::Time>& ticks,
                  std::chrono::nanoseconds resend_period = std::chrono::hours(1),
                  Signal* done = nullptr);

}  // namespace pd::eventreporter
