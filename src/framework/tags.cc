/*
 * Keeps a host's tags at the API in step with the lists that named sources send. AddSource
 * registers a name in the shared State and starts a task that cleans each list arriving on that
 * source's queue and stores it under the name. A separate syncer task wakes on each subscription
 * tick, merges all stored lists, and calls ModifyTags only when the result differs from lastSent.
 * The syncer object and every task share State through a shared_ptr; mu guards the two maps, and
 * only the syncer task uses lastSent.
 */
#include "framework/tags.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "base/text.h"
#include "log/log.h"
#include "sched/robustly.h"

namespace pd::tags {

namespace {

// Tests one byte against an ASCII set. Every byte of a multi-byte UTF-8 character fails this test,
// so such a character always reaches the decoding path in CleanTagText.
bool AllowedTagChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
         c == ',' || c == ':' || c == '_' || c == '#' || c == '-';
}

// What the syncer task, the source tasks and AddSource share. Lives as long as any of them.
struct State {
  State(uint64_t host, std::shared_ptr<polytick::Subscriber> s, apiclient::Client& c, std::string m)
      : hostID(host), subs(std::move(s)), apiClient(c), tagsSyncMode(std::move(m)) {}

  std::mutex mu;
  // Registered sources: true while the source's queue is open, false once it closed with tags.
  std::map<std::string, bool> sources;  // guarded by mu
  // The latest cleaned list of each source that delivered one.
  std::map<std::string, TagsPayload> tags;  // guarded by mu
  const uint64_t hostID;
  const std::shared_ptr<polytick::Subscriber> subs;
  apiclient::Client& apiClient;
  const std::string tagsSyncMode;
  // Only the syncer task touches it.
  std::vector<Tag> lastSent;

  // The combined list to send this tick, or none when there is nothing to send yet.
  std::optional<std::vector<Tag>> Combined() {
    // The merged list is built outside the lock. Only the per-source lists are read while mu is
    // held.
    std::vector<Tag> all;
    {
      std::lock_guard lock(mu);
      // Nothing is sent until at least one source has delivered a list.
      if (tags.empty()) return std::nullopt;
      // A mirror send removes every other tag, so it waits for a stored list from each registered
      // source. A closed source stays in both maps or is erased from both, so the sizes match
      // exactly when every live source has delivered.
      if (tagsSyncMode == "mirror" && tags.size() != sources.size()) return std::nullopt;
      for (const auto& [name, payload] : tags)
        all.insert(all.end(), payload.Additions.begin(), payload.Additions.end());
    }
    // Cleaning again merges equal keys across sources. If one source gives env=prod and another
    // env=test, only env=test is kept, because "test" sorts after "prod" byte by byte.
    return CleanupTagNameValue(all);
  }

  void Tick() {
    std::optional<std::vector<Tag>> result = Combined();
    // Both sides come from CleanupTagNameValue, so both are sorted by key and hold one tag per
    // key. The comparison also ignores order.
    if (!result || EqualTagPayload(*result, lastSent)) return;
    std::vector<std::string> removals;
    // In merge mode the removals list is sent empty.
    if (tagsSyncMode == "mirror") removals.emplace_back("*");
    apiclient::Reply reply = apiClient.Hosts.ModifyTags(hostID, *result, std::move(removals));
    if (!reply.error.ok()) {
      log::Warnln("can't update tags:", reply.error.error());
    } else if (!reply.response || reply.response->status_code != 200) {
      // Status 0 in this line means the reply carried no response at all.
      log::Warnln("can't update tags: HTTP", reply.response ? reply.response->status_code : 0);
    } else {
      log::Println("updated tags to", FormatTags(*result));
    }
    // Also after a failure: the same set is tried again only once it has changed.
    lastSent = std::move(*result);
  }

  // Runs one Tick per received tick. recv returns false once the ticker closes the queue, which
  // ends the loop; the task unsubscribes only after that.
  void Run() {
    while (subs->C().recv()) Tick();
    subs->Unsubscribe();
  }

  void RunSource(const std::string& name, const std::shared_ptr<Chan<TagsPayload>>& ch) {
    // Loops until the source closes its queue. Only Additions is kept, and the payload's other
    // field is stored empty.
    while (std::optional<TagsPayload> payload = ch->recv()) {
      // Cleaning happens before the lock is taken, so mu is held only for the map store.
      TagsPayload cleaned{CleanupTagNameValue(payload->Additions), {}};
      std::lock_guard lock(mu);
      tags[name] = std::move(cleaned);
    }
    std::lock_guard lock(mu);
    auto it = tags.find(name);
    // A closed source with no list, or an empty one, adds nothing, so it is forgotten entirely.
    // This also stops mirror mode from waiting for it. Otherwise the false flag marks a closed
    // source whose last list still counts.
    if (it == tags.end() || it->second.Additions.empty()) {
      sources.erase(name);
      tags.erase(name);
    } else {
      sources[name] = false;
    }
  }
};

class tagSyncer : public Syncer {
 public:
  explicit tagSyncer(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // A name can be registered again only after its earlier source closed without tags, since only
  // then is it erased from sources.
  std::shared_ptr<Chan<TagsPayload>> AddSource(const std::string& name) override {
    {
      std::lock_guard lock(state_->mu);
      auto it = state_->sources.find(name);
      if (it != state_->sources.end())
        log::Fatalln("tag source", name, "already registered:", it->second);
      state_->sources[name] = true;
    }
    // Capacity 1 holds one pending list for the source task to pick up.
    auto ch = std::make_shared<Chan<TagsPayload>>(1);
    // The task captures its own shared_ptr to State, so State outlives this syncer object for as
    // long as the task runs.
    robustly::GoRobust("tagSource", [state = state_, name, ch] { state->RunSource(name, ch); });
    return ch;
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace

std::shared_ptr<Syncer> NewSyncer(uint64_t host_id, std::shared_ptr<polytick::Subscriber> subs,
                                  apiclient::Client& client, std::string mode, SyncerOptions opts) {
  // The period is set before the syncer task starts, so the first tick already uses it.
  subs->SetPeriod(opts.period_ticks, 0);
  auto state = std::make_shared<State>(host_id, std::move(subs), client, std::move(mode));
  robustly::GoRobust("tagSyncer", [state] { state->Run(); });
  return std::make_shared<tagSyncer>(std::move(state));
}

// Each tag prints as "{key value}". For tags (env, prod) and (team, db) the result is "[{env prod}
// {team db}]". A space goes before every tag after the first, which is detected by out holding
// more than the opening bracket.
std::string FormatTags(std::span<const Tag> tags) {
  std::string out = "[";
  for (const Tag& t : tags) {
    if (out.size() > 1) out += ' ';
    out += fmt::format("{{{} {}}}", t.Key, t.Value);
  }
  return out + "]";
}

// Allowed bytes are copied as they are. Any other character becomes a single "_", so "café"
// becomes "caf_" even though the last character takes two bytes.
std::string CleanTagText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    if (AllowedTagChar(text[0])) {
      out += text[0];
      text.remove_prefix(1);
      continue;
    }
    // A multi-byte character is one character: one "_" for all its bytes.
    char32_t rune;
    const std::size_t width = text::DecodeUtf8(text, &rune);
    // A decoded width of 0 still advances one byte, so the loop always makes progress on
    // undecodable input.
    text.remove_prefix(width == 0 ? 1 : width);
    out += '_';
  }
  return out;
}

// Keys that become equal after cleaning collide: "a b" and "a_b" both become "a_b". Example:
// (env,prod), (env,test), ("",x) gives [(env,test)]. The empty key is dropped, and the greater
// value wins.
std::vector<Tag> CleanupTagNameValue(std::span<const Tag> tags) {
  std::map<std::string, std::string> best;
  for (const Tag& t : tags) {
    std::string key = CleanTagText(t.Key);
    if (key.empty()) continue;
    std::string value = CleanTagText(t.Value);
    // The first value for a key is inserted. A later one replaces it only when it compares greater
    // byte by byte.
    auto [it, inserted] = best.try_emplace(std::move(key), value);
    if (!inserted && it->second < value) it->second = std::move(value);
  }
  std::vector<Tag> out;
  out.reserve(best.size());
  for (auto& [key, value] : best) out.push_back({key, std::move(value)});
  return out;
}

// Matches by searching `now` once for each tag of `last`, so the cost grows with the product of
// the two lengths. The order of either list does not matter.
bool EqualTagPayload(std::span<const Tag> now, std::span<const Tag> last) {
  if (now.size() != last.size()) return false;
  for (const Tag& t : last)
    if (std::find(now.begin(), now.end(), t) == now.end()) return false;
  return true;
}

}  // namespace pd::tags
