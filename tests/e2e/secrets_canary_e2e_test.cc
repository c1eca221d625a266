// Secrets never leave the agent: with a random canary for every secret it holds or meets (the Redis
// password from the credentials file, the API token, the user name and password of an HTTP proxy
// that checks them, Redis's masterauth, set at start and changed while the agent runs, and another
// password that Redis demands for a while), the agent runs at DEBUG level through start-up,
// sampling, a configuration change, refused logins, a lost Redis and a SIGTERM. Afterwards every
// byte it wrote is searched: standard error, its log file, every other file in its directories
// (fault files, lock), everything the API stand-in recorded (the token is allowed only as the
// Authorization header's value) and everything the aggregator stand-in decoded. The canaries are
// first shown to be in use, so that an empty search proves something.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"
#include "support/agent_run.h"
#include "support/proxies.h"

namespace pd::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

// 24 random hex digits, with `middle` between the two halves.
std::string Canary(const std::string& middle = "") {
  const std::string hex = crypto::HexEncode(crypto::RandomBytes(12).data(), 12);
  return hex.substr(0, 12) + middle + hex.substr(12);
}

std::string Base64(const std::string& in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      n = (n << 8) | (i + k < in.size() ? static_cast<uint8_t>(in[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      out += i + k <= in.size() ? kAlphabet[(n >> (18 - 6 * k)) & 63] : '=';
    }
  }
  return out;
}

// What a canary may look like once written: whole; either random half alone, which any escaping
// (JSON, Go's \u003c, percent-encoding) or cutting short leaves intact; in Base64.
std::map<std::string, std::string> Forms(const std::string& name, const std::string& canary) {
  return {{name, canary},
          {name + " (first half)", canary.substr(0, 12)},
          {name + " (second half)", canary.substr(canary.size() - 12)},
          {name + " (base64)", Base64(canary)}};
}

TEST(SecretsCanaryTest, NoSecretInAnythingTheAgentWrites) {
  // The password and token carry characters that JSON writers escape ("<", "&", ">"); the proxy's
  // credentials stay within what a URL's user information and the proxy's configuration take.
  const std::string password = Canary("<&>");
  const std::string password_changed = Canary("<&>");
  const std::string token = Canary("<&>");
  const std::string proxy_user = Canary();
  const std::string proxy_pass = Canary();
  const std::string masterauth = Canary();
  const std::string masterauth_changed = Canary();
  const std::string gateway_user = Canary();
  const std::string gateway_pass = Canary();

  Tinyproxy proxy(proxy_user, proxy_pass);
  AgentRun run({.redis = true,
                .udp_text = false,
                .args = {"--log-level", "6", "--proxy-uri",
                         "http://" + proxy_user + ":" + proxy_pass + "@" + proxy.addr(),
                         // Named at start-up only: no sample text goes to it in this run.
                         "--security-gateway",
                         "https://" + gateway_user + ":" + gateway_pass + "@127.0.0.1:9/sg"},
                .password = password,
                .token = token,
                .redis_args = {"--masterauth", masterauth},
                .log_file = true});
  const int port = run.redis->port();
  // The server holds the canaries: it takes the password and gives back its masterauth.
  ASSERT_EQ(RedisCli(port, {"PING"}, password), "PONG\n");
  ASSERT_EQ(RedisCli(port, {"CONFIG", "GET", "masterauth"}, password),
            "masterauth\n" + masterauth + "\n");

  // Start-up and sampling through the password; the first variables upload through the proxy.
  ASSERT_TRUE(run.StartSampling()) << run.Log();
  EXPECT_THAT(run.Log(),
              HasSubstr("Sample text will be sent to Security Gateway at https://xxxxx:xxxxx@"));
  const std::string variables = "/api/v2/hosts/4242/variables";
  std::optional<std::size_t> first = run.api.WaitForRequest(RequestTo("PUT", variables), 30s);
  ASSERT_TRUE(first) << run.Log();

  // A configuration change, secret and not: change events and a second upload.
  ASSERT_EQ(RedisCli(port, {"CONFIG", "SET", "masterauth", masterauth_changed}, password), "OK\n");
  ASSERT_EQ(RedisCli(port, {"CONFIG", "SET", "maxmemory", "100mb"}, password), "OK\n");
  std::optional<std::size_t> second =
      run.api.WaitForRequest(RequestTo("PUT", variables), 30s, *first + 1);
  ASSERT_TRUE(second) << run.Log();
  const json uploaded = run.api.Requests()[*second]["json"];
  EXPECT_EQ(uploaded["maxmemory"], "104857600");
  EXPECT_EQ(uploaded["masterauth"], "****");
  EXPECT_EQ(uploaded["requirepass"], "****");
  ASSERT_TRUE(run.api.WaitForRequest(
      [](const json& r) {
        return EventOfType("Database Configuration Change")(r) &&
               r["json"]["metric"] == "masterauth";
      },
      30s))
      << run.Log();

  // Redis asks for another password and drops the agent's connections: its logins fail until the
  // password is back.
  const std::size_t wrongpass = Occurrences(run.Log(), "WRONGPASS");
  ASSERT_EQ(RedisCli(port, {"CONFIG", "SET", "requirepass", password_changed}, password), "OK\n");
  RedisCli(port, {"CLIENT", "KILL", "TYPE", "normal"}, password_changed);
  EXPECT_TRUE(run.WaitForLog("WRONGPASS", wrongpass + 2, 30s)) << run.Log();
  ASSERT_EQ(RedisCli(port, {"CONFIG", "SET", "requirepass", password}, password_changed), "OK\n");

  // Redis away for a few ticks, then back: failed cycles, a connection error event, and the agent
  // logs in again.
  const std::size_t refused = Occurrences(run.Log(), "connection refused");
  run.redis->Stop();
  EXPECT_TRUE(run.WaitForLog("connection refused", refused + 4, 30s)) << run.Log();
  EXPECT_TRUE(run.api.WaitForRequest(EventOfType("Database Connection Error"), 30s)) << run.Log();
  const int64_t restarted = std::time(nullptr);
  run.redis->Start();
  EXPECT_TRUE(run.WaitForNewServerSince(restarted)) << run.Log();

  run.TerminateCleanly();

  // The run went where the secrets are used: DEBUG lines, the API reached through the proxy with
  // the token on every request.
  const std::string log = run.Log();
  EXPECT_THAT(log, HasSubstr("[DEBUG] pid["));
  EXPECT_THAT(log, HasSubstr("trying credentials: "));
  // The proxy refuses a tunnel without its credentials (as the transport's tests show), so the
  // tunnels it established carried them.
  EXPECT_THAT(proxy.log(), HasSubstr("Established connection to host"));
  const std::vector<json> requests = run.api.Requests();
  ASSERT_GT(requests.size(), 5u);

  std::map<std::string, std::string> forms;
  for (const auto& [name, canary] :
       std::map<std::string, std::string>{{"Redis password", password},
                                          {"changed Redis password", password_changed},
                                          {"API token", token},
                                          {"proxy user", proxy_user},
                                          {"proxy password", proxy_pass},
                                          {"masterauth", masterauth},
                                          {"changed masterauth", masterauth_changed},
                                          {"gateway user", gateway_user},
                                          {"gateway password", gateway_pass}}) {
    forms.merge(Forms(name, canary));
  }
  forms["proxy user:password (base64)"] = Base64(proxy_user + ":" + proxy_pass);

  std::map<std::string, std::string> written;  // source -> bytes
  // Every file under the run's directory but the credentials file, which the test wrote: standard
  // error, the log file, fault files, the lock, what the aggregator stand-in decoded and said.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(run.Dir())) {
    if (!entry.is_regular_file() || entry.path().filename() == "credentials.json") continue;
    written[std::filesystem::relative(entry.path(), run.Dir()).string()] = ReadFile(entry.path());
  }
  EXPECT_GT(written["faults/pd-redis-metrics_4242.log"].size(), 0u);
  EXPECT_GT(written["observations.txt"].size(), 0u);
  // Each API request whole (request line, headers, decoded body) but for its Authorization
  // header, which must be the token's and nothing else.
  std::string api;
  for (json r : requests) {
    json headers = json::array();
    int authorizations = 0;
    for (const json& h : r["headers"]) {
      if (text::EqualFold(h[0].get<std::string>(), "Authorization")) {
        EXPECT_EQ(h[1], "Bearer " + token) << r["path"];
        ++authorizations;
      } else {
        headers.push_back(h);
      }
    }
    EXPECT_EQ(authorizations, 1) << r["path"];
    r["headers"] = headers;
    api += r.dump() + "\n";
  }
  written["API requests"] = api;

  for (const auto& [source, bytes] : written) {
    std::cout << "searched " << source << ": " << bytes.size() << " bytes\n";
    for (const auto& [form, text] : forms) {
      const std::size_t at = bytes.find(text);
      EXPECT_EQ(at, std::string::npos)
          << form << " in " << source << ": ..." << bytes.substr(at < 200 ? 0 : at - 200, 400);
    }
  }
}

}  // namespace
}  // namespace pd::testing
