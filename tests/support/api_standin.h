// The local stand-in for the remote API (tools/api_standin.cc) as a child process of the test:
// HTTPS on a free loopback port with a certificate from TestCertificates for localhost, 127.0.0.1
// and 0.0.0.0 (which reaches loopback without being a loopback address) or plain HTTP, every
// request recorded as one JSON object, answers chosen by rules the test sets at any time.
//
//   ApiStandin api;
//   api.SetRules(R"([{"method":"POST","path":"/api/v2/events","status":500}])"_json);
//   ... point the client at api.base_uri() + "/api", trust api.ca_file() ...
//   ASSERT_TRUE(api.WaitForRequests(1));
//   EXPECT_EQ(api.Requests()[0]["json"]["type"], "...");
//
// A record holds "method", "path", "query", "headers" ([name, value] pairs as received),
// "wire_bytes" (body bytes before gunzip), "gzip", "body" (decoded text), "json" (the body parsed,
// or null), "conn" (the connection's number, from 1) and "error" when the body could not be
// decoded or read. The rules are described in tools/api_standin/rules.h.
//
// Not thread-safe as an object, but Requests and WaitForRequests may be called from any thread
// while no other member runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/support.h"

namespace pd::testing {

class ApiStandin {
 public:
  struct Options {
    bool tls = true;
  };
  ApiStandin();
  // Starts api-standin in a TempDir and waits until it listens; throws when it does not start.
  explicit ApiStandin(Options opts);
  ~ApiStandin();
  ApiStandin(const ApiStandin&) = delete;
  ApiStandin& operator=(const ApiStandin&) = delete;

  int port() const { return port_; }
  // "https://localhost:PORT" (the name the certificate carries), or "http://127.0.0.1:PORT".
  std::string base_uri() const;
  // PEM of the CA that signed the server certificate; empty without TLS.
  const std::string& ca_file() const { return ca_file_; }

  // Replaces the rules (a JSON array) atomically; requests sent after this returns see them.
  void SetRules(const nlohmann::json& rules);
  // The record file itself: one JSON object per line, keys in the documented order.
  const std::string& record_file() const { return record_; }
  // Every request recorded so far, in order of arrival.
  std::vector<nlohmann::json> Requests() const;
  // Waits until at least n requests were recorded; false after `timeout`.
  bool WaitForRequests(std::size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The index of the first request from index `from` on that `match` accepts; none after
  // `timeout`.
  std::optional<std::size_t> WaitForRequest(const std::function<bool(const nlohmann::json&)>& match,
                                            std::chrono::milliseconds timeout,
                                            std::size_t from = 0) const;
  // Stops the stand-in (SIGTERM) and fails the test when it did not exit cleanly.
  void Stop();

 private:
  TempDir dir_;
  bool tls_;
  std::string ca_file_;
  std::string record_ = dir_ / "requests.jsonl";
  std::string rules_ = dir_ / "rules.json";
  std::string log_ = dir_ / "api-standin.log";
  int port_ = 0;
  std::optional<ChildProcess> process_;
};

// Matches the requests with this method and path.
std::function<bool(const nlohmann::json&)> RequestTo(const std::string& method,
                                                     const std::string& path);

}  // namespace pd::testing
