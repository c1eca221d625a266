#include "redisagent/variables.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/log_capture.h"
#include "redisagent/sampler_harness.h"
#include "support/support.h"

namespace pd::redisagent {
namespace {

TEST(SecretVariables, PasswordsAndPassphrasesAreMaskedOtherValuesShown) {
  struct Case {
    std::string name;
    bool secret;
  };
  const Case cases[] = {
      {"requirepass", true},       {"masterauth", true},
      {"tls-key-file-pass", true}, {"tls-client-key-file-pass", true},
      {"sentinel-password", true}, {"key-passphrase", true},
      {"client-secret", true},     {"masteruser", false},
      {"tls-auth-clients", false}, {"tls-key-file", false},
      {"maxmemory", false},        {"passive-mode", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsSecretVariable(c.name), c.secret);
    EXPECT_EQ(ShownValue(c.name, "s3cret"), c.secret ? "****" : "s3cret");
    EXPECT_EQ(ShownValue(c.name, ""), c.secret ? "***" : "");
  }
}

// Runs getVariables over `pool` (host id 9) while `drive` pushes ticks, then closes the ticks and
// waits for the sampler to return.
void RunSampler(redis::Pool& pool, Chan<Variables>& vars, Chan<apiclient::Event>& events,
                const std::function<void(harness::TickPump&, harness::WatchedState&)>& drive) {
  harness::TickPump pump;
  harness::WatchedState state("getVariables");
  std::thread sampler([&] {
    VariablesOptions opts;
    opts.host = 9;
    getVariables(vars, events, pump.chan(), pool, *state, opts);
  });
  drive(pump, state);
  pump.Close();
  sampler.join();
}

// A server name that does not resolve is a connection error event like a refused connection: the
// pool's dialer reports it by its kind, whatever the resolver's wording.
TEST(GetVariables, AnUnresolvedServerNameIsAConnectionErrorEvent) {
  redis::Pool::Settings settings;
  settings.Dial = []() -> Result<std::unique_ptr<redis::Conn>> {
    return Error("dial tcp: lookup redis.nowhere: no such host", ErrorKind::kNameResolution);
  };
  redis::Pool pool(std::move(settings));
  Chan<Variables> vars(10);
  Chan<apiclient::Event> events(40);
  ts::Ts first = 0;
  RunSampler(pool, vars, events, [&](harness::TickPump& pump, harness::WatchedState& state) {
    first = pump.Tick();
    EXPECT_EQ(state.Next(), "Error");
  });

  std::optional<apiclient::Event> event = events.try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Start, first);
  EXPECT_EQ(event->Type, "Database Connection Error");
  EXPECT_EQ(event->Level, "warn");
  EXPECT_EQ(event->Message, "dial tcp: lookup redis.nowhere: no such host");
  EXPECT_EQ(vars.size(), 0u);
}

// A server whose configuration gains names while the agent watches (as loading a module does):
// each CONFIG GET answers the next of the given name/value lists.
class GrowingConfigConn final : public redis::Conn {
 public:
  explicit GrowingConfigConn(std::vector<std::vector<std::string>>& answers) : answers_(answers) {}
  Status Close() override { return {}; }
  std::optional<Error> Err() override { return std::nullopt; }
  redis::Response DoWithTimeout(std::chrono::nanoseconds, std::string_view cmd,
                                std::span<const redis::Arg>) override {
    if (cmd != "CONFIG" || answers_.empty()) return {{}, Error("unexpected command")};
    std::vector<redis::Reply> elements;
    for (const std::string& s : answers_.front()) elements.push_back(redis::Reply::Bulk(s));
    answers_.erase(answers_.begin());
    return {redis::Reply::Array(std::move(elements)), std::nullopt};
  }
  redis::Response DoArgs(std::string_view cmd, std::span<const redis::Arg> args) override {
    return DoWithTimeout({}, cmd, args);
  }
  Status SendArgs(std::string_view, std::span<const redis::Arg>) override { return {}; }
  Status Flush() override { return {}; }
  redis::Response ReceiveWithTimeout(std::chrono::nanoseconds) override { return {}; }
  redis::Response Receive() override { return {}; }

 private:
  std::vector<std::vector<std::string>>& answers_;
};

// Settings for a pool whose every connection answers CONFIG GET with the next of `answers`.
redis::Pool::Settings ConfigAnswers(std::vector<std::vector<std::string>>& answers) {
  redis::Pool::Settings settings;
  settings.Dial = [&answers]() -> Result<std::unique_ptr<redis::Conn>> {
    return std::unique_ptr<redis::Conn>(std::make_unique<GrowingConfigConn>(answers));
  };
  return settings;
}

TEST(GetVariables, ANewNameWithAnEmptyValueIsNotAChangeAndIsNotStored) {
  std::vector<std::vector<std::string>> answers = {
      {"maxmemory", "0"},
      {"maxmemory", "0", "module-opt", ""},
      {"maxmemory", "100", "module-opt", ""},
      {"maxmemory", "100", "module-opt", "on"},
  };
  redis::Pool pool(ConfigAnswers(answers));
  Chan<Variables> vars(10);
  Chan<apiclient::Event> events(40);
  RunSampler(pool, vars, events, [](harness::TickPump& pump, harness::WatchedState& state) {
    for (int i = 0; i < 4; ++i) {
      pump.Tick();
      EXPECT_EQ(state.Next(), "OK");
    }
  });

  std::vector<Variables> sent;
  while (std::optional<Variables> v = vars.try_recv()) sent.push_back(*v);
  EXPECT_EQ(sent, (std::vector<Variables>{{{"maxmemory", "0"}},
                                          {{"maxmemory", "100"}},
                                          {{"maxmemory", "100"}, {"module-opt", "on"}}}));
  std::vector<std::string> messages;
  while (std::optional<apiclient::Event> e = events.try_recv()) messages.push_back(e->Message);
  EXPECT_EQ(messages,
            (std::vector<std::string>{"maxmemory: '0' -> '100'", "module-opt: '' -> 'on'"}));
}

// A reply with a name but no value is not a configuration: the cycle is an error, nothing is
// stored from it, and the next whole reply is compared with the last good one.
TEST(GetVariables, AReplyWithAnOddNumberOfElementsIsAnError) {
  std::vector<std::vector<std::string>> answers = {
      {"maxmemory", "0"}, {"maxmemory", "100", "dangling"}, {"maxmemory", "0"}};
  redis::Pool pool(ConfigAnswers(answers));
  Chan<Variables> vars(10);
  Chan<apiclient::Event> events(40);
  pd::testing::LogCapture log;
  RunSampler(pool, vars, events, [](harness::TickPump& pump, harness::WatchedState& state) {
    for (const char* want : {"OK", "Error", "OK"}) {
      pump.Tick();
      EXPECT_EQ(state.Next(), want);
    }
  });

  EXPECT_EQ(vars.try_recv(), (Variables{{"maxmemory", "0"}}));
  EXPECT_FALSE(vars.try_recv()) << "a malformed reply was stored or the good one sent again";
  EXPECT_FALSE(events.try_recv()) << "a change was reported from a malformed reply";
  EXPECT_NE(pd::testing::ReadFile(log.path()).find("Unexpected 'CONFIG GET *' reply length: 3"),
            std::string::npos);
}

}  // namespace
}  // namespace pd::redisagent
