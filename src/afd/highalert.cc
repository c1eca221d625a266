/*
 * Holds the process-wide high-alert flag and the loop that keeps it. sendFaults waits on ticks and
 * faults together, stamps each fault with the latest tick, and at each tick compares that stamp
 * with fault_duration to set the flag. StartSendFaults runs the loop as a robust task that holds a
 * check-in and a ticker subscription while it runs.
 */
#include "afd/highalert.h"

#include <memory>
#include <optional>

#include "log/log.h"
#include "sched/robustly.h"

namespace pd::afd {

std::atomic<bool>& HighAlert() {
  static std::atomic<bool> flag{false};
  return flag;
}

void sendFaults(Chan<apiclient::Event>& faults, Chan<polytick::Time>& ticks, checkin::State& state,
                std::chrono::nanoseconds fault_duration, std::atomic<bool>& high_alert) {
  polytick::Time last_tick{};
  polytick::Time last_fault{};
  bool faults_open = true;
  for (;;) {
    std::optional<polytick::Time> tick;
    std::optional<apiclient::Event> fault;
    // Ticks first: a tick and a fault that arrive together count the fault from that tick.
    Select select;
    select.Recv(ticks, &tick);
    if (faults_open) select.Recv(faults, &fault);
    // Index 1 is the faults queue; an empty value there means it closed.
    if (select.Wait() == 1) {
      if (fault) {
        last_fault = last_tick;
      } else {
        faults_open = false;  // the task goes on with its ticks alone
      }
      continue;
    }
    if (!tick) return;
    last_tick = *tick;
    // With fault_duration 60 s and a fault stamped at tick 100 s, the tick at 160 s keeps the
    // alert (60 is not more than 60) and the tick at 161 s ends it.
    const bool over = *tick - last_fault > fault_duration;
    if (over && high_alert.load()) log::Print("fault high-alert period ended");
    high_alert.store(!over);
    state.Ok();
  }
}

void StartSendFaults(std::shared_ptr<polytick::Ticker> ticker, Chan<apiclient::Event>& faults,
                     std::chrono::nanoseconds fault_duration, checkin::Registry& registry) {
  robustly::GoRobust("sendFaults", [ticker, &faults, fault_duration, &registry] {
    std::shared_ptr<checkin::State> state =
        registry.StartWithTimeout("sendFaults", std::chrono::nanoseconds(0));
    checkin::ExitGuard exit(state);
    polytick::UnsubscribeGuard sub(ticker->Subscribe("sendFaults"));
    sendFaults(faults, sub->C(), *state, fault_duration);
  });
}

}  // namespace pd::afd
