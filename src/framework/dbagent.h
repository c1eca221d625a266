// Database connection orchestration: finds working credentials for the monitored server and keeps
// trying until a connection works or the caller cancels. Credentials come from the connector's
// defaults, a local JSON credentials file and the API (which stores them per host and host type);
// the database-specific Connector does the connecting by walking the variations of variations.h.
// Progress is reported as the check-in task "connectToDB", as the state of the feature
// "DB Connection" and as asserts sent to the API.
//
// Passwords never leave this module in clear: the sources list carries key names only, log lines
// use MaskPass and LoggingDSN, and file errors never quote the file's content.
//
// ConnectToDB runs on the caller's task; the cancellation signal is the only way to stop it from
// outside, and it is watched while waiting before a fetch of credentials (and before a new attempt
// when nothing is fetched). Thread-safe apart from that: the call counter is atomic.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "framework/variations.h"
#include "log/errlogger.h"
#include "net/apiclient.h"
#include "sched/checkin.h"
#include "sched/features.h"

namespace pd::metricagent {

// What a connector made of working credentials: for the Redis agent a shared_ptr<redis::Pool>.
using Connection = std::any;

struct Connected {
  Connection conn;
  Credentials creds;  // the variation that worked
};

// The database-specific part of connecting.
class Connector {
 public:
  virtual ~Connector() = default;
  // The kind of server, the credential type in the API ("redis").
  virtual std::string HostType() = 0;
  // The credentials to use in place of administrator credentials ("root" "true").
  virtual Result<Credentials> SetupUser(const Credentials& creds, const std::string& binding) = 0;
  // A connection and the variation of `creds` that gave it, or the error to report.
  virtual Result<Connected> TryConnecting(Credentials creds, const std::string& binding) = 0;
};

struct HostPort {
  std::string host;
  std::string port;
  auto operator<=>(const HostPort&) const = default;
};

// The credentials of a credentials file by server; "*" as host or port matches any.
class credsContainer {
 public:
  credsContainer() = default;
  explicit credsContainer(std::map<HostPort, Credentials> credentials)
      : credentials_(std::move(credentials)) {}

  // A copy of the entry that matches with the fewest wildcards (one for each "*" on either side);
  // none when no entry matches. Among equally specific entries the first in (host, port) order
  // wins.
  std::optional<Credentials> GetCredsForHostPort(const std::string& host,
                                                 const std::string& port) const;
  std::size_t Len() const { return credentials_.size(); }

 private:
  std::map<HostPort, Credentials> credentials_;
};

// Files larger than this are refused: a credentials file holds a few entries.
inline constexpr std::size_t kMaxCredentialsFileBytes = 1 << 20;

// Reads the credentials file at `path`: either one flat object of texts (kept under ("*", "*")
// when not empty) or an object of "host:port" members, each a flat object of texts. An empty path,
// an empty file or one holding only white space gives an empty container. Errors name what is
// wrong and where, never a value: "invalid json (does not start with '{')", "invalid host:port
// "h" (expected ':')", syntax errors with their offset, values of the wrong kind, nesting, size.
Result<credsContainer> newCredsContainer(const std::string& path);

// Splits one binding piece "host:port" at its last ":". Errors: "unexpected ','", "expected ':'"
// (no ":" after the first character, or nothing after it), "extra spaces" (a part empty once
// trimmed). The parts come back trimmed.
Result<HostPort> GetHostPortFromBinding(std::string_view text);

// The keys in byte order, those with an empty value marked "*": {"host": "h", "pass": ""} gives
// "(host,pass*)". Never a value.
std::string KeySummary(const Credentials& creds);

struct ConnectOptions {
  std::string credentials_file;  // option credentials-file, placeholders substituted
  std::string binding;           // option binding, as rewritten at start-up
  bool fetch_config = false;     // option fetch-config: credentials from the API
  uint64_t host_id = 0;
  // The feature "DB Connection"; null: the one registered in the process-wide table (a Panic when
  // there is none).
  std::shared_ptr<features::Feature> db_connection;
  // The check-in registry; null: the process-wide one.
  std::shared_ptr<checkin::Registry> checkins;
  // The waits before the second, third, ... fetch of credentials; the last entry repeats.
  std::vector<std::chrono::nanoseconds> backoff = {
      std::chrono::seconds(5), std::chrono::seconds(10), std::chrono::seconds(30),
      std::chrono::seconds(61)};
  // How often the same failure to fetch credentials is logged again.
  std::chrono::nanoseconds error_interval = std::chrono::minutes(10);
  // Seconds since the agent started; a failure with nothing but the defaults is told to the API
  // only after kQuietStartSeconds.
  std::function<uint32_t()> uptime;  // empty: uptime::Uptime
  // The wall clock of the asserts' CheckTs and the error limiter's clock; empty: the real ones.
  std::function<std::chrono::system_clock::time_point()> now;
  log::SteadyClock steady;
  // Counts the calls; null: the process-wide counter. The first call logs the credential sources
  // and makes one immediate check-in once connected.
  std::atomic<uint64_t>* calls = nullptr;
};

inline constexpr uint32_t kQuietStartSeconds = 300;

// Finds credentials and connects with `connector`, starting from `defaults`, until a connection
// works; none when `cancel` closed during a wait. With fetch_config off a failed connection ends
// the process with status 2. `api` sends the asserts, fetches and stores credentials; it must
// outlive the call.
std::optional<Connected> ConnectToDB(Connector& connector, const Credentials& defaults,
                                     const Signal& cancel, apiclient::Client& api,
                                     const ConnectOptions& opts);

}  // namespace pd::metricagent
