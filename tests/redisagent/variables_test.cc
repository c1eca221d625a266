#include "redisagent/variables.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "redisagent/sampler_harness.h"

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
  harness::TickPump pump;
  harness::WatchedState state("getVariables");
  std::thread sampler([&] {
    VariablesOptions opts;
    opts.host = 9;
    getVariables(vars, events, pump.chan(), pool, *state, opts);
  });
  const ts::Ts first = pump.Tick();
  EXPECT_EQ(state.Next(), "Error");
  pump.Close();
  sampler.join();

  std::optional<apiclient::Event> event = events.try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Start, first);
  EXPECT_EQ(event->Type, "Database Connection Error");
  EXPECT_EQ(event->Level, "warn");
  EXPECT_EQ(event->Message, "dial tcp: lookup redis.nowhere: no such host");
  EXPECT_EQ(vars.size(), 0u);
}

}  // namespace
}  // namespace pd::redisagent
