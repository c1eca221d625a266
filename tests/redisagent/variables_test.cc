#include "redisagent/variables.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace pd::redisagent
