#include "framework/eventreporter.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "log/log.h"

namespace pd::eventreporter {
namespace {

using apiclient::Event;

std::mutex common_mu;
std::set<std::string>& CommonTypes() {  // guarded by common_mu
  static auto* types = new std::set<std::string>();
  return *types;
}

// One common type: the latest event not yet dealt with, and when one was last sent.
struct EventReport {
  std::optional<Event> event;
  polytick::Time last_sent{};
};

class Reporter {
 public:
  Reporter(EventClient& client, std::chrono::nanoseconds resend_period)
      : client_(client), resend_period_(resend_period) {}

  void OnEvent(Event event) {
    if (!IsCommonEventType(event.Type)) {
      sendEventToAPI(client_, event);
      return;
    }
    reports_[event.Type].event = std::move(event);
  }

  // Sends what is held and due; drops what is held and not due.
  void OnTick(polytick::Time tick) {
    for (auto& [type, report] : reports_) {
      if (!report.event) continue;
      if (tick - report.last_sent > resend_period_) {
        sendEventToAPI(client_, *report.event);
        report.last_sent = tick;
      }
      report.event.reset();
    }
  }

  // At the end: every held event, due or not.
  void SendHeld() {
    for (auto& [type, report] : reports_) {
      if (report.event) sendEventToAPI(client_, *report.event);
      report.event.reset();
    }
  }

 private:
  EventClient& client_;
  const std::chrono::nanoseconds resend_period_;
  std::map<std::string, EventReport> reports_;  // by type
};

}  // namespace

void AddCommonEventType(const std::string& type) {
  std::lock_guard lock(common_mu);
  CommonTypes().insert(type);
}

bool IsCommonEventType(const std::string& type) {
  std::lock_guard lock(common_mu);
  return CommonTypes().count(type) > 0;
}

bool sendEventToAPI(EventClient& client, const Event& event) {
  Result<apiclient::HttpAnswer> created = client.Create(event);
  if (!created) {
    log::Warnf("error sending event to API: {}", created.error());
    return false;
  }
  log::Printf("created event {}/{} ({})", event.UUID, event.Start, event.Type);
  return true;
}

void ReportEvents(EventClient& client, Chan<Event>& events, Chan<polytick::Time>& ticks,
                  std::chrono::nanoseconds resend_period, Signal* done) {
  Reporter reporter(client, resend_period);
  bool events_open = true;
  for (;;) {
    std::optional<Event> event;
    std::optional<polytick::Time> tick;
    Select select;
    if (events_open) select.Recv(events, &event);  // first: events queued before a tick count
    select.Recv(ticks, &tick);
    int which = select.Wait();
    if (events_open && which == 0) {
      if (event) {
        reporter.OnEvent(std::move(*event));
      } else {
        events_open = false;
      }
      continue;
    }
    if (!tick) break;
    reporter.OnTick(*tick);
  }
  reporter.SendHeld();
  if (done) done->close();
}

}  // namespace pd::eventreporter
