// The connection against a real redis-server on loopback: plain, with a password, and over TLS
// with a throwaway certificate authority.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "resp/conn.h"
#include "support/support.h"

namespace pd::redis {
namespace {

using namespace std::chrono_literals;
using testing::RedisServer;

// Dials over TCP with the given options and turns any dial failure into an exception whose message
// starts with "dial: ", so a test cannot go on without a connection; on success the caller owns
// the connection.
std::unique_ptr<Conn> MustDial(const std::string& addr,
                               std::initializer_list<DialOption> options = {}) {
  auto c = Dial("tcp", addr, options);
  if (!c) throw std::runtime_error("dial: " + c.error().message());
  return std::move(*c);
}

// Each reply type comes back as its own Reply kind. The bulk value holds CR LF, so it must be read
// by its length, not up to a line end. Arguments of other types go out as text: 1.5 as "1.5", true
// as "1", nullptr as "". RPUSH answers 3, the new list length.
TEST(ConnIntegrationTest, RepliesOfEveryKindFromARealServer) {
  RedisServer server;
  auto c =
      MustDial(server.addr(), {DialConnectTimeout(5s), DialReadTimeout(5s), DialWriteTimeout(5s)});
  EXPECT_EQ(c->Do("PING").reply, Reply::Status("PONG"));
  EXPECT_EQ(c->Do("SET", "k", "a\r\nb").reply, Reply::Status("OK"));
  EXPECT_EQ(c->Do("GET", "k").reply, Reply::Bulk("a\r\nb"));
  EXPECT_EQ(c->Do("GET", "missing").reply, Reply::Nil());
  EXPECT_EQ(c->Do("INCRBY", "n", -7).reply, Reply::Integer(-7));
  EXPECT_EQ(c->Do("RPUSH", "l", 1.5, true, nullptr).reply, Reply::Integer(3));
  EXPECT_EQ(c->Do("LRANGE", "l", 0, -1).reply,
            Reply::Array({Reply::Bulk("1.5"), Reply::Bulk("1"), Reply::Bulk("")}));

  // An unknown command is a server reply error of kind kServerReply, while Err() stays empty
  // because a server error does not break the connection.
  Response unknown = c->Do("NOPE");
  ASSERT_TRUE(unknown.err);
  EXPECT_EQ(unknown.err->kind(), ErrorKind::kServerReply);
  // rfind with position 0 is a prefix test: the server may add more text after the command name.
  EXPECT_EQ(unknown.err->message().rfind("ERR unknown command 'NOPE'", 0), 0u)
      << unknown.err->message();
  EXPECT_FALSE(c->Err());  // still usable
  Result<std::string> info = String(c->Do("INFO"));
  ASSERT_TRUE(info);
  EXPECT_NE(info->find("redis_version:"), std::string::npos);
  // CONFIG GET * answers name/value pairs, so a real server gives well over 100 elements and
  // always an even count.
  StringsResult config = Strings(c->Do("CONFIG", "GET", "*"));
  ASSERT_TRUE(config.ok());
  EXPECT_GT(config.values.size(), 100u);
  EXPECT_EQ(config.values.size() % 2, 0u);
}

// Send only queues. Do flushes the queue and reads every pending reply before its own. The reply
// is GET's, and err is the first server error among them: INCR fails on the string value "x".
TEST(ConnIntegrationTest, PipelinedCommandsReportTheFirstServerError) {
  RedisServer server;
  auto c = MustDial(server.addr());
  ASSERT_TRUE(c->Send("SET", "s", "x"));
  ASSERT_TRUE(c->Send("INCR", "s"));
  Response r = c->Do("GET", "s");
  EXPECT_EQ(r.reply, Reply::Bulk("x"));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "ERR value is not an integer or out of range");

  // After Send and Flush, each Receive reads exactly one reply, in the order the commands were
  // sent.
  ASSERT_TRUE(c->Send("PING"));
  ASSERT_TRUE(c->Send("ECHO", "e"));
  ASSERT_TRUE(c->Flush());
  EXPECT_EQ(c->Receive().reply, Reply::Status("PONG"));
  EXPECT_EQ(c->Receive().reply, Reply::Bulk("e"));
  // An empty command sends nothing and reads every pending reply, in order, into one array; a
  // server error stays in it as an error reply and fails nothing.
  ASSERT_TRUE(c->Send("INCR", "s"));
  ASSERT_TRUE(c->Send("ECHO", "after"));
  Response pending = c->Do("");
  EXPECT_FALSE(pending.err) << pending.err->message();
  EXPECT_EQ(pending.reply,
            Reply::Array({Reply::ErrorReply("ERR value is not an integer or out of range"),
                          Reply::Bulk("after")}));
  // If Do("") had left a reply unread, this PING would get that reply instead of PONG.
  EXPECT_EQ(c->Do("PING").reply, Reply::Status("PONG")) << "a pending reply was left unread";
  // With nothing queued, the empty command succeeds without reading anything.
  Response nothing_pending = c->Do("");
  EXPECT_TRUE(nothing_pending.ok());
}

// DialPassword sends AUTH during Dial. A wrong password makes Dial itself fail with the server's
// WRONGPASS line. Without a password, Dial succeeds and the first command gets NOAUTH.
TEST(ConnIntegrationTest, PasswordIsSentWithAuthOnConnect) {
  RedisServer server({"--requirepass", "s3cret"});
  auto good = MustDial(server.addr(), {DialPassword("s3cret")});
  EXPECT_EQ(good->Do("PING").reply, Reply::Status("PONG"));

  auto bad = Dial("tcp", server.addr(), {DialPassword("wrong")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "WRONGPASS invalid username-password pair or user is disabled.");
  EXPECT_EQ(bad.error().kind(), ErrorKind::kServerReply);

  auto none = MustDial(server.addr());
  Response r = none->Do("PING");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "NOAUTH Authentication required.");
}

// Renaming AUTH to the empty name removes it, so the server answers AUTH with "unknown command"
// and echoes the start of its arguments. Whatever the password's shape, the error must show '****'
// in its place.
TEST(ConnIntegrationTest, AServerWithoutAuthNeverEchoesThePasswordBack) {
  RedisServer server({"--rename-command", "AUTH", ""});
  const std::string short_canary = "canary-7f3a";
  const std::string long_canary = "canary-" + std::string(300, 'q');  // the server cuts it short
  // The server turns line breaks into blanks in its error line.
  const std::string broken_canary = "can ary\r\n'7f\"3a\r";
  const std::string long_broken_canary = "can\r\nary " + std::string(300, 'q');
  for (const std::string& password :
       {short_canary, long_canary, broken_canary, long_broken_canary}) {
    // The message must be the same for all four passwords: long, broken and plain ones all
    // collapse to the single mask.
    auto failed = Dial("tcp", server.addr(), {DialPassword(password)});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "ERR unknown command 'AUTH', with args beginning with: '****' ");
    EXPECT_EQ(failed.error().kind(), ErrorKind::kServerReply);
  }
}

// The first connection shows that INFO all is over 2000 bytes. The tight one still handles the
// small CONFIG GET maxmemory reply, but INFO all goes past max_bytes, which is a protocol error
// that breaks the connection. The last one has only an element limit, which CONFIG GET * exceeds.
TEST(ConnIntegrationTest, AReplyOverTheLimitBreaksTheConnection) {
  RedisServer server;
  auto roomy = MustDial(server.addr(), {DialReadTimeout(5s)});
  Response info = roomy->Do("INFO", "all");
  ASSERT_TRUE(info.ok()) << info.err->message();
  ASSERT_GT(info.reply.str.size(), 2000u);

  auto tight = MustDial(server.addr(), {DialReadTimeout(5s),
                                        DialReplyLimits({.max_bytes = 2000, .max_elements = 50})});
  EXPECT_TRUE(tight->Do("CONFIG", "GET", "maxmemory").ok());
  Response too_long = tight->Do("INFO", "all");
  ASSERT_TRUE(too_long.err);
  EXPECT_EQ(too_long.err->message(),
            "kvwire: reply larger than 2000 bytes (possible server error or unsupported "
            "concurrent read by application)");
  EXPECT_EQ(too_long.err->kind(), ErrorKind::kProtocol);
  EXPECT_TRUE(tight->Err()) << "the connection is broken";

  auto few = MustDial(server.addr(), {DialReadTimeout(5s), DialReplyLimits({.max_elements = 50})});
  Response too_many = few->Do("CONFIG", "GET", "*");
  ASSERT_TRUE(too_many.err);
  EXPECT_EQ(too_many.err->message(),
            "kvwire: reply of more than 50 elements (possible server error or unsupported "
            "concurrent read by application)");
}

// A redis-server that speaks TLS only, on `port`, with the certificate made for it.
std::vector<std::string> TLSOnly(const testing::TestCertificates& certs, int port) {
  // Port 0 turns off the plain TCP listener. With tls-auth-clients off, clients need no
  // certificate of their own.
  return {"--port",
          "0",
          "--tls-port",
          std::to_string(port),
          "--tls-cert-file",
          certs.cert,
          "--tls-key-file",
          certs.key,
          "--tls-ca-cert-file",
          certs.ca,
          "--tls-auth-clients",
          "no"};
}

// Writes into a TLS connection whose server was killed until a write fails; the process lives.
void WriteToAKilledTLSServer() {
  // Runs in the death-test child and reports by exit code: 3 if PING failed, 4 if the server did
  // not die, 5 if no write failed within 500 tries of about 10 ms each, and 0 if a write failure
  // came back as an error. A SIGPIPE would end the child by signal instead, failing
  // ExitedWithCode(0).
  testing::TempDir dir;
  testing::TestCertificates certs(dir);
  const int port = testing::FreeTcpPort();
  RedisServer server(TLSOnly(certs, port));
  auto c = MustDial("127.0.0.1:" + std::to_string(port),
                    {DialUseTLS(true), DialTLSSkipVerify(true), DialConnectTimeout(5s),
                     DialReadTimeout(5s), DialWriteTimeout(5s)});
  if (c->Do("PING").reply != Reply::Status("PONG")) _exit(3);
  // SIGKILL gives the server no chance to close the TLS session in order, so the client's writes
  // meet a dead peer.
  server.process().Signal(SIGKILL);
  if (!server.process().Wait(10s)) _exit(4);
  // The first write after the peer went away draws its reset; a later one meets the broken pipe.
  for (int i = 0; i < 500; ++i) {
    // Either call returning false is the expected outcome: the failure came back as an error
    // value.
    if (!c->Send("PING") || !c->Flush()) _exit(0);
    std::this_thread::sleep_for(10ms);
  }
  _exit(5);
}

TEST(ConnIntegrationTest, AWriteToAResetTLSConnectionIsAnErrorNotTheEndOfTheProcess) {
  // The threadsafe style starts the child by running the test binary again instead of forking a
  // process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(WriteToAKilledTLSServer(), ::testing::ExitedWithCode(0), "");
}

// Dialled by name with the test authority's CA file, the handshake verifies both chain and name.
// The 20000-byte ECHO is larger than one TLS record (16 KiB at most), so reads must span records.
TEST(ConnIntegrationTest, TLSVerifiesTheCertificateAndTheHostName) {
  testing::TempDir dir;
  testing::TestCertificates certs(dir);
  const int port = testing::FreeTcpPort();
  RedisServer server(TLSOnly(certs, port));
  const std::string by_name = "localhost:" + std::to_string(port);
  const std::string by_ip = "127.0.0.1:" + std::to_string(port);

  auto trusted = MustDial(by_name, {DialUseTLS(true), DialTLSCAFile(certs.ca),
                                    DialConnectTimeout(5s), DialReadTimeout(5s)});
  EXPECT_EQ(trusted->Do("PING").reply, Reply::Status("PONG"));
  EXPECT_EQ(trusted->Do("ECHO", std::string(20000, 'e')).reply.str.size(), 20000u);

  // Without a CA file the self-signed chain is refused. Dialled by IP with the CA, the chain is
  // trusted but the address check fails. With verification skipped, the IP dial works.
  struct Case {
    std::string addr;
    std::vector<DialOption> options;
    std::string want_error;  // empty: the dial works
  } cases[] = {
      {by_name,
       {DialUseTLS(true)},
       "tls: failed to verify certificate: self-signed certificate in certificate chain"},
      {by_ip,
       {DialUseTLS(true), DialTLSCAFile(certs.ca)},
       "tls: failed to verify certificate: IP address mismatch"},
      {by_ip, {DialUseTLS(true), DialTLSSkipVerify(true)}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr + " " + c.want_error);
    auto conn = Dial("tcp", c.addr, c.options);
    // A non-empty want_error means Dial must fail with exactly that message; the case then skips
    // the PING.
    if (!c.want_error.empty()) {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_EQ((*conn)->Do("PING").reply, Reply::Status("PONG"));
  }

  // A plain client on the TLS port gets an error, not a hang.
  auto plain = MustDial(by_ip, {DialReadTimeout(5s)});
  // The plain PING reaches a TLS listener, which does not wait out the 5 s read deadline: the
  // error is asserted to be of some kind other than kTimeout.
  Response r = plain->Do("PING");
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err->kind(), ErrorKind::kTimeout) << r.err->message();
}

// The name check on its own: a certificate the trusted authority signed for another DNS name,
// dialled by a name (not an address, whose check is a different one).
TEST(ConnIntegrationTest, TLSRefusesACertificateForAnotherHostName) {
  // The certificate is issued only for redis.example, while the dial uses localhost, so only the
  // name check can refuse it.
  testing::TempDir dir;
  testing::TestCertificates certs(dir, "DNS:redis.example");
  const int port = testing::FreeTcpPort();
  RedisServer server(TLSOnly(certs, port));
  const std::string by_name = "localhost:" + std::to_string(port);
  auto conn =
      Dial("tcp", by_name, {DialUseTLS(true), DialTLSCAFile(certs.ca), DialConnectTimeout(5s)});
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "tls: failed to verify certificate: hostname mismatch");
  // With the checks off the same server answers: the failure above is the name check.
  auto unchecked = MustDial(by_name, {DialUseTLS(true), DialTLSSkipVerify(true),
                                      DialConnectTimeout(5s), DialReadTimeout(5s)});
  EXPECT_EQ(unchecked->Do("PING").reply, Reply::Status("PONG"));
}

}  // namespace
}  // namespace pd::redis
