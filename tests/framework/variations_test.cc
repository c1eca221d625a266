#include "framework/variations.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "log/log.h"
#include "support/support.h"

namespace pd::metricagent {
namespace {

// "host:port user/pass" per entry, "-" for an absent one.
std::string Show(const std::vector<Credentials>& list) {
  std::string out;
  for (const auto& c : list) {
    auto get = [&](const char* k) { return c.count(k) ? c.at(k) : std::string("<none>"); };
    out += get("host") + ":" + get("port") + " " + get("user") + "/" + get("pass") + "\n";
  }
  return out;
}

std::string Show(const CredentialsList& list) {
  std::string out;
  for (const auto& c : list) out += c ? Show(std::vector<Credentials>{*c}) : "-\n";
  return out;
}

TEST(ParseBindingsTest, GreedyHostAndDecimalPort) {
  EXPECT_EQ(parseBindings("10.0.0.5:6379,[::1]:6380"),
            (std::vector<hostport>{{"10.0.0.5", "6379"}, {"[::1]", "6380"}}));
  EXPECT_EQ(parseBindings(" a:1 ,nohost,::1:2:x,:7"),
            (std::vector<hostport>{{" a", "1"}, {"::1", "2"}, {"", "7"}}));
  EXPECT_TRUE(parseBindings("").empty());
}

TEST(HostVariationsTest, LoopbackAndWildcards) {
  using V = std::vector<std::string>;
  EXPECT_EQ(hostVariations("localhost"), (V{"localhost", "127.0.0.1", "::1"}));
  EXPECT_EQ(hostVariations("::1"), (V{"::1", "127.0.0.1", "localhost"}));
  EXPECT_EQ(hostVariations("127.0.0.1"), (V{"127.0.0.1", "::1", "localhost"}));
  for (const char* wildcard : {"%", "0", "0.0.0.0", "[::]", "'%'", "::", "[::1]"}) {
    SCOPED_TRACE(wildcard);
    EXPECT_EQ(hostVariations(wildcard), (V{"127.0.0.1", "::1", "localhost"}));
  }
  EXPECT_EQ(hostVariations("db.example"), V{"db.example"});
  EXPECT_EQ(hostVariations(""), V{});
}

TEST(EndpointVariationsTest, Orders) {
  struct Case {
    Credentials creds;
    std::string binding;
    std::string want;
  };
  const Case cases[] = {
      {{{"host", "localhost"}, {"port", "6379"}}, "", "localhost:6379 <none>/<none>\n"},
      {{{"host", "localhost"}, {"port", "6379"}},
       "0.0.0.0:6380",
       "localhost:6379 <none>/<none>\n"
       "127.0.0.1:6379 <none>/<none>\n"
       "127.0.0.1:6380 <none>/<none>\n"
       "::1:6379 <none>/<none>\n"
       "::1:6380 <none>/<none>\n"
       "localhost:6380 <none>/<none>\n"},
      {{{"host", "localhost"}},
       "10.0.0.5:6379",
       "localhost:6379 <none>/<none>\n"
       "127.0.0.1:6379 <none>/<none>\n"
       "::1:6379 <none>/<none>\n"
       "localhost:6379 <none>/<none>\n"
       "10.0.0.5:6379 <none>/<none>\n"},
      // The cluster port is skipped only among several bindings.
      {{{"host", "db"}, {"port", "1"}},
       "10.0.0.5:4567,10.0.0.5:6379",
       "db:1 <none>/<none>\ndb:6379 <none>/<none>\n10.0.0.5:1 <none>/<none>\n"
       "10.0.0.5:6379 <none>/<none>\n"},
      {{{"host", "db"}, {"port", "1"}},
       "10.0.0.5:4567",
       "db:1 <none>/<none>\ndb:4567 <none>/<none>\n10.0.0.5:1 <none>/<none>\n"
       "10.0.0.5:4567 <none>/<none>\n"},
      {{}, "", ""},
      {{{"port", "6379"}}, "bad", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binding);
    EXPECT_EQ(Show(EndpointVariations(c.creds, c.binding)), c.want);
  }
  // Other keys travel along unchanged.
  auto v = EndpointVariations({{"host", "localhost"}, {"port", "1"}, {"db", "3"}}, "0:2");
  ASSERT_EQ(v.size(), 6u);
  for (const auto& c : v) EXPECT_EQ(c.at("db"), "3");
}

TEST(CredentialVariationsTest, ExtrasAfterTheOwnLogin) {
  const std::string n = "<none>:<none> ";
  EXPECT_EQ(Show(credentialVariations({}, {""}, {""})), n + "/\n");
  EXPECT_EQ(Show(credentialVariations({{"pass", "x"}}, {""}, {""})), n + "/x\n" + n + "/\n");
  // Duplicates among the extras stay.
  EXPECT_EQ(Show(credentialVariations({{"user", "u"}, {"pass", "p"}}, {"u", "a", "a"}, {"p", "q"})),
            n + "u/p\n" + n + "u/q\n" + n + "a/p\n" + n + "a/q\n" + n + "a/p\n" + n + "a/q\n");
  EXPECT_TRUE(credentialVariations({{"host", "h"}}, {}, {}).empty());
}

TEST(EndpointScoreTest, APIAndBindingScores) {
  const Credentials base = {{"host", "db.example"}, {"port", "6379"}, {"user", "u"}, {"pass", "p"}};
  struct Case {
    Credentials v;
    uint32_t want;
  };
  const Case api[] = {
      {base, 1 + 256 + 48},
      {{{"host", "10.0.0.5"}, {"port", "1"}, {"user", "u"}, {"pass", "q"}}, 64 + 32},
      {{{"host", "dbhost"}, {"port", "6379"}, {"user", "x"}}, 1 + 192 + 16},
      {{{"host", "::1"}, {"port", "1"}, {"user", "x"}, {"pass", "p"}}, 0},
  };
  for (const auto& c : api) EXPECT_EQ(endpointScoreAPI(base, c.v), c.want);
  const Credentials local = {{"host", "localhost"}, {"port", "6379"}};
  EXPECT_EQ(endpointScoreAPI(local, local), 1u + 8 + 48);
  EXPECT_EQ(endpointScoreAPI(local, {{"host", "127.0.0.1"}, {"port", "6379"}}), 1u + 2 + 48);
  EXPECT_EQ(endpointScoreAPI(local, {{"host", "dbhost"}}), 6u + 48);

  const std::string binding = "0.0.0.0:6379, [::1]:6380,,10.0.0.5:7000";
  struct BindCase {
    std::string host, port;
    uint32_t want;
  };
  const BindCase bind[] = {
      {"127.0.0.1", "6379", 1 + 16 + 32},
      {"::1", "6379", 1 + 8 + 32},
      {"localhost", "6380", 1 + 4 + 32},
      {"10.0.0.5", "6379", 1 + 2},
      {"10.0.0.5", "7000", 1 + 2 + 32},
      {"10.0.0.6", "7000", 1},
      {"10.0.0.6", "1", 0},
      {"127.0.0.1", "70000", 16},  // invalid port
      {"127.0.0.1", "x", 16},
  };
  for (const auto& c : bind) {
    SCOPED_TRACE(c.host + ":" + c.port);
    EXPECT_EQ(endpointScoreBinding(binding, {{"host", c.host}, {"port", c.port}}), c.want);
  }
  auto m = hostPortMatchesBinding("127.0.0.1:6380,10.0.0.5:6379", "localhost", "6379");
  EXPECT_TRUE(m.host);
  EXPECT_TRUE(m.port);
  EXPECT_FALSE(m.both);
}

TEST(PrioritizedEndpointVariationsTest, Order) {
  // From a file: a variation matching a binding piece beats all others; equal scores keep order.
  Credentials file = {{"host", "localhost"}, {"port", "6379"}, {"source", "file"}, {"pass", "p"}};
  EXPECT_EQ(Show(PrioritizedEndpointVariations(file, "[::1]:6380", {"extra"}, {"x"})),
            "127.0.0.1:6380 <none>/p\n"
            "::1:6380 <none>/p\n"
            "localhost:6380 <none>/p\n"
            "127.0.0.1:6379 <none>/p\n"
            "::1:6379 <none>/p\n"
            "localhost:6379 <none>/p\n");

  // From the API: credential variations, scored without the binding.
  Credentials api = {{"host", "db.example"}, {"port", "6379"}, {"user", "u"}, {"source", "api"}};
  EXPECT_EQ(Show(PrioritizedEndpointVariations(api, "", {"monitor"}, {"s3cret"})),
            "db.example:6379 u/\n"
            "db.example:6379 u/s3cret\n"
            "db.example:6379 monitor/\n"
            "db.example:6379 monitor/s3cret\n");

  // From the environment the binding weighs in.
  Credentials env = {{"host", "localhost"}, {"port", "6379"}, {"source", "environment"}};
  auto list = PrioritizedEndpointVariations(env, "127.0.0.1:6380", {"default"}, {""});
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0]->at("host"), "127.0.0.1");
  EXPECT_EQ(list[0]->at("port"), "6380");

  // Nothing set: kept in the order built.
  EXPECT_EQ(Show(PrioritizedEndpointVariations({}, "10.0.0.5:1,0:2", {"a", "b"}, {""})),
            "10.0.0.5:1 a/\n10.0.0.5:1 b/\n127.0.0.1:2 a/\n127.0.0.1:2 b/\n::1:2 a/\n::1:2 b/\n"
            "localhost:2 a/\nlocalhost:2 b/\n");
}

TEST(PruneEndpointsTest, ByErrorKind) {
  auto make = [] {
    return CredentialsList{Credentials{{"host", "h"}, {"port", "1"}},
                           Credentials{{"host", "h"}, {"port", "1"}, {"user", "u"}},
                           Credentials{{"host", "h"}, {"port", "2"}}, std::nullopt,
                           Credentials{{"host", "g"}, {"port", "1"}}};
  };
  const std::string kept = "h:1 <none>/<none>\n";
  struct Case {
    std::string name;
    Error err;
    size_t index;
    std::string want;
  };
  const Error dns("dial tcp: lookup h: no such host", ErrorKind::kNameResolution);
  const Case cases[] = {
      {"name resolution", dns.Wrap("connect"), 0, kept + "-\n-\n-\ng:1 <none>/<none>\n"},
      {"refused", Error::FromErrno("dial tcp 127.0.0.1:1", ECONNREFUSED), 0,
       kept + "-\nh:2 <none>/<none>\n-\ng:1 <none>/<none>\n"},
      {"earlier entries stay", dns, 1, kept + "h:1 u/<none>\n-\n-\ng:1 <none>/<none>\n"},
      {"other errors", Error("connection refused", ErrorKind::kServerReply), 0,
       kept + "h:1 u/<none>\nh:2 <none>/<none>\n-\ng:1 <none>/<none>\n"},
      {"absent entry", dns, 3, kept + "h:1 u/<none>\nh:2 <none>/<none>\n-\ng:1 <none>/<none>\n"},
      {"out of range", dns, 9, kept + "h:1 u/<none>\nh:2 <none>/<none>\n-\ng:1 <none>/<none>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = make();
    PruneEndpoints(list, c.index, c.err);
    EXPECT_EQ(Show(list), c.want);
  }
}

TEST(MaskingTest, PasswordsNeverShow) {
  EXPECT_EQ(MaskPass({{"pass", ""}}), (Credentials{{"pass", "***"}}));
  EXPECT_EQ(MaskPass({}), (Credentials{{"pass", "***"}}));
  EXPECT_EQ(MaskPass({{"pass", "s3cret"}, {"user", "u"}}),
            (Credentials{{"pass", "****"}, {"user", "u"}}));
  EXPECT_EQ(LoggingDSN({{"user", "u"}, {"host", "h"}, {"port", "1"}}), "u:***@h:1/");
  EXPECT_EQ(
      LoggingDSN({{"user", "u"}, {"pass", "s3cret"}, {"host", "h"}, {"port", "1"}, {"db", "2"}}),
      "u:****@h:1/2");
}

TEST(ConnectionLogTest, SuccessAndFailureLines) {
  pd::testing::TempDir dir;
  const int previous = log::GetLevel();
  log::SetLevel(log::kInfo);
  ASSERT_TRUE(log::UseLogfile(dir / "log", nullptr).ok());
  const Credentials creds = {
      {"user", "u"}, {"pass", "s3cret"}, {"host", "h"}, {"port", "1"}, {"db", "0"}};
  LogConnSuccess(creds, 3, "0", " via TLS");
  LogConnSuccess(creds, 0, "", "");
  LogConnSuccess(creds, 0, "5", "!");
  LogConnFailure("cannot connect ", " (giving up)", creds,
                 Error::FromErrno("dial tcp h:1", ECONNREFUSED));
  log::UseStderr();
  log::SetLevel(previous);

  const std::string text = pd::testing::ReadFile(dir / "log");
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  for (const std::string& want : std::vector<std::string>{
           "[INFO] pid[" + std::to_string(getpid()) +
               "] (variation 3) authenticated with creds u:****@h:1/0 via TLS\n",
           "] authenticated with creds u:****@h:1/0 (original db was <empty>)\n",
           "] authenticated with creds u:****@h:1/0 (original db was 5)!\n",
           "[WARN] pid[" + std::to_string(getpid()) + "] cannot connect u:****@h:1/0 with " +
               std::string(KindName(ErrorKind::kConnectionRefused)) +
               ": dial tcp h:1: connection refused (giving up)\n",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\nin:\n" << text;
  }
}

}  // namespace
}  // namespace pd::metricagent
