#include "net/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "net/xnet.h"

namespace pd::proxy {
namespace {

Getenv Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// "" for direct, the proxy address for SOCKS5, "error: ..." for an error.
std::string RouteText(const Dialer& d, const std::string& address, const char* network = "tcp") {
  auto r = d.Dial(network, address);
  if (!r) return "error: " + r.error().message();
  return r->socks5_addr;
}

TEST(ParseURLTest, PartsAndErrors) {
  struct Case {
    std::string in;
    std::string scheme, user, password, host, error;
  };
  const Case cases[] = {
      {"SOCKS5://u%40x:p%3Aw@Proxy:1080/x", "socks5", "u@x", "p:w", "Proxy:1080", ""},
      {"http://[::1]:3128", "http", "", "", "[::1]:3128", ""},
      {"socks5://h:0", "socks5", "", "", "h:0", ""},
      {"://h", "", "", "", "", "parse \"://h\": missing protocol scheme"},
      {"socks5://h:x1", "", "", "", "", "parse \"socks5://h:x1\": invalid port \":x1\" after host"},
      {"socks5://u:secret@h:x", "", "", "", "",
       "parse \"socks5://xxxxx:xxxxx@h:x\": invalid port after host"},
      // A '/' or '#' in a password ends neither the authority nor the URL in what is shown.
      {"http://user:pa/ss@127.0.0.1:1", "", "", "", "",
       "parse \"http://xxxxx:xxxxx@127.0.0.1:1\": invalid port after host"},
      {"http://user:pa#ss@127.0.0.1:1", "", "", "", "",
       "parse \"http://xxxxx:xxxxx@127.0.0.1:1\": invalid port after host"},
      {"socks5://u:sec ret@h", "", "", "", "",
       "parse \"socks5://xxxxx:xxxxx@h\": net/url: invalid userinfo"},
      {"socks5://u:p%zz@h", "", "", "", "", "parse \"socks5://xxxxx:xxxxx@h\": invalid URL escape"},
      {"socks5://[::1", "", "", "", "", "parse \"socks5://[::1\": missing ']' in host"},
      {"socks5://a b", "", "", "", "",
       "parse \"socks5://a b\": invalid character \" \" in host name"},
      {"socks5://h\n", "", "", "", "",
       "parse \"socks5://h\\n\": net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = xnet::ParseURL(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(u.ok());
      EXPECT_EQ(u.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(u.ok()) << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->user, c.user);
    EXPECT_EQ(u->password, c.password);
    EXPECT_EQ(u->host, c.host);
  }
}

TEST(ParseURLTest, RedactedFormReadsBackWithoutUserInformation) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://user:pw@h:1/p?q", "http://xxxxx:xxxxx@h:1/p?q"},
      {"socks5://a%40b%3A:pw@h", "socks5://xxxxx:xxxxx@h"},
      {"socks5://token@h", "socks5://xxxxx@h"},
      {"socks5:////u:p@h", "socks5:////u:p@h"},  // a path, not user information
  };
  for (const auto& [in, want] : cases) {
    auto url = xnet::ParseURL(in);
    ASSERT_TRUE(url.ok()) << in;
    EXPECT_EQ(url->Redacted(), want);
  }
}

TEST(FromURLTest, AddressCredentialsAndErrors) {
  struct Case {
    std::string url;
    std::string addr_or_error;
    std::optional<Auth> auth;
  };
  const Case cases[] = {
      {"socks5://user:pass@proxyhost", "proxyhost:1080", Auth{"user", "pass"}},
      {"socks://proxyhost:1081", "proxyhost:1081", std::nullopt},
      {"socks5://user@[::1]:1082", "[::1]:1082", Auth{"user", ""}},
      {"socks5://proxyhost:0", "error: proxy: invalid port in proxyhost:0", std::nullopt},
      {"socks5://proxyhost:65536", "error: proxy: invalid port in proxyhost:65536", std::nullopt},
      {"socks5://a:b:", "error: proxy: invalid Host a:b:", std::nullopt},
      {"ftp://proxyhost:21", "error: proxy: unknown scheme: ftp", std::nullopt},
      {"socks5:proxyhost", "error: proxy: invalid URL", std::nullopt},
      {"socks5:///x", "error: proxy: invalid URL", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = xnet::ParseURL(c.url);
    ASSERT_TRUE(url.ok()) << url.error().message();
    auto dialer = FromURL(&*url);
    if (c.addr_or_error.starts_with("error: ")) {
      ASSERT_FALSE(dialer.ok());
      EXPECT_EQ("error: " + dialer.error().message(), c.addr_or_error);
      continue;
    }
    ASSERT_TRUE(dialer.ok()) << dialer.error().message();
    auto route = (*dialer)->Dial("tcp", "api.example.com:443");
    ASSERT_TRUE(route.ok()) << route.error().message();
    EXPECT_EQ(route->socks5_addr, c.addr_or_error);
    ASSERT_EQ(route->auth.has_value(), c.auth.has_value());
    if (c.auth) {
      EXPECT_EQ(route->auth->User, c.auth->User);
      EXPECT_EQ(route->auth->Password, c.auth->Password);
    }
  }
  EXPECT_EQ(FromURL(nullptr).error().message(), "proxy: invalid URL");
}

TEST(Socks5DialTest, ChecksBeforeAnyByteIsSent) {
  auto url = xnet::ParseURL("socks5://u:p@proxy:1080");
  auto dialer = *FromURL(&*url);
  EXPECT_EQ(RouteText(*dialer, "db:6379", "tcp6"), "proxy:1080");
  EXPECT_EQ(RouteText(*dialer, "db:6379", "udp"),
            "error: proxy: no support for SOCKS5 proxy connections of type udp");
  EXPECT_EQ(RouteText(*dialer, "db:http"), "error: proxy: failed to parse port number: http");
  EXPECT_EQ(RouteText(*dialer, "db:70000"), "error: proxy: port number out of range: 70000");
  EXPECT_EQ(RouteText(*dialer, "db:0"), "error: proxy: port number out of range: 0");
  EXPECT_EQ(RouteText(*dialer, "db"), "error: address db: missing port in address");
  std::string long_name(256, 'a');
  EXPECT_EQ(RouteText(*dialer, long_name + ":443"),
            "error: proxy: destination hostname too long: " + long_name);
  EXPECT_EQ(RouteText(*dialer, std::string(255, 'a') + ":443"), "proxy:1080");
}

TEST(Socks5DialTest, CredentialsThatDoNotFitAreNotOffered) {
  struct Case {
    std::string user, password;
    bool offered;
  };
  const Case cases[] = {
      {"u", "", true},
      {std::string(255, 'u'), std::string(255, 'p'), true},
      {std::string(256, 'u'), "p", false},
      {"u", std::string(256, 'p'), false},
      {"", "p", false},
  };
  for (const auto& c : cases) {
    xnet::URL url;
    url.scheme = "socks5";
    url.host = "proxy:1080";
    url.has_user = url.has_password = true;
    url.user = c.user;
    url.password = c.password;
    auto route = (*FromURL(&url))->Dial("tcp", "db:1");
    ASSERT_TRUE(route.ok());
    EXPECT_EQ(route->auth.has_value(), c.offered) << c.user.size() << "/" << c.password.size();
  }
}

TEST(PerHostTest, BypassRules) {
  auto url = xnet::ParseURL("socks5://proxy:1080");
  PerHost per_host(*FromURL(&*url), Direct());
  per_host.AddFromString(
      " 10.0.0.0/8 , 192.168.1.7,, *.corp.internal, .zone.test., Exact.Host., fd00::/8, "
      "300.0.0.0/8, "
      "::ffff:172.16.0.0/108 ");
  struct Case {
    std::string host;
    bool direct;
  };
  const Case cases[] = {
      {"10.1.2.3", true},
      {"11.1.2.3", false},
      {"192.168.1.7", true},
      {"::ffff:192.168.1.7", true},  // IPv4-mapped form of a listed address
      {"192.168.1.8", false},
      {"fd12::1", true},
      {"fe80::1", false},
      {"172.16.5.5", true},
      {"172.32.0.1", false},
      {"corp.internal", true},
      {"a.corp.internal", true},
      {"xcorp.internal", false},
      {"zone.test", false},  // without "*" an item is a host name, dot and all
      {".zone.test", true},
      {"b.zone.test", false},
      {"Exact.Host", true},
      {"exact.host", false},  // host names are compared as written
      {"sub.Exact.Host", false},
      {"api.example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(per_host.Bypasses(c.host), c.direct);
    std::string address =
        c.host.find(':') != std::string::npos ? "[" + c.host + "]:443" : c.host + ":443";
    EXPECT_EQ(RouteText(per_host, address), c.direct ? "" : "proxy:1080");
  }
  EXPECT_EQ(RouteText(per_host, "nohostport"),
            "error: address nohostport: missing port in address");
}

TEST(FromEnvironmentTest, FirstUsableSocksVariableWithItsBypassRules) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string host;
    std::string want;  // "" direct
  };
  const std::map<std::string, std::string> mixed_env = {
      {"ALL_PROXY", "proxyhost:1080"}, {"NO_PROXY", "localhost, 10.0.0.0/8, *.internal."}};
  const Case cases[] = {
      {"bare host:port is a SOCKS proxy", mixed_env, "api.example.com", "proxyhost:1080"},
      {"range bypass", mixed_env, "10.1.2.3", ""},
      {"zone bypass", mixed_env, "db.internal", ""},
      {"host bypass", mixed_env, "localhost", ""},
      {"SOCKS_SERVER first", {{"SOCKS_SERVER", "s:1"}, {"ALL_PROXY", "a:2"}}, "x", "s:1"},
      {"bad SOCKS_SERVER skipped",
       {{"SOCKS_SERVER", "socks5://s:0"}, {"all_proxy", "a:2"}},
       "x",
       "a:2"},
      {"http scheme is no SOCKS proxy", {{"ALL_PROXY", "http://h:3128"}}, "x", ""},
      {"no_proxy when NO_PROXY is empty", {{"ALL_PROXY", "a:2"}, {"no_proxy", "x"}}, "x", ""},
      {"nothing set", {}, "x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dialer = FromEnvironment(Env(c.env));
    EXPECT_EQ(RouteText(*dialer, c.host + ":443"), c.want);
  }
  EXPECT_EQ(FromEnvironment(Env({})), Direct());
}

TEST(EnvironmentRuleTest, ProxyVariablesByScheme) {
  const EnvironmentRule rule(Env({{"HTTPS_PROXY", "https-proxy:3128"},
                                  {"http_proxy", "http://u:p@http-proxy"},
                                  {"NO_PROXY",
                                   "skip.test, .sub.test, *.star.test, 10.0.0.0/8, "
                                   "192.0.2.1, onlyport.test:8443, [2001:db8::1]:443"}}));
  struct Case {
    std::string scheme, host, port;
    std::string want;  // "" direct
  };
  const Case cases[] = {
      {"https", "api.example.com", "443", "http://https-proxy:3128"},
      {"http", "api.example.com", "80", "http://http-proxy:80"},
      {"https", "localhost", "443", ""},
      {"https", "127.0.0.2", "443", ""},
      {"https", "::1", "443", ""},
      {"https", "skip.test", "443", ""},
      {"https", "a.skip.test", "443", ""},
      {"https", "SKIP.test", "443", ""},
      {"https", "sub.test", "443", "http://https-proxy:3128"},
      {"https", "a.sub.test", "443", ""},
      {"https", "star.test", "443", "http://https-proxy:3128"},
      {"https", "a.star.test", "443", ""},
      {"https", "10.9.9.9", "443", ""},
      {"https", "192.0.2.1", "443", ""},
      {"https", "onlyport.test", "8443", ""},
      {"https", "onlyport.test", "443", "http://https-proxy:3128"},
      {"https", "2001:db8::1", "443", ""},
      {"https", "2001:db8::1", "8443", "http://https-proxy:3128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme + "://" + c.host + ":" + c.port);
    auto proxy = rule.ProxyFor(c.scheme, c.host, c.port);
    ASSERT_TRUE(proxy.ok()) << proxy.error().message();
    EXPECT_EQ(*proxy ? (*proxy)->scheme + "://" + (*proxy)->host : "", c.want);
  }
  auto with_auth = rule.ProxyFor("http", "h", "80");
  ASSERT_TRUE(with_auth.ok() && *with_auth && (*with_auth)->auth);
  EXPECT_EQ((*with_auth)->auth->User, "u");
  EXPECT_EQ((*with_auth)->auth->Password, "p");
}

TEST(EnvironmentRuleTest, UnusableValuesAndAsterisk) {
  EXPECT_FALSE(*EnvironmentRule(Env({{"HTTPS_PROXY", "p:1"}, {"no_proxy", "*"}}))
                    .ProxyFor("https", "a", "443"));
  auto socks =
      EnvironmentRule(Env({{"HTTPS_PROXY", "socks5://s:1"}})).ProxyFor("https", "a", "443");
  ASSERT_TRUE(socks.ok() && *socks);
  EXPECT_EQ((*socks)->scheme + "://" + (*socks)->host, "socks5h://s:1");
  auto ftp = EnvironmentRule(Env({{"HTTPS_PROXY", "ftp://f:21"}})).ProxyFor("https", "a", "443");
  ASSERT_FALSE(ftp.ok());
  EXPECT_EQ(ftp.error().message(), "unsupported proxy scheme \"ftp\"");
  auto bad =
      EnvironmentRule(Env({{"HTTPS_PROXY", "http://u:pw@h:x"}})).ProxyFor("https", "a", "443");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "invalid proxy address: parse \"http://xxxxx:xxxxx@h:x\": invalid port after host");
}

}  // namespace
}  // namespace pd::proxy
