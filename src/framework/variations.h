// Endpoint and credential variations: the agent rarely knows exactly how to reach the monitored
// server, so one credentials map and the server's bindings (option "binding") become an ordered
// list of alternative credentials maps to try, best first: other spellings of a local host, the
// ports and hosts of the bindings, extra user names and passwords. Also: dropping alternatives an
// error has made pointless, masking passwords for logs, and the standard connection log lines.
//
// The database connector walks the list; the connection orchestration supplies the base
// credentials. Pure functions apart from the log lines; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pd::metricagent {

// How to reach and log in to the monitored server: "host", "port", "user", "pass", "db",
// "sslEnabled", "source", "source_db", "root". A missing key reads as the empty text; a key counts
// as set only when its value is not empty.
using Credentials = std::map<std::string, std::string>;
// A list to try in order; entries blanked by PruneEndpoints are absent and skipped.
using CredentialsList = std::vector<std::optional<Credentials>>;

// The value of `key`; the empty text when it is missing.
std::string Get(const Credentials& creds, const std::string& key);

// One entry of a binding text.
struct hostport {
  std::string host;
  std::string port;
  bool operator==(const hostport&) const = default;
};

// Every comma-separated piece matching "(.*):(\d+)" (greedy host): "10.0.0.5:6379,[::1]:6380"
// gives ("10.0.0.5", "6379") and ("[::1]", "6380"). Pieces without a match are dropped.
std::vector<hostport> parseBindings(std::string_view binding);

// Other spellings of a host: a loopback name and the other two loopback names, the loopback list
// for a wildcard such as "0.0.0.0" or "%", the host alone otherwise, nothing for "".
std::vector<std::string> hostVariations(const std::string& host);

// `base` with the entries of `changes` put over it.
Credentials Variation(const Credentials& base, const Credentials& changes);

// The base (when it has host and port) followed by host and port alternatives from the binding.
std::vector<Credentials> EndpointVariations(const Credentials& creds, std::string_view binding);

// Every combination of the user and password of `endpoint` and the extra ones (users outer).
std::vector<Credentials> credentialVariations(const Credentials& endpoint,
                                              const std::vector<std::string>& users,
                                              const std::vector<std::string>& passwords);

// How close `variation` stays to `base` (same port, same host, kind of host, same login).
uint32_t endpointScoreAPI(const Credentials& base, const Credentials& variation);

struct BindingMatch {
  bool host = false;  // the host matched a piece of the binding
  bool port = false;  // the port matched a piece (only for a valid port)
  bool both = false;  // host and port matched the same piece (only for a valid port)
};
BindingMatch hostPortMatchesBinding(std::string_view binding, const std::string& host,
                                    const std::string& port);

// How well `variation` matches the binding: loopback hosts first, a whole match best.
uint32_t endpointScoreBinding(std::string_view binding, const Credentials& variation);

struct endpoint {
  Credentials creds;
  uint32_t score = 0;
};

// The credentials maps to try, best first (a stable sort by score, highest first, when the base
// has any of host, port, user and password; otherwise in the order they were built). Credentials
// from a file ("source" "file") get no user and password variations.
CredentialsList PrioritizedEndpointVariations(const Credentials& creds, std::string_view binding,
                                              const std::vector<std::string>& users,
                                              const std::vector<std::string>& passwords);

// The attempt at `index` failed with `err`: a name that did not resolve blanks every later entry
// with the same host, a refused connection every later entry with the same host and port. Other
// errors, and entries at or before `index`, are left alone.
void PruneEndpoints(CredentialsList& list, size_t index, const Error& err);

// A copy with "pass" replaced by "****" when it was set and "***" when it was empty or missing.
Credentials MaskPass(const Credentials& creds);

// "user:****@host:port/db" with the password always masked as MaskPass does, so that no log line
// can carry a password.
std::string LoggingDSN(const Credentials& creds);

// INFO "(variation N) authenticated with creds DSN..." (without the variation part for n == 0),
// noting the original database when the credentials' "db" differs from `expected_db`.
void LogConnSuccess(const Credentials& creds, int n, const std::string& expected_db,
                    const std::string& extra);

// WARN "<prefix><DSN> with <error kind>: <error><suffix>".
void LogConnFailure(const std::string& prefix, const std::string& suffix, const Credentials& creds,
                    const Error& err);

}  // namespace pd::metricagent
