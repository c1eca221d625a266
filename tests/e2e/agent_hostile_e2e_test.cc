// The pd-redis-metrics binary among peers that misbehave on purpose: a Redis server scripted by the
// test that answers INFO and CONFIG GET * with malformed, oversized, endlessly nested or endless
// replies or stops in the middle of one; a sniffer that writes garbage, an impossible message
// length or samples with huge texts; and an API that answers with huge, cut-off or invalid bodies
// and with redirects. For each the agent logs what went wrong, keeps running and sampling, and its
// peak resident memory (VmHWM) stays under a fixed bound; only a hostile configuration fetch at
// start-up ends it, with its documented status.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "queryagent/sniffer_client.h"
#include "support/agent_run.h"

namespace pd::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

// A normal run of the agent peaks at some 18 MiB (the tests print the figures); every hostile
// peer here offers far more than this, so a reader that buffers what it is sent fails the bound.
constexpr long kPeakBoundKiB = 64 * 1024;

// The agent still runs and has stayed under the bound; says what it peaked at for `what`.
void ExpectAliveAndBounded(AgentRun& run, const std::string& what) {
  EXPECT_TRUE(run.agent->running()) << what << "\n" << run.Log();
  const long peak = ProcStatusKiB(std::to_string(run.agent->pid()), "VmHWM");
  std::printf("VmHWM after %s: %ld KiB\n", what.c_str(), peak);
  EXPECT_GT(peak, 0) << what;
  EXPECT_LT(peak, kPeakBoundKiB) << what;
}

// A Redis server played by the test on a loopback port: it takes AUTH with AgentRun's password and
// PING, answers INFO with a small valid reply whose uptime grows and CONFIG GET * with two pairs,
// and answers one chosen request of a command with a hostile reply instead.
class ScriptedRedis {
 public:
  // What the hostile reply is: `bytes`, then `endless` sent over and over until the agent closes
  // the connection, or nothing more while the connection is held (`stall`). Without either the
  // connection is closed after `bytes`.
  struct Reply {
    std::string bytes;
    std::string endless;
    bool stall = false;
  };

  ScriptedRedis() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      throw std::runtime_error("scripted redis: cannot listen");
    }
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~ScriptedRedis() {
    stopping_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : served_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_);
  }
  ScriptedRedis(const ScriptedRedis&) = delete;
  ScriptedRedis& operator=(const ScriptedRedis&) = delete;

  int port() const { return port_; }

  // The next `command` ("INFO" or "CONFIG") gets `reply`; the ones after it are normal again.
  void Next(const std::string& command, Reply reply) {
    std::lock_guard lock(mu_);
    hostile_[command] = std::move(reply);
  }
  // Normal answers given to `command` so far.
  std::size_t Served(const std::string& command) {
    std::lock_guard lock(mu_);
    return served_count_[command];
  }
  // True once the hostile reply for `command` was sent.
  bool Sent(const std::string& command) {
    std::lock_guard lock(mu_);
    return !hostile_.count(command);
  }

 private:
  void Accept() {
    for (;;) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      fds_.push_back(fd);
      served_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // One command of the client: an array of bulk strings; none when the connection ended.
  std::optional<std::vector<std::string>> ReadCommand(int fd, std::string& buf) {
    auto line = [&]() -> std::optional<std::string> {
      for (;;) {
        std::size_t eol = buf.find("\r\n");
        if (eol != std::string::npos) {
          std::string l = buf.substr(0, eol);
          buf.erase(0, eol + 2);
          return l;
        }
        if (!Fill(fd, buf)) return std::nullopt;
      }
    };
    std::optional<std::string> head = line();
    if (!head || head->empty() || (*head)[0] != '*') return std::nullopt;
    std::vector<std::string> args;
    for (long n = std::stol(head->substr(1)); n > 0; --n) {
      std::optional<std::string> len = line();
      if (!len || len->empty() || (*len)[0] != '$') return std::nullopt;
      const std::size_t size = std::stoul(len->substr(1));
      while (buf.size() < size + 2) {
        if (!Fill(fd, buf)) return std::nullopt;
      }
      args.push_back(buf.substr(0, size));
      buf.erase(0, size + 2);
    }
    return args;
  }

  static bool Fill(int fd, std::string& buf) {
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  static bool SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  static std::string Bulk(const std::string& s) {
    return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n";
  }

  std::string NormalAnswer(const std::string& command) {
    if (command == "INFO") {
      const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::steady_clock::now() - started_)
                              .count() +
                          100;
      return Bulk("# Server\r\nredis_version:7.0.0\r\nuptime_in_seconds:" + std::to_string(uptime) +
                  "\r\n# Clients\r\nconnected_clients:1\r\n# Memory\r\nused_memory:1000000\r\n"
                  "# Stats\r\ntotal_commands_processed:" +
                  std::to_string(uptime * 10) + "\r\ninstantaneous_ops_per_sec:10\r\n");
    }
    return "*4\r\n" + Bulk("maxmemory") + Bulk("0") + Bulk("maxmemory-policy") + Bulk("noeviction");
  }

  void Serve(int fd) {
    std::string buf;
    while (std::optional<std::vector<std::string>> cmd = ReadCommand(fd, buf)) {
      const std::string name = cmd->empty() ? "" : (*cmd)[0];
      std::string answer;
      if (name == "AUTH") {
        answer = cmd->size() == 2 && (*cmd)[1] == AgentRun::kPassword ? "+OK\r\n"
                                                                      : "-WRONGPASS invalid\r\n";
      } else if (name == "PING") {
        answer = "+PONG\r\n";
      } else if (name == "INFO" || name == "CONFIG") {
        std::optional<Reply> hostile;
        {
          std::lock_guard lock(mu_);
          if (auto it = hostile_.find(name); it != hostile_.end()) {
            hostile = std::move(it->second);
            hostile_.erase(it);
          } else {
            ++served_count_[name];
          }
        }
        if (hostile) {
          SendHostile(fd, *hostile);
          return;  // the connection is closed by whoever ends first
        }
        answer = NormalAnswer(name);
      } else {
        answer = "-ERR unknown command '" + name + "'\r\n";
      }
      if (!SendAll(fd, answer)) return;
    }
  }

  void SendHostile(int fd, const Reply& r) {
    if (!SendAll(fd, r.bytes)) return;
    if (!r.endless.empty()) {
      while (!stopping_ && SendAll(fd, r.endless)) {
      }
    } else if (r.stall) {
      char sink[4096];
      while (::recv(fd, sink, sizeof sink, 0) > 0) {
      }
    } else {
      ::shutdown(fd, SHUT_WR);
    }
  }

  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;  // guards the fields below
  std::vector<int> fds_;
  std::list<std::thread> served_;
  std::map<std::string, Reply> hostile_;
  std::map<std::string, std::size_t> served_count_;
};

std::string Repeat(const std::string& s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(AgentHostileTest, RedisRepliesThatBreakTheProtocolOrItsLimits) {
  ScriptedRedis redis;
  AgentRun run({.redis = false, .udp_text = false, .args = {}, .redis_port = redis.port()});
  ASSERT_TRUE(run.StartSampling()) << run.Log();
  ASSERT_TRUE(WaitFor([&] { return redis.Served("CONFIG") > 0; }, 20s)) << run.Log();
  ExpectAliveAndBounded(run, "a normal start");

  const std::string kFrame =
      " (possible server error or unsupported concurrent read by application)";
  const std::string kInfoError = "Error retrieving Redis INFO row: ";
  struct Case {
    std::string name;
    std::string command;  // INFO's errors have a prefix; CONFIG's stand on a line of their own
    ScriptedRedis::Reply reply;
    std::string error;
  };
  const std::string chunk = "$60000\r\n" + std::string(60000, 'v') + "\r\n";
  const std::vector<Case> cases = {
      {"bad type byte", "INFO", {"!oops\r\n", "", false}, "kvwire: unexpected response line"},
      {"bad length text", "CONFIG", {"*2x\r\n", "", false}, "kvwire: illegal bytes in length"},
      {"bulk of 10^12 bytes",
       "INFO",
       {"$1000000000000\r\n", "", false},
       "kvwire: malformed length"},
      {"array of 10^12 values",
       "CONFIG",
       {"*1000000000000\r\n", "", false},
       "kvwire: malformed length"},
      // With its header and line end the bulk string needs 1048577 bytes, one more than a reply
      // may hold.
      {"bulk just over the byte limit",
       "INFO",
       {"$1048565\r\n", "", false},
       "kvwire: reply larger than 1048576 bytes"},
      // The array itself counts as one value.
      {"array just over the value limit",
       "CONFIG",
       {"*65536\r\n", "", false},
       "kvwire: reply of more than 65536 elements"},
      {"nesting 100000 deep",
       "INFO",
       {Repeat("*1\r\n", 100000), "", false},
       "kvwire: nesting too deep"},
      {"endless array of bulk strings",
       "CONFIG",
       {"*60000\r\n", chunk, false},
       "kvwire: reply larger than 1048576 bytes"},
      {"endless status line",
       "INFO",
       {"+", std::string(65536, 's'), false},
       "kvwire: long response line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = (c.command == "INFO" ? kInfoError : std::string()) + c.error + kFrame;
    const std::size_t seen = Occurrences(run.Log(), want);
    redis.Next(c.command, c.reply);
    // The error comes at the next cycle of that sampler, and the cycle after it is served again.
    EXPECT_TRUE(run.WaitForLog(want, seen + 1, 20s)) << run.Log();
    const std::size_t served = redis.Served(c.command);
    EXPECT_TRUE(WaitFor([&] { return redis.Served(c.command) > served; }, 20s)) << run.Log();
    ExpectAliveAndBounded(run, c.name);
  }

  // A reply that stops in the middle: the read deadline (30 s) ends that cycle; the CONFIG sampler
  // goes on meanwhile, and INFO is served again afterwards.
  const std::size_t config_before = redis.Served("CONFIG");
  const std::size_t timeouts = Occurrences(run.Log(), "i/o timeout");
  redis.Next("INFO", {"$100\r\nhalf of a bulk", "", true});
  ASSERT_TRUE(WaitFor([&] { return redis.Sent("INFO"); }, 10s));
  const std::size_t info_after_stall = redis.Served("INFO");
  EXPECT_TRUE(WaitFor([&] { return redis.Served("CONFIG") >= config_before + 5; }, 20s));
  EXPECT_TRUE(run.WaitForLog("i/o timeout", timeouts + 1, 45s)) << run.Log();
  EXPECT_THAT(run.Log(), HasSubstr(kInfoError + "read tcp "));
  EXPECT_TRUE(WaitFor([&] { return redis.Served("INFO") > info_after_stall; }, 20s)) << run.Log();
  ExpectAliveAndBounded(run, "a reply stalled past the read timeout");

  run.TerminateCleanly();
}

TEST(AgentHostileTest, SnifferGarbageHugeLengthsAndHugeValues) {
  AgentRun run({.redis = true, .udp_text = false, .args = {}});
  ASSERT_TRUE(run.StartSampling()) << run.Log();
  ExpectAliveAndBounded(run, "a normal start");

  int64_t sample_id = 0;
  const std::string prelude = TypePrelude(&sample_id);
  std::string huge_values = prelude;
  for (int i = 0; i < 8; ++i) {
    huge_values += GobSample(sample_id, std::string(1 << 20, 'd'), std::string(12 << 20, 't'));
  }
  struct Case {
    std::string name;
    std::string bytes;
    bool hold;                          // the sniffer keeps the connection until the agent drops it
    std::vector<std::string> expected;  // log lines, in this order
  };
  const std::vector<Case> cases = {
      {"garbage",
       std::string("\x05\x7f\xff\xff\xff\xff", 6) + std::string(4096, '\xee'),
       true,
       {"error reading sample: gob: field delta 255 out of range in a type definition"}},
      {"a message of 2^40 bytes",
       std::string("\xf8\x00\x00\x01\x00\x00\x00\x00\x00", 9),
       true,
       {"error reading sample: gob: message of 1099511627776 bytes exceeds the limit of 16777216 "
        "bytes"}},
      // Each sample alone weighs more than the samples waiting for the API may weigh together.
      {"eight samples of 13 MiB",
       huge_values,
       false,
       {"collectQuerySamples: cannot queue sample", "error reading sample: EOF"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> seen;
    for (const std::string& line : c.expected) seen.push_back(Occurrences(run.Log(), line));
    SnifferClient sniffer(run.SnifferSocket(),
                          {.bytes = c.bytes, .endless = false, .hold = c.hold});
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_TRUE(run.WaitForLog(c.expected[i], seen[i] + 1, 20s)) << run.Log();
    }
    EXPECT_EQ(sniffer.Wait(10s), c.hold ? SnifferClient::kClosedByAgent : SnifferClient::kReleased);
    ExpectAliveAndBounded(run, "a sniffer sending " + c.name);
  }

  // A well-formed sniffer afterwards: its six samples reach the API.
  const std::size_t from = run.api.Requests().size();
  SnifferClient good(run.SnifferSocket(),
                     {.bytes = GobFixture("samples.gob"), .endless = false, .hold = true});
  EXPECT_TRUE(WaitFor(
      [&] {
        std::size_t samples = 0;
        const std::vector<json> requests = run.api.Requests();
        for (std::size_t i = from; i < requests.size(); ++i) {
          if (requests[i]["path"] == "/api/v2/queries/samples")
            samples += requests[i]["json"].size();
        }
        return samples == 6;
      },
      20s))
      << run.Log();
  ExpectAliveAndBounded(run, "a well-formed sniffer");
  run.TerminateCleanly();
}

TEST(AgentHostileTest, ApiAnswersHugeCutOffInvalidAndRedirecting) {
  ApiStandin elsewhere;
  AgentRun run({.redis = true, .udp_text = false, .args = {}});
  // The configuration report of the start-up and the check-ins are answered with text that is no
  // JSON: the report decodes its answer, the check-in takes none and reports what it got.
  const json invalid_answers =
      json::array({{{"method", "PUT"},
                    {"path", std::string(AgentRun::kAgentPath) + "/config/current*"},
                    {"body", "{\"a\": no json"}},
                   {{"method", "POST"},
                    {"path", std::string(AgentRun::kAgentPath) + "/checkin"},
                    {"body", "{\"a\": \u0001no json"}}});
  run.SetApiRules(invalid_answers);
  ASSERT_TRUE(run.StartSampling()) << run.Log();
  EXPECT_TRUE(run.WaitForLog("can't report config to API: invalid JSON answer")) << run.Log();
  ExpectAliveAndBounded(run, "a normal start");

  struct Case {
    std::string name;
    json answer;        // the answer to the next event
    std::string error;  // after "error sending event to API: "
  };
  const std::string post = "Post \"" + run.api.base_uri() + "/api/v2/events\": ";
  const std::vector<Case> cases = {
      {"a body of 80 MiB",
       {{"body_bytes", 80 << 20}},
       post + "net/http: response body larger than 16777216 bytes"},
      {"a body cut off",
       {{"headers", json::array({json::array({"Content-Length", "100000"})})},
        {"body", "{\"partial\": "}},
       post + "transfer closed with 99988 bytes remaining to read"},
      {"a redirect elsewhere",
       {{"redirect", elsewhere.base_uri() + "/api/v2/events"}},
       post + "api-client does not follow HTTP redirects"},
      {"a redirect to itself",
       {{"redirect", run.api.base_uri() + "/api/v2/events"}},
       post + "api-client does not follow HTTP redirects"},
  };
  int maxmemory_samples = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json rule = c.answer;
    rule["method"] = "POST";
    rule["path"] = "/api/v2/events";
    rule["times"] = 1;
    json rules = invalid_answers;
    rules.insert(rules.begin(), rule);
    run.SetApiRules(rules);
    const std::string want = "error sending event to API: " + c.error;
    const std::size_t seen = Occurrences(run.Log(), want);
    const int64_t before = std::time(nullptr);
    // A configuration change makes an event.
    EXPECT_EQ(RedisCli(run.redis->port(),
                       {"CONFIG", "SET", "maxmemory-samples", std::to_string(++maxmemory_samples)},
                       AgentRun::kPassword),
              "OK\n");
    EXPECT_TRUE(run.WaitForLog(want, seen + 1, 30s)) << run.Log();
    // Sampling goes on.
    EXPECT_TRUE(run.WaitForInfoAfter(before + 1, 20s)) << run.Log();
    ExpectAliveAndBounded(run, "an API answering with " + c.name);
  }
  EXPECT_TRUE(elsewhere.Requests().empty());
  EXPECT_TRUE(run.WaitForLog(
      std::string("POST /hosts/4242/agents/pd-redis-metrics/checkin unexpected payload[14] ") +
          R"("{\"a\": .no json")",
      1, 60s))
      << run.Log();
  EXPECT_TRUE(run.WaitForLog("checkin OK")) << run.Log();
  run.TerminateCleanly();
}

// The configuration fetched at start-up is the one answer the agent cannot do without: a hostile
// answer ends it with status 7 and the reason.
TEST(AgentHostileTest, HostileConfigurationAnswersEndTheStartUp) {
  const std::string config = std::string(AgentRun::kAgentPath) + "/config";
  struct Case {
    std::string name;
    json answer;
    std::string error;  // after "failed to get config from the API: "
  };
  // The stand-in's address is known once it runs; the cases hold it as this marker.
  const std::string get = "Get URL: ";
  const std::vector<Case> cases = {
      {"invalid JSON", {{"body", "{\"log-level\": debug}"}}, "invalid JSON answer: "},
      {"a body cut off",
       {{"headers", json::array({json::array({"Content-Length", "1000"})})},
        {"body", "{\"log-level\": "}},
       get + "transfer closed with 986 bytes remaining to read"},
      {"a body of 80 MiB",
       {{"body_bytes", 80 << 20}},
       get + "net/http: response body larger than 16777216 bytes"},
      {"a redirect",
       {{"redirect", "https://localhost:1/config"}},
       get + "api-client does not follow HTTP redirects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRun run({.redis = false, .udp_text = false, .args = {}});
    json rule = c.answer;
    rule["method"] = "GET";
    rule["path"] = config;
    run.SetApiRules(json::array({rule}));
    run.Start();
    std::optional<int> status = run.agent->Wait(30s);
    ASSERT_TRUE(status && WIFEXITED(*status)) << run.Log();
    EXPECT_EQ(WEXITSTATUS(*status), 7) << run.Log();
    std::string error = c.error;
    if (error.starts_with(get)) {
      error = "Get \"" + run.api.base_uri() + config + "\": " + error.substr(get.size());
    }
    EXPECT_THAT(run.Log(), HasSubstr("failed to get config from the API: " + error)) << run.Log();
  }
}

}  // namespace
}  // namespace pd::testing
