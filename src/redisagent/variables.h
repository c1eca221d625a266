// The CONFIG sampler: once per tick it reads the server's whole configuration (CONFIG GET *),
// keeps the last known value of every variable, raises a "Database Configuration Change" event for
// every value that changed, and hands a copy of the whole set to the variables uploader whenever it
// is new or changed. Refused connections and names that do not resolve also become events.
//
// Secrets never leave the sampler: the values of password and key-passphrase variables are shown
// as "****" when set and "***" when empty in log lines, events and the sets sent out. A change of
// such a value is still seen (the sampler keeps a digest of it) and reported as a change.
//
// getVariables runs in its own task until its tick queue is closed or the server turns CONFIG
// down as an unknown command.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/error.h"
#include "net/event.h"
#include "redisagent/sampleloop.h"
#include "resp/conn.h"
#include "resp/pool.h"
#include "sched/checkin.h"
#include "telemetry/ts.h"

namespace pd::redisagent {

// Variable name to value.
using Variables = std::map<std::string, std::string>;

struct VariablesOptions {
  uint64_t host = 0;        // the agent's host id, stamped on events
  int64_t vars_freq = 300;  // option vars-freq: 0 switches the sampler off, any other value on
};

// True for variables whose value is a password or a key passphrase: "masterauth", and every name
// that ends in "pass" or contains "password", "passphrase" or "secret" ("requirepass",
// "tls-key-file-pass", "tls-client-key-file-pass").
bool IsSecretVariable(std::string_view name);

// The value as it may be shown: itself, or for a secret "****" when set and "***" when empty.
std::string ShownValue(std::string_view name, std::string_view value);

// The sampler's known variables and the work of one cycle. One task uses it.
class VariablesSampler {
 public:
  VariablesSampler(Chan<Variables>& vars, Chan<apiclient::Event>& events, checkin::State& state,
                   VariablesOptions opts);

  // One cycle at `tick` over `conn`. False when the server does not know CONFIG: the sampler
  // stops for good.
  bool Cycle(redis::Conn& conn, Tick tick);

 private:
  bool HandleError(const Error& err, ts::Ts ts);
  // Takes in the variables of a reply; true when any value is new or changed. `delivered` becomes
  // false when a change event found the events queue full.
  bool Merge(const Variables& current, ts::Ts ts, bool& delivered);
  // The known variables with secrets masked: what goes out.
  Variables Shown() const;
  apiclient::Event NewEvent(ts::Ts ts) const;

  Chan<Variables>& vars_;
  Chan<apiclient::Event>& events_;
  checkin::State& state_;
  const VariablesOptions opts_;
  // The last value of every variable seen; for secrets a digest in place of the value ("" when
  // empty), so that no clear-text secret is kept.
  Variables known_;
};

// The CONFIG sampler task's loop: a cycle per tick until `ticks` is closed or CONFIG turns out to
// be unsupported, each with a fresh connection from `pool`. Returns at once (after one line) when
// vars-freq is 0.
void getVariables(Chan<Variables>& varsToSend, Chan<apiclient::Event>& eventsToSend,
                  Chan<Tick>& ticks, redis::Pool& pool, checkin::State& state,
                  const VariablesOptions& opts);

}  // namespace pd::redisagent
