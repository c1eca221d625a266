// The fault tracker: how the agents of one host tell each other about faults. Each agent writes its
// own fault events as small JSON files (one event and a newline) into a directory the host's agents
// share, and watches that directory for the files of the others, hands each new one on once and
// deletes it a few seconds after first seeing it.
//
// Two loops, each on its own ticker subscription: the recorder writes this agent's faults, the
// watcher reads the others'. When either ends, it closes the other's tick queue, so both end
// together.
//
// The directory is shared with other programs and the agent runs as root, so the watcher trusts no
// entry: it reads only regular files (opened without following symbolic links and without
// blocking, the type checked on the open descriptor), with one link, up to a size limit; anything
// else is logged as unreadable, never shown, and deleted like a file that is not valid JSON.
// Deleting removes the directory entry only. The recorder never writes through a symbolic link.
//
// FaultsSeen is touched only by the watcher; the Tracker must outlive both loops (they are done
// once both subscriptions are unsubscribed, which the ticker's FinishCh reports).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/chan.h"
#include "base/error.h"
#include "net/event.h"
#include "sched/checkin.h"
#include "sched/polytick.h"

namespace pd::tracker {

struct Tracker {
  // The host-wide fault directory (option log-dir).
  std::string NotifyDir;
  // Faults older than this are neither written nor handed on (option fault-interlude).
  std::chrono::nanoseconds Interlude = std::chrono::seconds(120);
  // The name of this agent's fault files: "%s" takes the event's UUID
  // ("pd-redis-metrics-%s.fault").
  std::string FaultFileName;
  uint64_t Host = 0;
  // Files whose name holds this text are this agent's own and never touched by its watcher.
  std::string AgentName;
  // Fault files of other agents already seen, with the tick time they were first seen.
  std::map<std::string, polytick::Time> FaultsSeen;
  // The watcher's subscription.
  std::shared_ptr<polytick::Subscriber> subs;

  // How long a seen file stays before the watcher deletes it.
  std::chrono::nanoseconds DeleteAfter = std::chrono::seconds(5);
  // The largest fault file read; a larger one is unreadable.
  std::size_t MaxFileSize = 64 * 1024;

  // Starts the recorder (check-in "tracker.recordFaults", ticks of `recorder`, this agent's faults
  // from `inbound`) and the watcher (check-in "tracker.detectFaults", ticks of `watcher`, other
  // agents' faults offered to `outbound`) as robust tasks, and returns.
  void Start(std::shared_ptr<polytick::Subscriber> recorder,
             std::shared_ptr<polytick::Subscriber> watcher, Chan<apiclient::Event>& inbound,
             Chan<apiclient::Event>& outbound, checkin::Registry& registry = checkin::Default());

  // Until `ticks` or `faults` closes: each tick is "now" (and Ok on the check-in); each fault that
  // started no more than Interlude before "now" is written to its file.
  void recordFaults(Chan<polytick::Time>& ticks, Chan<apiclient::Event>& faults,
                    checkin::State& state);
  // Until `ticks` closes: at each tick, lists NotifyDir, hands every new recent fault file of
  // another agent to `out` without waiting, and deletes the files seen more than DeleteAfter ago.
  void detectFaults(Chan<polytick::Time>& ticks, Chan<apiclient::Event>& out,
                    checkin::State& state);
  // One pass of the watcher at tick time `now`.
  void DetectOnce(polytick::Time now, Chan<apiclient::Event>& out, checkin::State& state);

  // The fault file of `event`: its JSON and a newline, written under the final name plus ".tmp"
  // with mode 0640 and renamed into place.
  Result<void> WriteFaultFile(const apiclient::Event& event) const;
  // NotifyDir joined with FaultFileName for `uuid`.
  Result<std::string> FaultFilePath(const std::string& uuid) const;
};

}  // namespace pd::tracker
