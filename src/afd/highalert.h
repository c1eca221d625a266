// The high-alert state: while a fault of another agent of the host was received less than a set
// period ago, the agent is on high alert. The sendFaults task keeps that state from the faults the
// fault tracker hands on and notes in the log when a high-alert period ends.
//
// The flag is process-wide and atomic: any task may read it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "base/chan.h"
#include "net/event.h"
#include "sched/checkin.h"
#include "sched/polytick.h"

namespace pd::afd {

// The process-wide high-alert flag, false at start.
std::atomic<bool>& HighAlert();

// Until `ticks` closes: a fault from `faults` sets the last fault time to the latest tick seen (the
// zero time before the first); at each tick, the period is over when more than `fault_duration`
// passed since the last fault time, "fault high-alert period ended" is logged when it is over while
// `high_alert` is set, `high_alert` becomes whether the period goes on, and the check-in gets Ok.
void sendFaults(Chan<apiclient::Event>& faults, Chan<polytick::Time>& ticks, checkin::State& state,
                std::chrono::nanoseconds fault_duration,
                std::atomic<bool>& high_alert = HighAlert());

// Starts the task "sendFaults" as a robust task: check-in "sendFaults" (no time-out), ticker
// subscription "sendFaults", sendFaults on the process-wide flag, then unsubscribe and end the
// check-in. `faults` must outlive the task.
void StartSendFaults(std::shared_ptr<polytick::Ticker> ticker, Chan<apiclient::Event>& faults,
                     std::chrono::nanoseconds fault_duration,
                     checkin::Registry& registry = checkin::Default());

}  // namespace pd::afd
