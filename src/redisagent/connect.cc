/*
 * Builds Redis connection pools for the framework's connection orchestration. PoolSettings turns
 * one credentials variation into pool settings whose Dial runs inside the monitored server's
 * namespace and whose TestOnBorrow PINGs each borrowed connection. getDB keeps a pool only if its
 * first PING answers. TryConnecting walks the prioritized variations through getDB, and
 * connectToDB unwraps the winning pool from the framework's result.
 */
#include "redisagent/connect.h"

#include <utility>
#include <vector>

#include "base/hostport.h"
#include "base/text.h"
#include "framework/variations.h"
#include "log/log.h"

namespace pd::redisagent {

namespace {

using namespace std::chrono_literals;

using metricagent::Get;

// Each pool keeps at most this many idle connections.
constexpr int kMaxIdle = 3;

// Opens one connection to `address` from inside the monitored server's network namespace; the
// thread is back in its own namespace when this returns, whatever the outcome.
Result<std::unique_ptr<redis::Conn>> DialInNamespace(const std::string& address,
                                                     const std::vector<redis::DialOption>& options,
                                                     const DriverOptions& opts) {
  // A namespace that cannot be entered fails the dial: from the agent's own namespace the address
  // may reach another server, which would receive the password.
  Result<ps::NetNamespaceGuard> guard =
      opts.enter_namespace ? opts.enter_namespace() : ps::SetDefaultNetNamespace();
  if (!guard) return guard.error();
  // The guard is called right after the dial, whether it succeeded or failed. Only the dial itself
  // runs inside the target namespace.
  auto conn = redis::Dial("tcp", address, options);
  (*guard)();
  return conn;
}

redis::Pool::Settings PoolSettings(const Credentials& creds, const DriverOptions& opts) {
  // An IPv6 host ("::1" among the loopback variations) needs its brackets to be dialled.
  const std::string address = JoinHostPort(Get(creds, "host"), Get(creds, "port"));
  // The password and the TLS choice come from the credentials; the timeouts, reply limits and
  // certificate checking come from the driver options.
  std::vector<redis::DialOption> options = {
      redis::DialConnectTimeout(opts.connect_timeout),
      redis::DialReadTimeout(opts.read_timeout),
      redis::DialWriteTimeout(opts.write_timeout),
      redis::DialReplyLimits(opts.reply_limits),
      redis::DialPassword(Get(creds, "pass")),
      redis::DialUseTLS(Get(creds, "sslEnabled") == "true"),
      redis::DialTLSSkipVerify(opts.skip_verify),
  };
  redis::Pool::Settings settings;
  settings.MaxIdle = kMaxIdle;
  settings.IdleTimeout = opts.idle_timeout;
  // Everything is captured by value, so the pool can still dial after the credentials and this
  // function are gone.
  settings.Dial = [address, options = std::move(options), opts] {
    return DialInNamespace(address, options, opts);
  };
  // Every borrowed connection is PINGed first, and an error reply becomes the check's error. The
  // last-use time is not consulted.
  settings.TestOnBorrow = [](redis::Conn& conn, redis::Pool::Clock::time_point) -> Status {
    redis::Response r = conn.Do("PING");
    if (r.err) return *r.err;
    return {};
  };
  return settings;
}

}  // namespace

Result<std::shared_ptr<redis::Pool>> getDB(const Credentials& creds, const DriverOptions& opts) {
  log::Debugf("trying credentials: {}", text::FormatStringMap(metricagent::MaskPass(creds)));
  auto pool = std::make_shared<redis::Pool>(PoolSettings(creds, opts));
  // conn is not checked here because, under getDB's contract, a dial failure shows up as the error
  // of this PING.
  std::unique_ptr<redis::Conn> conn = pool->Get();
  redis::Response pong = conn->Do("PING");
  (void)conn->Close();
  if (pong.err) {
    pool->Close();
    return *pong.err;
  }
  return pool;
}

Result<Credentials> driver::SetupUser(const Credentials& creds, const std::string&) {
  return creds;
}

Result<metricagent::Connected> driver::TryConnecting(Credentials creds,
                                                     const std::string& binding) {
  creds["user"] = "";
  creds["db"] = "";
  metricagent::CredentialsList list =
      metricagent::PrioritizedEndpointVariations(creds, binding, {""}, {""});
  // This stays EOF when the list is empty or its first entry is null, since only variation 0's
  // error replaces it.
  Error reported("EOF", ErrorKind::kEOF);
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i]) continue;
    const Credentials variation = *list[i];
    auto pool = getDB(variation, opts_);
    // With three failing variations, the caller sees the first one's error, not the last one's.
    if (i == 0 && !pool) reported = pool.error();
    if (pool) {
      metricagent::LogConnSuccess(variation, static_cast<int>(i), "", "");
      return metricagent::Connected{std::move(*pool), variation};
    }
    metricagent::PruneEndpoints(list, i, pool.error());
    if (i == 0) {
      metricagent::LogConnFailure(
          "connection failed for ",
          fmt::format("; will try up to {} variations to find usable connection parameters",
                      static_cast<int>(list.size()) - 1),
          variation, pool.error());
    } else {
      metricagent::LogConnFailure(fmt::format("(variation {}) failed for ", i), "", variation,
                                  pool.error());
    }
  }
  return reported;
}

std::shared_ptr<redis::Pool> connectToDB(const Signal& cancel, apiclient::Client& api,
                                         const metricagent::ConnectOptions& opts,
                                         DriverOptions driver_opts) {
  driver d(std::move(driver_opts));
  const Credentials defaults = {{"host", "localhost"}, {"port", "6379"}};
  auto connected = metricagent::ConnectToDB(d, defaults, cancel, api, opts);
  if (!connected) return nullptr;
  // TryConnecting stored a std::shared_ptr<redis::Pool> in conn, and any_cast to exactly that type
  // recovers it.
  return std::any_cast<std::shared_ptr<redis::Pool>>(connected->conn);
}

}  // namespace pd::redisagent
