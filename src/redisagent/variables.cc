/*
 * Each Cycle sends CONFIG GET *, turns the flat reply into name/value pairs, and hands them to
 * Merge, which compares them with known_ and raises one change event per differing value. Secrets
 * are stored only as digests (Kept) and are masked (ShownValue) before anything is logged or sent.
 * Errors go through HandleError, whose false return for an unknown command is what ends the loop
 * run by getVariables; every other outcome returns true and is reported to the check-in state.
 */
#include "redisagent/variables.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "base/crypto.h"
#include "log/log.h"
#include "resp/reply.h"
#include "telemetry/uuid.h"

namespace pd::redisagent {

namespace {

// What the sampler keeps of a value: the value, or for a secret a digest of it ("" when empty).
std::string Kept(std::string_view name, std::string_view value) {
  // A set secret becomes "sha1:" plus its hex digest, so a changed password still compares
  // unequal. An empty secret stays "", which ShownValue later shows as "***".
  if (!IsSecretVariable(name) || value.empty()) return std::string(value);
  return "sha1:" + crypto::Sha1Hex(value);
}

// The pairs of a CONFIG GET reply; pairs with an empty name are skipped, a later pair replaces an
// earlier one of the same name.
Variables Pairs(const std::vector<std::string>& values) {
  Variables current;
  // The bound i + 1 < size never reads past a lone trailing element, although Cycle already
  // rejects odd counts.
  for (size_t i = 0; i + 1 < values.size(); i += 2) {
    if (values[i].empty()) continue;
    current[values[i]] = values[i + 1];
  }
  return current;
}

bool IsConnectionRefused(const Error& err) {
  // Matches either the error kind or the text of the message.
  return err.Is(ErrorKind::kConnectionRefused) || err.message().ends_with("connection refused");
}

bool IsNameResolutionFailure(const Error& err) {
  return err.Is(ErrorKind::kNameResolution) ||
         err.message().starts_with("DNS error trying to connect to");
}

}  // namespace

bool IsSecretVariable(std::string_view name) {
  return name == "masterauth" || name.ends_with("pass") ||
         name.find("password") != std::string_view::npos ||
         name.find("passphrase") != std::string_view::npos ||
         name.find("secret") != std::string_view::npos;
}

std::string ShownValue(std::string_view name, std::string_view value) {
  if (!IsSecretVariable(name)) return std::string(value);
  // Only emptiness decides the mask, so this works the same on a digest from Kept as on a clear
  // value.
  return value.empty() ? "***" : "****";
}

VariablesSampler::VariablesSampler(Chan<Variables>& vars, Chan<apiclient::Event>& events,
                                   checkin::State& state, VariablesOptions opts)
    : vars_(vars), events_(events), state_(state), opts_(opts) {}

bool VariablesSampler::Cycle(redis::Conn& conn, Tick tick) {
  const ts::Ts ts = ts::FromTime(tick);
  const redis::StringsResult reply = redis::Strings(conn.Do("CONFIG", "GET", "*"));
  if (!reply.ok()) return HandleError(*reply.err, ts);
  // A malformed reply marks the check-in as failed but returns true, so the next tick tries again.
  if (reply.values.empty() || reply.values.size() % 2 != 0) {
    state_.Error("");
    log::Printf("Unexpected 'CONFIG GET *' reply length: {}", reply.values.size());
    return true;
  }
  const Variables current = Pairs(reply.values);
  // Reached when every pair had an empty name.
  if (current.empty()) {
    state_.Error("");
    return true;
  }
  bool delivered = true;
  // The first successful cycle always sends, because Merge returns true when known_ was empty.
  // CondOk receives whether every change event was queued.
  if (Merge(current, ts, delivered)) vars_.send(Shown());
  state_.CondOk(delivered);
  return true;
}

bool VariablesSampler::HandleError(const Error& err, ts::Ts ts) {
  // Only this message stops the sampler for good.
  if (err.message().find("unknown command") != std::string::npos) {
    log::Printf("CONFIG GET unsupported. Exiting getVariables()");
    return false;
  }
  log::Printf("{}", err);
  // Any other error is only logged and marked on the check-in.
  if (IsConnectionRefused(err) || IsNameResolutionFailure(err)) {
    apiclient::Event event = NewEvent(ts);
    event.Type = "Database Connection Error";
    event.Level = "warn";
    event.Message = err.message();
    events_.send(std::move(event));
  }
  state_.Error("");
  return true;
}

bool VariablesSampler::Merge(const Variables& current, ts::Ts ts, bool& delivered) {
  // The first set is taken in silently: no change events, only the initial send.
  if (known_.empty()) {
    for (const auto& [name, value] : current) known_[name] = Kept(name, value);
    return true;
  }
  bool changed = false;
  for (const auto& [name, value] : current) {
    std::string kept = Kept(name, value);
    // A name seen for the first time counts as having the empty value; it is stored only once it
    // differs from that.
    const auto it = known_.find(name);
    // A new name counts as "", so "maxmemory" first seen as "0mb"→"100mb"… e.g. a new "maxmemory"
    // of "100mb" raises "maxmemory: '' -> '100mb'", while a new one of "" is neither stored nor
    // reported. Names missing from a later reply keep their last value.
    if (kept == (it == known_.end() ? std::string() : it->second)) continue;
    std::string& known = it == known_.end() ? known_[name] : it->second;
    // For a secret both sides are masks: that a change happened is all that may be shown.
    const std::string old_shown = ShownValue(name, known);
    const std::string new_shown = ShownValue(name, value);
    apiclient::Event event = NewEvent(ts);
    event.Type = "Database Configuration Change";
    event.Level = "info";
    event.Metric = name;
    event.Message = fmt::format("{}: '{}' -> '{}'", name, old_shown, new_shown);
    // With try_send a full queue never blocks the cycle. known_ is still updated, so a dropped
    // change is not reported again.
    if (!events_.try_send(std::move(event))) {
      log::Printf("unable to send event to events channel");
      delivered = false;
    }
    log::Printf("variable {} '{}' -> '{}'", name, old_shown, new_shown);
    known = std::move(kept);
    changed = true;
  }
  return changed;
}

Variables VariablesSampler::Shown() const {
  Variables shown;
  for (const auto& [name, kept] : known_) shown.emplace(name, ShownValue(name, kept));
  return shown;
}

apiclient::Event VariablesSampler::NewEvent(ts::Ts ts) const {
  apiclient::Event event;
  event.Start = ts;
  // Each event gets a fresh random UUID.
  event.UUID = uuid::Rand();
  event.Host = opts_.host;
  return event;
}

void getVariables(Chan<Variables>& varsToSend, Chan<apiclient::Event>& eventsToSend,
                  Chan<Tick>& ticks, redis::Pool& pool, checkin::State& state,
                  const VariablesOptions& opts) {
  if (opts.vars_freq == 0) {
    log::Printf("getVariables is disabled");
    return;
  }
  VariablesSampler sampler(varsToSend, eventsToSend, state, opts);
  // The lambda's bool is Cycle's, false only for an unsupported CONFIG.
  SampleEachTick(ticks, pool,
                 [&sampler](redis::Conn& conn, Tick tick) { return sampler.Cycle(conn, tick); });
}

}  // namespace pd::redisagent
