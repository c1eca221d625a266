// The outbound transport against real peers on loopback: a TLS server trusted through
// SSL_CERT_FILE, scripted HTTP servers, listeners that never answer, SOCKS5 and CONNECT proxies.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/log_capture.h"
#include "net/http.h"
#include "net/proxy.h"
#include "support/http_peer.h"
#include "support/proxies.h"
#include "support/support.h"

namespace pd::xnet {
namespace {

using namespace std::chrono_literals;
using testing::FakeSocksPeer;
using testing::ScriptedHttpServer;
using testing::SilentListener;
using testing::SocksScript;
using testing::TlsWwwServer;

// Sets an environment variable for the life of the object and restores the old value.
class ScopedEnv {
 public:
  // The old value is kept in an optional, so a variable that was unset is unset again on
  // destruction rather than restored as an empty string. Only the name pointer is stored, so the
  // caller's string must outlive the object; every use here passes a literal.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class HttpTest : public ::testing::Test {
 protected:
  // The temp directory, certificates and TLS server are built once for the whole suite and shared
  // by every test. They are deleted in reverse order because each is built from the one before it.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    certs_ = new testing::TestCertificates(*dir_);
    tls_ = new TlsWwwServer(*certs_);
  }
  static void TearDownTestSuite() {
    delete tls_;
    delete certs_;
    delete dir_;
  }
  // Transport timeouts and NetSetup are process-wide, so each test starts and ends with default
  // timeouts, no proxy, the system trust store and certificate checks on. The three NetSetup
  // arguments are the proxy setting, the embedded-bundle switch and the skip-certs switch, as the
  // trust test's cases name them.
  void SetUp() override {
    SetTransportTimeouts({});
    ASSERT_TRUE(NetSetup("", false, false).ok());
  }
  void TearDown() override {
    SetTransportTimeouts({});
    ASSERT_TRUE(NetSetup("", false, false).ok());
  }

  static Result<HttpResponse> Get(const std::string& url) {
    return Do(HttpRequest{"GET", url, {}, "", 10s});
  }

  static testing::TempDir* dir_;
  static testing::TestCertificates* certs_;
  static TlsWwwServer* tls_;
};

testing::TempDir* HttpTest::dir_;
testing::TestCertificates* HttpTest::certs_;
TlsWwwServer* HttpTest::tls_;

TEST_F(HttpTest, TrustFollowsTheSettingsAndTheCertFileVariable) {
  struct Case {
    std::string name;
    bool set_cert_file;
    bool override_os_certs;
    bool skip_certs;
    std::string host;
    bool ok;
  };
  const Case cases[] = {
      {"test CA through SSL_CERT_FILE", true, false, false, "localhost", true},
      {"system store alone", false, false, false, "localhost", false},
      {"name not in the certificate", true, false, false, "127.0.0.1", false},
      {"skip-certs accepts the wrong name", true, false, true, "127.0.0.1", true},
      {"embedded bundle only", true, true, false, "localhost", false},
      {"skip-certs stays on with the bundle", true, true, true, "localhost", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Held in an optional so the variable is set only for the cases that ask for it and is
    // restored at the end of each iteration.
    std::optional<ScopedEnv> cert_file;
    if (c.set_cert_file) cert_file.emplace("SSL_CERT_FILE", certs_->ca);
    ASSERT_TRUE(NetSetup("", c.override_os_certs, c.skip_certs).ok());
    auto r = Get(tls_->url(c.host));
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? r->status : r.error().message());
    if (r.ok()) {
      EXPECT_EQ(r->status, "200 ok");
    }
  }
}

// The PEM certificate blocks of a text, each from its BEGIN line to its END line.
std::set<std::string> PemCertificates(std::string_view text) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::set<std::string> out;
  for (std::size_t at = text.find(kBegin); at != std::string_view::npos;
       at = text.find(kBegin, at)) {
    const std::size_t end = text.find(kEnd, at);
    // A BEGIN line with no END after it ends the scan. Restarting the search at the END line skips
    // the block just taken, and the set merges identical blocks.
    if (end == std::string_view::npos) break;
    out.emplace(text.substr(at, end + kEnd.size() - at));
    at = end;
  }
  return out;
}

TEST_F(HttpTest, EmbeddedBundleIsTheDistributionsMozillaSetAndNothingElse) {
  std::set<std::string> mozilla;
  // Each .crt file in the distribution's Mozilla directory must hold exactly one certificate. The
  // two loops below check containment both ways, so the embedded bundle must equal that set with
  // nothing added and nothing missing.
  for (const auto& f : std::filesystem::directory_iterator("/usr/share/ca-certificates/mozilla")) {
    if (f.path().extension() != ".crt") continue;
    std::set<std::string> one = PemCertificates(testing::ReadFile(f.path().string()));
    EXPECT_EQ(one.size(), 1u) << f.path();
    mozilla.insert(one.begin(), one.end());
  }
  ASSERT_FALSE(mozilla.empty());
  const std::set<std::string> embedded = PemCertificates(EmbeddedCaBundle());
  for (const std::string& cert : embedded) {
    EXPECT_TRUE(mozilla.contains(cert)) << "not in the Mozilla set:\n" << cert;
  }
  for (const std::string& cert : mozilla) {
    EXPECT_TRUE(embedded.contains(cert)) << "missing from the bundle:\n" << cert;
  }
}

TEST_F(HttpTest, SendsTheRequestAsGivenAndReturnsTheAnswerUnfollowed) {
  // The scripted server sends this same canned answer to every request, so both the POST and the
  // HEAD below get the 302 with its five-byte body.
  ScriptedHttpServer server(
      "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nX-Pd-Meta: a\r\nContent-Length: "
      "5\r\n\r\nmoved");
  HttpRequest post{
      "POST",
      server.url("/v1/events?x=1"),
      {{"Content-Type", "application/json"}, {"Authorization", "Bearer t0ken"}, {"X-Empty", ""}},
      "{\"a\":1}",
      10s};
  auto r = Do(post);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Do returns the redirect itself instead of following Location, and Header looks names up
  // without regard to case.
  EXPECT_EQ(r->status_code, 302);
  EXPECT_EQ(r->status, "302 Found");
  EXPECT_EQ(r->Header("location"), "/elsewhere");
  EXPECT_EQ(r->Header("X-PD-META"), "a");
  EXPECT_EQ(r->body, "moved");
  EXPECT_EQ(r->content_length, 5u);

  auto head = Do(HttpRequest{"HEAD", server.url("/h"), {}, "", 10s});
  ASSERT_TRUE(head.ok()) << head.error().message();
  // The HEAD answer has no body, even though the canned reply carries five bytes.
  EXPECT_EQ(head->body, "");

  auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  // Headers go out in the order given, after a Host line that carries the port. An empty value is
  // written with nothing after the colon, and Content-Length 7, the size of {"a":1}, comes last.
  EXPECT_EQ(got[0].head,
            "POST /v1/events?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                "\r\nContent-Type: application/json\r\nAuthorization: Bearer t0ken\r\n"
                "X-Empty:\r\nContent-Length: 7");
  EXPECT_EQ(got[0].body, "{\"a\":1}");
  EXPECT_EQ(got[1].head.substr(0, got[1].head.find("\r\n")), "HEAD /h HTTP/1.1");
  // Equal connection ids show the HEAD reused the POST's kept-alive connection.
  EXPECT_EQ(got[1].connection, got[0].connection) << "the connection was not kept alive";
}

TEST_F(HttpTest, ThreadsSendAtOnceEachOnItsOwnKeptAliveConnection) {
  ScriptedHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  // Four threads each send five requests to their own path, /t0 to /t3, twenty in all. Requests
  // are grouped by method and path: the search for a space starts at 4, past "GET ", so for "GET
  // /t0 HTTP/1.1" it stops at 7 and yields "GET /t0". One connection per path means each thread
  // reused one connection for all five of its requests.
  constexpr int kThreads = 4, kRequests = 5;
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < kRequests; ++j) {
        auto r = Get(server.url("/t" + std::to_string(i)));
        if (r.ok() && r->body == "ok") ++answered;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), kThreads * kRequests);
  std::map<std::string, std::set<int>> connections_by_path;
  for (const auto& r : server.requests()) {
    connections_by_path[r.head.substr(0, r.head.find(' ', 4))].insert(r.connection);
  }
  ASSERT_EQ(connections_by_path.size(), size_t{kThreads});
  for (const auto& [path, connections] : connections_by_path) {
    EXPECT_EQ(connections.size(), 1u) << path;
  }
}

TEST_F(HttpTest, AnswerWithoutLengthHasNone) {
  // With Connection: close and no Content-Length, the body is read until the server closes, and
  // content_length stays empty rather than 0.
  ScriptedHttpServer server("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nstreamed");
  auto r = Get(server.url());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "streamed");
  EXPECT_FALSE(r->content_length.has_value());
}

TEST_F(HttpTest, RefusesBadRequestsBeforeSending) {
  ScriptedHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  struct Case {
    HttpRequest request;
    std::string error;
  };
  // A CR LF inside a value would start a second header line, a space is not allowed in a name, and
  // ftp is not a supported scheme. Each error begins with the method as Get, then the quoted URL.
  // The empty request log afterwards shows all three were refused before any byte was sent.
  const Case cases[] = {
      {{"GET", server.url(), {{"X-A", "1\r\nX-Injected: 1"}}, "", 1s},
       "Get \"" + server.url() + "\": net/http: invalid header field value for \"X-A\""},
      {{"GET", server.url(), {{"Bad Name", "1"}}, "", 1s},
       "Get \"" + server.url() + "\": net/http: invalid header field name \"Bad Name\""},
      {{"GET", "ftp://127.0.0.1/", {}, "", 1s},
       "Get \"ftp://127.0.0.1/\": unsupported protocol scheme \"ftp\""},
  };
  for (const auto& c : cases) {
    auto r = Do(c.request);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpTest, RefusedConnectionIsADialErrorLoggedAtDebug) {
  testing::LogCapture logs;
  // The test relies on nothing listening on the port from FreeTcpPort, so the connect is refused,
  // the error carries the refused kind, and the failed dial is logged once at DEBUG.
  int port = testing::FreeTcpPort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  auto r = Get("http://" + addr + "/x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Get \"http://" + addr + "/x\": dial tcp " + addr + ": connect: connection refused");
  EXPECT_TRUE(r.error().Is(ErrorKind::kConnectionRefused));
  EXPECT_EQ(logs.Messages("DEBUG"),
            std::vector<std::string>{"Dial(true, tcp, " + addr + ", 30s, 0s) failed: dial tcp " +
                                     addr + ": connect: connection refused"});
}

TEST_F(HttpTest, EveryPhaseIsHeldToItsLimit) {
  // A listener with a full backlog leaves the TCP connect pending, so the dial limit fires. A
  // silent listener never writes, so an https request stalls in the handshake and an http request
  // stalls waiting for headers. Each case must report the timeout of its own phase.
  SilentListener silent;
  SilentListener full(SilentListener::Backlog::kFull);
  std::string silent_port = std::to_string(silent.port());
  struct Case {
    std::string url;
    std::string error;  // after the Get "url": prefix
    ErrorKind kind;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(full.port()) + "/",
       "dial tcp 127.0.0.1:" + std::to_string(full.port()) + ": i/o timeout", ErrorKind::kTimeout},
      {"https://127.0.0.1:" + silent_port + "/", "net/http: TLS handshake timeout",
       ErrorKind::kTimeout},
      {"http://127.0.0.1:" + silent_port + "/", "net/http: timeout awaiting response headers",
       ErrorKind::kTimeout},
  };
  SetTransportTimeouts({.dial = 50ms, .tls_handshake = 50ms, .response_header = 50ms});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = Get(c.url);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Get \"" + c.url + "\": " + c.error);
    EXPECT_TRUE(r.error().Is(c.kind));
  }
}

TEST_F(HttpTest, OverallLimitCancelsTheRequestWithWarnings) {
  testing::LogCapture logs;
  // The head promises 100 bytes but only the 9 of "only part" follow. Reading the body therefore
  // waits until the 100 ms overall limit cancels the request.
  ScriptedHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part");
  auto r = Do(HttpRequest{"GET", server.url("/slow?q=1"), {}, "", 100ms});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Get \"" + server.url("/slow?q=1") +
                "\": net/http: request canceled (Client.Timeout or context cancellation while "
                "reading body)");
  // Cancelling logs exactly two warnings that name the path and query without the host. Only the
  // beginning of the second warning is checked.
  auto warnings = logs.Messages("WARN");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "Cancelling request with uri \"/slow?q=1\"");
  EXPECT_TRUE(
      warnings[1].starts_with("Request with uri \"/slow?q=1\" successfully cancelled after "))
      << warnings[1];
}

TEST_F(HttpTest, SocksProxyCarriesRequestsToTheTlsServer) {
  ScopedEnv cert_file("SSL_CERT_FILE", certs_->ca);
  // Ignored in this mode: the setting names the proxy for every destination.
  ScopedEnv no_proxy("NO_PROXY", "localhost");
  testing::Danted danted;
  // Both scheme spellings are stored as socks5h. Each round opens one connection through the
  // proxy, which is why the log count below must be 2.
  for (std::string scheme : {"socks5", "socks"}) {
    SCOPED_TRACE(scheme);
    ASSERT_TRUE(NetSetup(scheme + "://" + danted.addr(), false, false).ok());
    EXPECT_EQ(*ProxyFor(tls_->url()), "socks5h://" + danted.addr());
    auto r = Get(tls_->url());
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, "200 ok");
  }
  // The proxy carried both connections (its log names the destination it resolved), NO_PROXY
  // notwithstanding.
  std::string log = danted.log();
  std::string destination = " 127.0.0.1." + std::to_string(tls_->port()) + "\n";
  int carried = 0;
  for (size_t at = log.find(destination); at != std::string::npos;
       at = log.find(destination, at + 1)) {
    ++carried;
  }
  EXPECT_EQ(carried, 2) << log;
}

TEST_F(HttpTest, SocksProxyWithUserAndPassword) {
  ScopedEnv cert_file("SSL_CERT_FILE", certs_->ca);
  testing::Microsocks microsocks("agent", "pr0xy-pw");
  // Correct credentials get through. A wrong password and missing credentials fail with different
  // SOCKS5 messages, and neither message contains the password.
  ASSERT_TRUE(NetSetup("socks5://agent:pr0xy-pw@" + microsocks.addr(), false, false).ok());
  auto r = Get(tls_->url());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, "200 ok");

  ASSERT_TRUE(NetSetup("socks5://agent:wrong@" + microsocks.addr(), false, false).ok());
  r = Get(tls_->url());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Get \"" + tls_->url() + "\": proxy: SOCKS5 proxy at " +
                                     microsocks.addr() + " rejected username/password");
  ASSERT_TRUE(NetSetup("socks5://" + microsocks.addr(), false, false).ok());
  r = Get(tls_->url());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Get \"" + tls_->url() + "\": proxy: SOCKS5 proxy at " +
                                     microsocks.addr() + " requires authentication");
}

TEST_F(HttpTest, AutoTakesSocksFromTheEnvironmentWithItsBypassList) {
  ScriptedHttpServer server("HTTP/1.1 204 No Content\r\n\r\n");
  std::string dead = "127.0.0.1:" + std::to_string(testing::FreeTcpPort());
  ScopedEnv all_proxy("ALL_PROXY", dead);
  std::string url = "http://localhost:" + std::to_string(server.port()) + "/";
  {
    ScopedEnv no_proxy("NO_PROXY", "10.0.0.0/8");
    ASSERT_TRUE(NetSetup("auto", false, false).ok());
    auto r = Get(url);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "Get \"" + url + "\": dial tcp " + dead + ": connect: connection refused");
  }
  // Adding localhost after a comma and a space puts the server on the bypass list. ProxyFor then
  // gives no proxy and the request reaches the server directly.
  ScopedEnv no_proxy("NO_PROXY", "10.0.0.0/8, localhost");
  ASSERT_TRUE(NetSetup("auto", false, false).ok());
  EXPECT_EQ(*ProxyFor(url), "");
  auto r = Get(url);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status_code, 204);
}

TEST_F(HttpTest, AutoWithoutSocksVariablesFollowsTheHttpRules) {
  ScopedEnv cert_file("SSL_CERT_FILE", certs_->ca);
  std::string dead = "127.0.0.1:" + std::to_string(testing::FreeTcpPort());
  // In auto mode without SOCKS variables, an HTTPS_PROXY without a scheme is read as an http proxy
  // for https URLs only. A host listed in NO_PROXY goes direct, and so does every http URL.
  ScopedEnv https_proxy("HTTPS_PROXY", dead);
  ScopedEnv no_proxy("NO_PROXY", "db.internal");
  ASSERT_TRUE(NetSetup("auto", false, false).ok());
  EXPECT_EQ(*ProxyFor("https://api.example.com/v1"), "http://" + dead);
  EXPECT_EQ(*ProxyFor("https://db.internal/"), "");
  EXPECT_EQ(*ProxyFor("http://api.example.com/"), "");
  // Loopback destinations go direct.
  auto r = Get(tls_->url());
  ASSERT_TRUE(r.ok()) << r.error().message();

  // Without "auto" the variables mean nothing.
  ScopedEnv all_proxy("ALL_PROXY", dead);
  ASSERT_TRUE(NetSetup("", false, false).ok());
  EXPECT_EQ(*ProxyFor("https://api.example.com/v1"), "");
}

TEST_F(HttpTest, ConnectProxyTunnelsToTheTlsServer) {
  ScopedEnv cert_file("SSL_CERT_FILE", certs_->ca);
  testing::Tinyproxy tinyproxy;
  ASSERT_TRUE(NetSetup("http://" + tinyproxy.addr(), false, false).ok());
  EXPECT_EQ(*ProxyFor("https://169.254.169.254/latest"), "");
  auto r = Get(tls_->url());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, "200 ok");
  // The proxy's log shows the tunnel was requested by the host name localhost and the port, not by
  // a resolved address.
  EXPECT_NE(tinyproxy.log().find("CONNECT localhost:" + std::to_string(tls_->port())),
            std::string::npos)
      << tinyproxy.log();
}

// A request with a proxy rule of its own follows that rule whatever NetSetup chose: clients that
// run before NetSetup (the parameter store) follow the environment as the platform's clients do.
TEST_F(HttpTest, ARequestsOwnProxyRuleReplacesTheSettings) {
  testing::TempDir dir;
  testing::TestCertificates certs(dir, "DNS:localhost,IP:0.0.0.0");
  TlsWwwServer server(certs);
  ScopedEnv cert_file("SSL_CERT_FILE", certs.ca);
  testing::Tinyproxy tinyproxy;
  // 0.0.0.0 reaches this host's loopback, but is no loopback address (those always go direct).
  const std::string url = server.url("0.0.0.0");
  const std::string tunnel = "CONNECT 0.0.0.0:" + std::to_string(server.port());
  std::map<std::string, std::string> env;
  // Each call builds a rule that reads the map by reference, so assigning env before a request
  // changes what the rule sees. Unset names read as empty.
  auto rule = [&env] {
    return proxy::EnvironmentRule([&env](const std::string& name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    });
  };
  // Counts every CONNECT to the server in the proxy log so far, so the count is cumulative across
  // cases.
  auto tunnels = [&] {
    std::string log = tinyproxy.log();
    std::size_t n = 0;
    for (std::size_t at = 0; (at = log.find(tunnel, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  struct Case {
    std::string what;
    std::map<std::string, std::string> env;
    std::size_t tunnels;  // after the request
  };
  // Expected counts run 1, 2, 2, 2. Upper-case HTTPS_PROXY tunnels, and the lower-case name with a
  // scheme tunnels again. The NO_PROXY entry and an HTTP_PROXY meant only for http URLs both go
  // direct, leaving the count unchanged.
  for (const Case& c : {
           Case{"HTTPS_PROXY", {{"HTTPS_PROXY", tinyproxy.addr()}}, 1},
           Case{"https_proxy", {{"https_proxy", "http://" + tinyproxy.addr()}}, 2},
           Case{"NO_PROXY lists the host",
                {{"HTTPS_PROXY", tinyproxy.addr()}, {"NO_PROXY", "db.internal, 0.0.0.0"}},
                2},
           Case{"HTTP_PROXY is for http URLs", {{"HTTP_PROXY", tinyproxy.addr()}}, 2},
       }) {
    SCOPED_TRACE(c.what);
    env = c.env;
    // The process-wide settings name a proxy that is not there: the rule replaces them.
    ASSERT_TRUE(
        NetSetup("http://127.0.0.1:" + std::to_string(testing::FreeTcpPort()), false, false).ok());
    auto r = DoWithProxyRule(HttpRequest{"GET", url, {}, "", 10s}, rule());
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, "200 ok");
    EXPECT_EQ(tunnels(), c.tunnels) << tinyproxy.log();
  }

  env = {{"HTTPS_PROXY", "127.0.0.1:" + std::to_string(testing::FreeTcpPort())}};
  auto r = DoWithProxyRule(HttpRequest{"GET", url, {}, "", 10s}, rule());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("proxyconnect"), std::string::npos) << r.error().message();
}

TEST_F(HttpTest, ConnectProxyWithBasicAuthentication) {
  ScopedEnv cert_file("SSL_CERT_FILE", certs_->ca);
  testing::Tinyproxy tinyproxy("agent", "tunnel-pw");
  // Credentials in the setting are sent to the proxy. Without them the proxy answers 407, and only
  // the message up to that code is checked.
  ASSERT_TRUE(NetSetup("http://agent:tunnel-pw@" + tinyproxy.addr(), false, false).ok());
  auto r = Get(tls_->url());
  ASSERT_TRUE(r.ok()) << r.error().message();

  ASSERT_TRUE(NetSetup("http://" + tinyproxy.addr(), false, false).ok());
  r = Get(tls_->url());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with(
      "Get \"" + tls_->url() + "\": proxyconnect: HTTP proxy at " + tinyproxy.addr() +
      " refused the tunnel to localhost:" + std::to_string(tls_->port()) + ": 407 "))
      << r.error().message();
}

std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}

TEST_F(HttpTest, SocksRepliesBecomeTheDocumentedErrors) {
  const std::string ok_greeting = Bytes({5, 0});
  // Builds a reply with the given code as its second byte and the given bound-address type as its
  // fourth. The cases below pair each code with its message.
  auto connect_reply = [](int code, int type = 1) {
    return Bytes({5, code, 0, type, 127, 0, 0, 1, 0, 80});
  };
  struct Case {
    std::string name;
    SocksScript script;
    std::string error;  // after "proxy: SOCKS5 proxy at ADDR " unless it starts with "proxy:"
  };
  // A script lists what the fake proxy sends back at each step: the greeting reply, the
  // authentication reply and the connect reply. An empty string closes the connection at that
  // step, which gives the EOF cases. Code 9, outside the listed codes, maps to unknown error.
  const Case cases[] = {
      {"method 255", {Bytes({5, 255}), {}, {}}, "requires authentication"},
      {"bad version", {Bytes({4, 0}), {}, {}}, "has unexpected version"},
      {"general failure",
       {ok_greeting, {}, connect_reply(1)},
       "failed to connect: general failure"},
      {"forbidden", {ok_greeting, {}, connect_reply(2)}, "failed to connect: connection forbidden"},
      {"network", {ok_greeting, {}, connect_reply(3)}, "failed to connect: network unreachable"},
      {"host", {ok_greeting, {}, connect_reply(4)}, "failed to connect: host unreachable"},
      {"refused", {ok_greeting, {}, connect_reply(5)}, "failed to connect: connection refused"},
      {"ttl", {ok_greeting, {}, connect_reply(6)}, "failed to connect: TTL expired"},
      {"command", {ok_greeting, {}, connect_reply(7)}, "failed to connect: command not supported"},
      {"address type",
       {ok_greeting, {}, connect_reply(8)},
       "failed to connect: address type not supported"},
      {"code 9", {ok_greeting, {}, connect_reply(9)}, "failed to connect: unknown error"},
      {"bound address type 7",
       {ok_greeting, {}, connect_reply(0, 7)},
       "proxy: got unknown address type from SOCKS5 proxy at ADDR"},
      {"closed after greeting",
       {std::string(), {}, {}},
       "proxy: failed to read from SOCKS5 proxy at ADDR: EOF"},
      {"closed after connect request",
       {ok_greeting, {}, std::string()},
       "proxy: failed to read from SOCKS5 proxy at ADDR: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSocksPeer peer(c.script);
    ASSERT_TRUE(NetSetup("socks5://" + peer.addr(), false, false).ok());
    auto r = Get("http://api.example.com:8080/");
    ASSERT_FALSE(r.ok());
    // ADDR in the expected text is replaced by the peer's real address. Only a prefix is compared,
    // since more text may follow.
    std::string want =
        c.error.starts_with("proxy:") ? c.error : "proxy: SOCKS5 proxy at ADDR " + c.error;
    want.replace(want.find("ADDR"), 4, peer.addr());
    EXPECT_TRUE(r.error().message().starts_with("Get \"http://api.example.com:8080/\": " + want))
        << r.error().message();
  }
}

TEST_F(HttpTest, SocksGreetingOffersPasswordOnlyWhenItFits) {
  struct Case {
    std::string userinfo;
    std::vector<std::string> messages;
  };
  std::string long_user(256, 'u');
  // The username length goes into one byte, as the 5 before "agent" and the 2 before "pw" show. A
  // 256-byte name cannot fit, so the greeting offers only the no-authentication method, just as
  // with no credentials.
  const Case cases[] = {
      {"", {Bytes({5, 1, 0})}},
      {"agent:pw@", {Bytes({5, 2, 0, 2}), Bytes({1, 5}) + "agent" + Bytes({2}) + "pw"}},
      {long_user + ":pw@", {Bytes({5, 1, 0})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.userinfo.size());
    bool password = c.messages.size() > 1;
    // The peer accepts the method the client is expected to pick and accepts the password. It then
    // answers the connect with code 5, so each request fails right after the connect request,
    // which is the last message received.
    FakeSocksPeer peer(
        {Bytes({5, password ? 2 : 0}), Bytes({1, 0}), Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})});
    ASSERT_TRUE(NetSetup("socks5://" + c.userinfo + peer.addr(), false, false).ok());
    auto r = Get("http://api.example.com:8080/");
    ASSERT_FALSE(r.ok());
    auto got = peer.received();
    ASSERT_EQ(got.size(), c.messages.size() + 1);
    // In that final connect request, 15 is the length of "api.example.com" and the bytes 0x1f,
    // 0x90 are 8080, the port, high byte first.
    for (size_t i = 0; i < c.messages.size(); ++i) EXPECT_EQ(got[i], c.messages[i]) << i;
    // The destination name goes to the proxy unresolved.
    EXPECT_EQ(got.back(), Bytes({5, 1, 0, 3, 15}) + "api.example.com" + Bytes({0x1f, 0x90}));
  }
}

TEST_F(HttpTest, SilentSocksProxyIsHeldToTheHandshakeLimit) {
  // The first step is std::nullopt, and the peer never answers the greeting. The SOCKS handshake
  // is held to the TLS handshake limit. For http the error names the proxy with an i/o timeout,
  // and for https it reads as a TLS handshake timeout.
  FakeSocksPeer peer({std::nullopt, {}, {}});
  SetTransportTimeouts({.tls_handshake = 50ms});
  ASSERT_TRUE(NetSetup("socks5://" + peer.addr(), false, false).ok());
  auto r = Get("http://api.example.com/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Get \"http://api.example.com/\": proxy: SOCKS5 proxy at " +
                                     peer.addr() + ": i/o timeout");
  r = Get("https://api.example.com/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Get \"https://api.example.com/\": net/http: TLS handshake timeout");
}

TEST_F(HttpTest, ProxyPasswordsNeverReachTheLogOrTheErrors) {
  testing::LogCapture logs;
  // Two dead proxies with the password in their settings produce dial errors, and three malformed
  // settings produce parse errors. Every message and the whole log file are then searched for the
  // password. errors[2] shows the user info is stripped before the address is quoted.
  const std::string secret = "s3cret-Pw";
  std::string dead = "127.0.0.1:" + std::to_string(testing::FreeTcpPort());
  std::vector<std::string> errors;
  for (std::string setting :
       {"socks5://u:" + secret + "@" + dead, "http://u:" + secret + "@" + dead}) {
    ASSERT_TRUE(NetSetup(setting, false, false).ok());
    auto r = Get(tls_->url());
    ASSERT_FALSE(r.ok());
    errors.push_back(r.error().message());
  }
  for (std::string setting : {"socks5://u:" + secret + "@h:0", "http://u:" + secret + "@h:x",
                              "socks5://u:" + secret + "@[::1"}) {
    auto st = NetSetup(setting, false, false);
    ASSERT_FALSE(st.ok());
    errors.push_back(st.error().message());
  }
  for (const auto& e : errors) EXPECT_EQ(e.find(secret), std::string::npos) << e;
  EXPECT_EQ(errors[0],
            "Get \"" + tls_->url() + "\": dial tcp " + dead + ": connect: connection refused");
  EXPECT_EQ(errors[1], "Get \"" + tls_->url() + "\": proxyconnect tcp: dial tcp " + dead +
                           ": connect: connection refused");
  EXPECT_EQ(errors[2], "proxy: invalid port in h:0");
  std::string log = testing::ReadFile(logs.path());
  EXPECT_NE(log.find("Dial(false, tcp, " + dead + ", 30s, 0s) failed"), std::string::npos) << log;
  EXPECT_NE(log.find("Dial(true, tcp, " + dead + ", 30s, 0s) failed"), std::string::npos) << log;
  EXPECT_EQ(log.find(secret), std::string::npos) << log;
}

TEST_F(HttpTest, UnusableProxySettings) {
  struct Case {
    std::string setting, error;
  };
  // A setting without a scheme reads its host as the scheme, and ports 0 and 99999 are refused as
  // invalid. A non-numeric port fails URL parsing, and a scheme with no host is refused as an
  // address.
  const Case cases[] = {
      {"ftp://proxy:21", "unknown scheme ftp"},
      {"localhost:1080", "unknown scheme localhost"},
      {"socks5://proxy:0", "proxy: invalid port in proxy:0"},
      {"socks5://proxy:99999", "proxy: invalid port in proxy:99999"},
      {"http://proxy:x", "parse \"http://proxy:x\": invalid port \":x\" after host"},
      {"http://", "invalid proxy address \"http:\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    auto st = NetSetup(c.setting, false, false);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.error);
  }
}

}  // namespace
}  // namespace pd::xnet
