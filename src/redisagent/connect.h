// The Redis agent's connection set-up: its `driver` turns a set of Redis credentials into a
// connection pool that has answered PING, walking the endpoint and credential variations until one
// works, and `connectToDB` starts the framework's orchestration with the Redis defaults.
//
// Every connection the pools open is dialled from inside the network namespace the agent joined for
// the monitored server (when it joined one), on the dialling thread only and for the dial only.
// TLS is used exactly when "sslEnabled" is "true"; the server's certificate is then verified
// against the platform's trusted roots (SSL_CERT_FILE and SSL_CERT_DIR replace their locations)
// and the host name of the address, unless the option skip-certs says to skip the check.
//
// Thread-safe: the driver keeps no state; the pools are shared by the samplers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/chan.h"
#include "base/error.h"
#include "framework/dbagent.h"
#include "host/netns.h"
#include "net/apiclient.h"
#include "resp/pool.h"

namespace pd::redisagent {

using metricagent::Credentials;

struct DriverOptions {
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(30);
  // How long a pool keeps an idle connection.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(240);
  // The largest reply taken from the server: INFO and CONFIG GET * are some 10 KB and a few
  // hundred values, so a wrong or hostile peer is cut off long before it can bloat a sample.
  redis::ReplyLimits reply_limits{.max_bytes = 1024 * 1024, .max_elements = 64 * 1024};
  // Option skip-certs: accept any server certificate.
  bool skip_verify = false;
  // Enters the network namespace of the monitored server on the calling thread until the guard
  // ends, or the reason it cannot; empty: the process-wide one (ps::SetDefaultNetNamespace).
  std::function<Result<ps::NetNamespaceGuard>()> enter_namespace;
};

// A pool for one variation ("host", "port", "pass", "sslEnabled") that has answered PING, or the
// error of that PING (the dial's error when the connection could not be made).
Result<std::shared_ptr<redis::Pool>> getDB(const Credentials& creds, const DriverOptions& opts);

class driver : public metricagent::Connector {
 public:
  explicit driver(DriverOptions opts = {}) : opts_(std::move(opts)) {}

  std::string HostType() override { return "redis"; }
  // Redis needs no monitoring user: the credentials come back unchanged.
  Result<Credentials> SetupUser(const Credentials& creds, const std::string& binding) override;
  // The pool (a std::shared_ptr<redis::Pool>) of the first variation that works; otherwise the
  // error of the first variation ("EOF" when there was none).
  Result<metricagent::Connected> TryConnecting(Credentials creds,
                                               const std::string& binding) override;

 private:
  const DriverOptions opts_;
};

// Connects with the defaults {"host": "localhost", "port": "6379"} through ConnectToDB: the pool,
// or null when `cancel` closed first.
std::shared_ptr<redis::Pool> connectToDB(const Signal& cancel, apiclient::Client& api,
                                         const metricagent::ConnectOptions& opts,
                                         DriverOptions driver_opts = {});

}  // namespace pd::redisagent
