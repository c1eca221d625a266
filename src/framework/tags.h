// The host tag syncer: keeps the API's tags of this host in step with the tags the agent's sources
// give (in this agent only the "host-tags" option, registered as "HostTags" at start-up).
//
// Every source registers under a name and gets a queue of capacity 1 on which it sends its latest
// tag list; its own task cleans each list (characters outside [0-9A-Za-z.,:_#-] become "_", an
// empty key is dropped, the greatest value wins among equal keys) and keeps it. On every
// `period_ticks`-th tick the syncer combines the lists of all sources and, when the set differs
// from the one it last sent, sends it with the hosts service's ModifyTags: additions only in
// "merge" mode, additions replacing every other tag (removals ["*"]) in "mirror" mode, where it
// also waits until every registered source has delivered. A failed update is logged and retried
// only when the combined set changes.
//
// A source that closes its queue keeps its last list in force, or disappears when it had none.
// Its tasks run under GoRobust. Thread-safe; the syncer lives until its subscription's queue is
// closed (the ticker stopped), then it unsubscribes, so the ticker's finish signal also tells that
// the syncer task has ended.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/chan.h"
#include "net/api_records.h"
#include "net/apiclient.h"
#include "sched/polytick.h"

namespace pd::tags {

using apiclient::Tag;
using apiclient::TagsPayload;

class Syncer {
 public:
  virtual ~Syncer() = default;
  // Registers the source `name` and returns the send side of its queue (capacity 1). Only the
  // payloads' `Additions` are used; the caller closes the queue when it has no more to say.
  // A name that is already registered ends the process with the FATAL line
  // "tag source <name> already registered: <flag>" (status 1).
  virtual std::shared_ptr<Chan<TagsPayload>> AddSource(const std::string& name) = 0;
};

struct SyncerOptions {
  // Ticks between two comparisons of the combined set (one minute at one tick a second); the
  // first comes this many ticks after NewSyncer.
  int period_ticks = 60;
};

// Sets the subscription's period (period_ticks, offset 0), starts the syncer task and returns the
// syncer. `mode` is "merge" or "mirror" (checked by the caller). `client` must outlive the syncer
// task.
std::shared_ptr<Syncer> NewSyncer(uint64_t host_id, std::shared_ptr<polytick::Subscriber> subs,
                                  apiclient::Client& client, std::string mode,
                                  SyncerOptions opts = {});

// The text of a tag list in log lines: "[{env:prod } {team_db_ops }]".
std::string FormatTags(std::span<const Tag> tags);

// ---- the pure steps, for tests ----

// Every character outside [0-9A-Za-z.,:_#-] replaced by "_": one "_" per UTF-8 character, and
// one per byte that is not part of a valid character.
std::string CleanTagText(std::string_view text);
// Keys and values cleaned, empty keys dropped, one tag per key with the greatest value (in byte
// order); ordered by key.
std::vector<Tag> CleanupTagNameValue(std::span<const Tag> tags);
// True when both lists have the same length and every tag of `last` is in `now`.
bool EqualTagPayload(std::span<const Tag> now, std::span<const Tag> last);

}  // namespace pd::tags
