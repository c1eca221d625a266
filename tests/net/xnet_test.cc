#include "net/xnet.h"

#include <gtest/gtest.h>

#include <string>

namespace pd::xnet {
namespace {

TEST(GetIPTest, TextForms) {
  struct Case {
    std::string in;
    std::string want;  // empty: none
    size_t size;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", 4},
      {"[::1]", "::1", 16},
      {"::ffff:10.1.2.3", "10.1.2.3", 4},                    // IPv4-mapped text gives 4 bytes
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 16},     // first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 16},  // one zero group stays
      {"::", "::", 16},
      {"::102:304", "::102:304", 16},  // not printed with an embedded IPv4 quad
      {"fe80::1%eth0", "", 0},
      {"[::1", "", 0},
      {"1", "", 0},
      {"", "", 0},
      {"localhost", "", 0},
      {"01.2.3.4", "", 0},
      {"1.2.3.256", "", 0},
      {std::string(200, '1'), "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ip = GetIP(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(ip.has_value());
      continue;
    }
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(ip->String(), c.want);
    EXPECT_EQ(ip->size, c.size);
  }
}

TEST(GetBindStrTest, CanonicalListenAddresses) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:3306", "127.0.0.1:3306"},
      {"[::1]:6379", "[::1]:6379"},
      {"0:6379", "[::]:6379"},
      {"0:x", ""},
      {"0:", ""},
      {"1.2.3.4", ""},
      {"localhost:6379", ""},
      {"::1:6379", "[::1]:6379"},  // unbracketed IPv6: the last piece is the port
      {"[::ffff:127.0.0.1]:80", "127.0.0.1:80"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"127.0.0.1:65536", ""},
      {"127.0.0.1:-1", ""},
      {"127.0.0.1:0080", "127.0.0.1:80"},
      {"[::1]:6379:1", ""},
      {"[::1]]:6379", ""},
      {"[]:1", ""},
      {"1.2:3", ""},  // short first piece, not "0": no further attempt
      {"", ""},
      {"\xff\xfe:1", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(GetBindStr(in), want);
  }
}

TEST(GetIPandPortStrTest, ShortFormsNeedTheFlag) {
  auto r = GetIPandPortStr("10.0.0.5:6380");
  EXPECT_EQ(r.ip, "10.0.0.5");
  EXPECT_EQ(r.port, 6380);

  r = GetIPandPortStr("[::]:7");
  EXPECT_EQ(r.ip, "::");
  EXPECT_EQ(r.port, 7);

  for (const char* in : {"0:6379", "0:1", "bad", "h:1"}) {
    SCOPED_TRACE(in);
    r = GetIPandPortStr(in);
    EXPECT_EQ(r.ip, "");
    EXPECT_EQ(r.port, 0);
  }
  // With the flag, three characters are enough.
  ASSERT_TRUE(getIPandPort("0:1", true).has_value());
  EXPECT_FALSE(getIPandPort("0:1", false).has_value());
}

}  // namespace
}  // namespace pd::xnet
