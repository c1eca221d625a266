/*
 * Checks SplitHostPort on the address forms it accepts and rejects, with every rejection carrying
 * kind kURL and a message that quotes the input. It also checks that JoinHostPort brackets IPv6
 * hosts and that the result splits back to the same host.
 */
#include "base/hostport.h"

#include <gtest/gtest.h>

namespace pd {
namespace {

TEST(HostPortTest, SplitsAddressesAsTheAgentWritesThem) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;  // nullptr: success
  } cases[] = {
      {"127.0.0.1:6379", "127.0.0.1", "6379", nullptr},
      {"localhost:8034", "localhost", "8034", nullptr},
      {"[::1]:6379", "::1", "6379", nullptr},
      {":6379", "", "6379", nullptr},
      {"localhost", "", "", "address localhost: missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1:6379", "", "", "address [::1:6379: missing ']' in address"},
      {"::1:6379", "", "", "address ::1:6379: too many colons in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // An empty host is accepted, as in :6379, but a missing port is not, and an unbracketed host
    // with several colons is rejected.
    auto r = SplitHostPort(c.in);
    if (c.err == nullptr) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
      EXPECT_EQ(r.error().kind(), ErrorKind::kURL);
    }
  }
}

TEST(HostPortTest, JoinsWithBracketsForIPv6) {
  EXPECT_EQ(JoinHostPort("127.0.0.1", "6379"), "127.0.0.1:6379");
  EXPECT_EQ(JoinHostPort("localhost", "1"), "localhost:1");
  EXPECT_EQ(JoinHostPort("::1", "6379"), "[::1]:6379");
  // Brackets already present are not doubled.
  EXPECT_EQ(JoinHostPort("[::1]", "6379"), "[::1]:6379");
  // The zone after the percent sign survives the join and split round trip.
  auto back = SplitHostPort(JoinHostPort("fe80::1%eth0", "1"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->host, "fe80::1%eth0");
}

}  // namespace
}  // namespace pd
