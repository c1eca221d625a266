/*
 * Turns one credentials map and a binding text into a ranked list of alternative credentials for
 * the connector to try. EndpointVariations builds host and port alternatives from hostVariations
 * and parseBindings, and credentialVariations multiplies each of these by the extra users and
 * passwords. PrioritizedEndpointVariations scores every result with endpointScoreAPI plus
 * kBindingWeight times endpointScoreBinding, then stable-sorts by score. PruneEndpoints blanks
 * later entries after a failed attempt, and the remaining functions mask the password in log
 * output. No function keeps state between calls.
 */
#include "framework/variations.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <set>

#include "base/text.h"
#include "log/log.h"
#include "net/xnet.h"

namespace pd::metricagent {

namespace {

// These spellings count as this machine or a wildcard. hostVariations expands them into the
// loopback list, and endpointScoreAPI gives much smaller host points when the base host is one of
// them.
const std::set<std::string> kLocalAddresses = {"localhost", "127.0.0.1", "0.0.0.0", "%",  "'%'",
                                               "[::]",      "::1",       "[::1]",   "::", "0"};
const std::set<std::string> kLoopbackNames = {"localhost", "127.0.0.1", "::1"};
// Best first: the endpoint scores give 16, 8 and 4 to these positions.
const std::array<std::string, 3> kLoopbackList = {"127.0.0.1", "::1", "localhost"};

// This weight is larger than the highest possible endpointScoreAPI result (1 + 256 + 48 = 305).
// One binding point therefore outranks any difference in API score.
constexpr uint32_t kBindingWeight = 65536;

bool IsSet(const Credentials& creds, const std::string& key) { return !Get(creds, key).empty(); }

// A port as a signed decimal: its value (0 when it does not parse) and whether it is 1..65535.
std::pair<int64_t, bool> ParsePort(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // At most 18 digits keeps v below 10^18, inside int64_t, so the loop cannot overflow. "+8080"
  // gives (8080, true), "0" gives (0, false), and "70000" gives (70000, false).
  if (digits.empty() || digits.size() > 18) return {0, false};
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return {0, false};
    v = v * 10 + (c - '0');
  }
  if (negative) v = -v;
  return {v, v >= 1 && v <= 65535};
}

// Different masks show in logs whether a password was present, without showing its text or length.
std::string MaskedPass(const Credentials& creds) { return IsSet(creds, "pass") ? "****" : "***"; }

}  // namespace

std::string Get(const Credentials& creds, const std::string& key) {
  auto it = creds.find(key);
  return it == creds.end() ? "" : it->second;
}

std::vector<hostport> parseBindings(std::string_view binding) {
  // The greedy (.*) takes everything up to the last colon followed by digits, so "[::1]:6380"
  // keeps "[::1]" as the host. The match is partial and pieces are not trimmed: "a:80x" still
  // gives ("a", "80").
  static const RE2 kBindingPattern("(.*):(\\d+)");
  std::vector<hostport> out;
  for (auto piece : text::Split(binding, ",")) {
    hostport hp;
    if (RE2::PartialMatch(piece, kBindingPattern, &hp.host, &hp.port)) out.push_back(hp);
  }
  return out;
}

std::vector<std::string> hostVariations(const std::string& host) {
  if (host.empty()) return {};
  if (!kLocalAddresses.contains(host)) return {host};
  if (!kLoopbackNames.contains(host)) return {kLoopbackList.begin(), kLoopbackList.end()};
  std::vector<std::string> out = {host};
  for (const auto& name : kLoopbackList) {
    if (name != host) out.push_back(name);
  }
  return out;
}

Credentials Variation(const Credentials& base, const Credentials& changes) {
  Credentials out = base;
  for (const auto& [key, value] : changes) out[key] = value;
  return out;
}

std::vector<Credentials> EndpointVariations(const Credentials& creds, std::string_view binding) {
  const std::string host = Get(creds, "host");
  const std::string port = Get(creds, "port");
  // Seeding with "" means an empty host is never added as an alternative.
  std::set<std::string> used = {""};
  std::vector<Credentials> out;
  if (!host.empty() && !port.empty()) {
    out.push_back(creds);
    used.insert(host);
  }
  // The set of used hosts is shared by all bindings, so a host is varied only once.
  auto add_hosts = [&](const std::string& of, const std::string& binding_port) {
    for (const auto& h : hostVariations(of)) {
      // A host that has already been used, by the base or an earlier binding, is skipped.
      if (!used.insert(h).second) continue;
      // A host-only change needs a base port to pair with.
      if (!port.empty()) out.push_back(Variation(creds, {{"host", h}}));
      if (!binding_port.empty() && binding_port != port) {
        out.push_back(Variation(creds, {{"host", h}, {"port", binding_port}}));
      }
    }
  };
  for (const auto& [bind_host, bind_port] : parseBindings(binding)) {
    // A "4567" entry is skipped only when the binding has more than one piece. A single-piece
    // binding keeps it.
    if (bind_port == "4567" && binding.find(',') != std::string_view::npos) continue;
    add_hosts(host, bind_port);
    // A port-only change keeps the base host, so it needs one.
    if (!bind_port.empty() && bind_port != port && !host.empty()) {
      out.push_back(Variation(creds, {{"port", bind_port}}));
    }
    if (bind_host != host) add_hosts(bind_host, bind_port);
  }
  return out;
}

// The endpoint's own login comes first, then each extra. Extras are de-duplicated only against
// that login. Example: app/x with users {app, root} and passwords {y} gives app/x, app/y, root/x,
// root/y. With no login and no extras the result is empty.
std::vector<Credentials> credentialVariations(const Credentials& endpoint,
                                              const std::vector<std::string>& users,
                                              const std::vector<std::string>& passwords) {
  const std::string user = Get(endpoint, "user");
  const std::string pass = Get(endpoint, "pass");
  const bool has_login = !user.empty() || !pass.empty();
  std::vector<std::string> all_users, all_passwords;
  if (has_login) {
    all_users.push_back(user);
    all_passwords.push_back(pass);
  }
  for (const auto& u : users) {
    if (!(has_login && u == user)) all_users.push_back(u);
  }
  for (const auto& p : passwords) {
    if (!(has_login && p == pass)) all_passwords.push_back(p);
  }
  std::vector<Credentials> out;
  for (const auto& u : all_users) {
    for (const auto& p : all_passwords)
      out.push_back(Variation(endpoint, {{"user", u}, {"pass", p}}));
  }
  return out;
}

uint32_t endpointScoreAPI(const Credentials& base, const Credentials& variation) {
  const std::string base_host = Get(base, "host");
  const std::string host = Get(variation, "host");
  const bool local = kLocalAddresses.contains(base_host);
  uint32_t score = 0;
  // Example with a non-local base: the same port, host and login give 1 + 256 + 48 = 305.
  if (Get(variation, "port") == Get(base, "port")) score += 1;
  if (host == base_host) {
    score += local ? 8 : 256;
  } else if (host.find(':') == std::string::npos && host.find('.') != std::string::npos) {
    score += local ? 2 : 64;
  } else if (host.find(':') == std::string::npos) {
    score += local ? 2 + 4 : 64 + 128;
  }
  if (Get(variation, "user") == Get(base, "user")) {
    // The same user gets 48 when the password is also the same and 32 otherwise. A different user
    // gets 16 only with an empty password.
    score += Get(variation, "pass") == Get(base, "pass") ? 48 : 32;
  } else if (Get(variation, "pass").empty()) {
    score += 16;
  }
  return score;
}

BindingMatch hostPortMatchesBinding(std::string_view binding, const std::string& host,
                                    const std::string& port) {
  const auto [port_value, port_valid] = ParsePort(port);
  const std::string want_host = kLoopbackNames.contains(host) ? "127.0.0.1" : host;
  BindingMatch m;
  for (auto raw : text::Split(binding, ",")) {
    std::string_view piece = text::TrimSpace(raw);
    if (piece.empty()) continue;
    auto [addr, piece_port] = xnet::GetIPandPortStr(piece);
    if (kLocalAddresses.contains(addr)) addr = "127.0.0.1";
    const bool host_match = want_host == addr;
    // The cast wraps values outside 0..65535. The port_valid masks after the loop cancel any match
    // an invalid port makes this way.
    const bool port_match = static_cast<uint16_t>(port_value) == piece_port;
    m.host = m.host || host_match;
    m.port = m.port || port_match;
    // `both` reflects only the last piece examined. The loop stops at the first piece that matches
    // both host and port.
    m.both = host_match && port_match;
    if (m.both) break;
  }
  m.port = m.port && port_valid;
  m.both = m.both && port_valid;
  return m;
}

uint32_t endpointScoreBinding(std::string_view binding, const Credentials& variation) {
  const std::string host = Get(variation, "host");
  const BindingMatch m = hostPortMatchesBinding(binding, host, Get(variation, "port"));
  if (!m.host) return m.port ? 1 : 0;
  uint32_t score = m.port ? 1 : 0;
  auto at = std::find(kLoopbackList.begin(), kLoopbackList.end(), host);
  score += at == kLoopbackList.end() ? 2 : uint32_t{16} >> (at - kLoopbackList.begin());
  if (m.both) score += 32;
  return score;
}

CredentialsList PrioritizedEndpointVariations(const Credentials& creds, std::string_view binding,
                                              const std::vector<std::string>& users,
                                              const std::vector<std::string>& passwords) {
  const bool any_set =
      IsSet(creds, "host") || IsSet(creds, "port") || IsSet(creds, "user") || IsSet(creds, "pass");
  const std::string source = Get(creds, "source");
  // For other sources, binding points are added only for "environment" credentials with a
  // non-empty binding.
  const bool weigh_binding = source == "environment" && !binding.empty();
  std::vector<endpoint> endpoints;
  for (const auto& v : EndpointVariations(creds, binding)) {
    // File credentials are kept as they are, with no user or password expansion, and always get
    // binding points.
    if (source == "file") {
      endpoints.push_back(
          {v, endpointScoreAPI(creds, v) + kBindingWeight * endpointScoreBinding(binding, v)});
      continue;
    }
    for (auto& w : credentialVariations(v, users, passwords)) {
      uint32_t score = endpointScoreAPI(creds, w);
      if (weigh_binding) score += kBindingWeight * endpointScoreBinding(binding, w);
      endpoints.push_back({std::move(w), score});
    }
  }
  // When none of host, port, user or password is set, the build order is kept. The stable sort
  // keeps the build order among equal scores.
  if (any_set) {
    std::stable_sort(endpoints.begin(), endpoints.end(),
                     [](const endpoint& a, const endpoint& b) { return a.score > b.score; });
  }
  CredentialsList out;
  for (auto& e : endpoints) out.emplace_back(std::move(e.creds));
  return out;
}

void PruneEndpoints(CredentialsList& list, size_t index, const Error& err) {
  // An index past the end, or an entry that is already blanked, leaves the list unchanged.
  if (index >= list.size() || !list[index]) return;
  const std::string host = Get(*list[index], "host");
  const std::string port = Get(*list[index], "port");
  bool same_port_only;
  // A name that does not resolve fails on every port, so all later entries with this host are
  // blanked. A refused connection blanks only entries with the same host and port.
  if (err.Is(ErrorKind::kNameResolution)) {
    log::Debugf("DNS error trying to connect to {}", host);
    same_port_only = false;
  } else if (err.Is(ErrorKind::kConnectionRefused)) {
    log::Debugf("Connection refused trying to connect to {}:{}", host, port);
    same_port_only = true;
  } else {
    return;
  }
  for (size_t i = index + 1; i < list.size(); ++i) {
    if (!list[i] || Get(*list[i], "host") != host) continue;
    if (same_port_only && Get(*list[i], "port") != port) continue;
    list[i].reset();
  }
}

Credentials MaskPass(const Credentials& creds) {
  Credentials out = creds;
  out["pass"] = MaskedPass(creds);
  return out;
}

// Example: user app with a password, host h, port 5432, db d gives "app:****@h:5432/d".
std::string LoggingDSN(const Credentials& creds) {
  return fmt::format("{}:{}@{}:{}/{}", Get(creds, "user"), MaskedPass(creds), Get(creds, "host"),
                     Get(creds, "port"), Get(creds, "db"));
}

void LogConnSuccess(const Credentials& creds, int n, const std::string& expected_db,
                    const std::string& extra) {
  std::string suffix = extra;
  // An empty expected_db prints as "<empty>" in the note.
  if (Get(creds, "db") != expected_db) {
    suffix = " (original db was " + (expected_db.empty() ? "<empty>" : expected_db) + ")" + extra;
  }
  if (n != 0) {
    log::Printf("(variation {}) authenticated with creds {}{}", n, LoggingDSN(creds), suffix);
  } else {
    log::Printf("authenticated with creds {}{}", LoggingDSN(creds), suffix);
  }
}

void LogConnFailure(const std::string& prefix, const std::string& suffix, const Credentials& creds,
                    const Error& err) {
  log::Warnf("{}{} with {}: {}{}", prefix, LoggingDSN(creds), KindName(err.kind()), err.message(),
             suffix);
}

}  // namespace pd::metricagent
