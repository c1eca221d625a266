// The outbound transport against real peers on loopback: a TLS server trusted through
// SSL_CERT_FILE, scripted HTTP servers, listeners that never answer, SOCKS5 and CONNECT proxies.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "host/log_capture.h"
#include "net/http.h"
#include "support/http_peer.h"
#include "support/support.h"

namespace pd::xnet {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedHttpServer;
using testing::SilentListener;
using testing::TlsWwwServer;

// Sets an environment variable for the life of the object and restores the old value.
class ScopedEnv {
 public:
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

TEST_F(HttpTest, EmbeddedBundleIsTheBuildMachinesRoots) {
  std::string_view bundle = EmbeddedCaBundle();
  EXPECT_EQ(bundle, testing::ReadFile("/etc/ssl/certs/ca-certificates.crt"));
  EXPECT_NE(bundle.find("-----BEGIN CERTIFICATE-----"), std::string_view::npos);
}

TEST_F(HttpTest, SendsTheRequestAsGivenAndReturnsTheAnswerUnfollowed) {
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
  EXPECT_EQ(r->status_code, 302);
  EXPECT_EQ(r->status, "302 Found");
  EXPECT_EQ(r->Header("location"), "/elsewhere");
  EXPECT_EQ(r->Header("X-PD-META"), "a");
  EXPECT_EQ(r->body, "moved");
  EXPECT_EQ(r->content_length, 5u);

  auto head = Do(HttpRequest{"HEAD", server.url("/h"), {}, "", 10s});
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_EQ(head->body, "");

  auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].head,
            "POST /v1/events?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                "\r\nContent-Type: application/json\r\nAuthorization: Bearer t0ken\r\n"
                "X-Empty:\r\nContent-Length: 7");
  EXPECT_EQ(got[0].body, "{\"a\":1}");
  EXPECT_EQ(got[1].head.substr(0, got[1].head.find("\r\n")), "HEAD /h HTTP/1.1");
  EXPECT_EQ(got[1].connection, got[0].connection) << "the connection was not kept alive";
}

TEST_F(HttpTest, AnswerWithoutLengthHasNone) {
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
  ScriptedHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part");
  auto r = Do(HttpRequest{"GET", server.url("/slow?q=1"), {}, "", 100ms});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Get \"" + server.url("/slow?q=1") +
                "\": net/http: request canceled (Client.Timeout or context cancellation while "
                "reading body)");
  auto warnings = logs.Messages("WARN");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "Cancelling request with uri \"/slow?q=1\"");
  EXPECT_TRUE(
      warnings[1].starts_with("Request with uri \"/slow?q=1\" successfully cancelled after "))
      << warnings[1];
}

}  // namespace
}  // namespace pd::xnet
