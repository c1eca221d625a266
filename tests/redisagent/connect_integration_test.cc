// The Redis driver and connectToDB against real redis-servers on loopback: plain, with a password
// (from a credentials file), over TLS with a throwaway CA, a first variation refused and a later
// one working, and a server inside a network namespace of its own reached through its binding.
// The namespace case needs root (unshare, setns).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "host/bindings.h"
#include "host/log_capture.h"
#include "redisagent/connect.h"
#include "sched/checkin.h"
#include "sched/features.h"
#include "support/api_standin.h"
#include "support/support.h"

namespace pd::redisagent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pd::testing::ChildProcess;
using pd::testing::LogCapture;
using pd::testing::RedisServer;
using pd::testing::TempDir;

constexpr char kCanary[] = "Canary-5ecret-7731";

// Short timeouts so a refused or stuck dial fails within the test's time.
DriverOptions Quick() {
  DriverOptions opts;
  opts.connect_timeout = 5s;
  opts.read_timeout = 5s;
  opts.write_timeout = 5s;
  return opts;
}

// On failure this returns the error's message instead of the reply, so a comparison with "PONG"
// fails with readable text.
std::string Ping(redis::Pool& pool) {
  auto conn = pool.Get();
  auto pong = redis::String(conn->Do("PING"));
  (void)conn->Close();
  return pong ? *pong : pong.error().message();
}

// Connects and gives the variation that worked, or the error's text.
std::string Try(const Credentials& creds, const std::string& binding,
                DriverOptions opts = Quick()) {
  driver d(std::move(opts));
  auto connected = d.TryConnecting(creds, binding);
  if (!connected) return "error: " + connected.error().message();
  // The connection comes back type-erased in a std::any. any_cast throws if it holds anything
  // other than a shared_ptr<redis::Pool>.
  auto pool = std::any_cast<std::shared_ptr<redis::Pool>>(connected->conn);
  if (Ping(*pool) != "PONG") return "no PONG";
  std::string out = connected->creds.at("host") + ":" + connected->creds.at("port");
  if (connected->creds.contains("sslEnabled")) out += " " + connected->creds.at("sslEnabled");
  return out;
}

// SetupUser returns the credentials unchanged, password and root flag included.
TEST(RedisDriverTest, SetupUserKeepsTheCredentials) {
  driver d;
  EXPECT_EQ(d.HostType(), "redis");
  const Credentials creds = {{"host", "h"}, {"pass", kCanary}, {"root", "true"}};
  auto same = d.SetupUser(creds, "h:1");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, creds);
}

TEST(RedisDriverTest, WalksTheVariationsAndReportsTheFirstError) {
  RedisServer server;
  const std::string port = std::to_string(server.port());
  const std::string closed = std::to_string(pd::testing::FreeTcpPort());

  // The server has no auth, so the extra user and db still connect, and the base host and port are
  // reported.
  EXPECT_EQ(Try({{"host", "127.0.0.1"}, {"port", port}, {"user", "u"}, {"db", "3"}}, ""),
            "127.0.0.1:" + port);
  {
    LogCapture log;
    // The base is refused; the binding's port on the same host works.
    EXPECT_EQ(Try({{"host", "127.0.0.1"}, {"port", closed}}, "127.0.0.1:" + port),
              "127.0.0.1:" + port);
    const std::vector<std::string> warn = log.Messages("WARN");
    ASSERT_FALSE(warn.empty());
    // The first warning masks user and password as ":***@" and ends with the dial error of the
    // refused base port.
    EXPECT_EQ(warn[0].rfind("connection failed for :***@127.0.0.1:" + closed + "/ with ", 0), 0u)
        << warn[0];
    EXPECT_NE(warn[0].find(": dial tcp 127.0.0.1:" + closed +
                           ": connect: connection refused; will try up to "),
              std::string::npos)
        << warn[0];
    const std::vector<std::string> info = log.Messages("INFO");
    // Exactly one INFO line, for the variation that authenticated.
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].rfind("(variation ", 0), 0u) << info[0];
    EXPECT_NE(info[0].find(") authenticated with creds :***@127.0.0.1:" + port + "/"),
              std::string::npos)
        << info[0];
  }
  // Nothing to try.
  EXPECT_EQ(Try({}, ""), "error: EOF");
  // Empty credentials, or a binding that cannot be parsed, leave nothing to dial, and the error is
  // EOF.
  EXPECT_EQ(Try({{"pass", kCanary}}, "no binding here"), "error: EOF");
  // Every variation failing gives the first one's error, not the last one's.
  server.Stop();
  // With the server stopped, both the base port and the binding's port are refused. The reported
  // error names the base port, which was tried first.
  EXPECT_EQ(Try({{"host", "127.0.0.1"}, {"port", closed}}, "127.0.0.1:" + port),
            "error: dial tcp 127.0.0.1:" + closed + ": connect: connection refused");
}

TEST(RedisDriverTest, TLSIsVerifiedUnlessSkipped) {
  TempDir dir;
  pd::testing::TestCertificates certs(dir, "DNS:localhost,IP:127.0.0.1");
  TempDir other_dir;
  pd::testing::TestCertificates other(other_dir);
  const int tls_port = pd::testing::FreeTcpPort();
  RedisServer server({"--tls-port", std::to_string(tls_port), "--tls-cert-file", certs.cert,
                      "--tls-key-file", certs.key, "--tls-ca-cert-file", certs.ca,
                      "--tls-auth-clients", "no"});
  const std::string tls = std::to_string(tls_port);
  const std::string plain = std::to_string(server.port());
  DriverOptions skip = Quick();
  skip.skip_verify = true;
  struct Case {
    std::string ca;  // SSL_CERT_FILE
    Credentials creds;
    DriverOptions opts;
    std::string want;
  };
  // Cases in order: own CA verifies; foreign CA fails; foreign CA with skip_verify connects. Then
  // "True" or "1" on the plain port connect without TLS and echo the value, while "True" on the
  // TLS port fails.
  const std::vector<Case> cases = {
      {certs.ca,
       {{"host", "127.0.0.1"}, {"port", tls}, {"sslEnabled", "true"}},
       Quick(),
       "127.0.0.1:" + tls + " true"},
      {other.ca,
       {{"host", "127.0.0.1"}, {"port", tls}, {"sslEnabled", "true"}},
       Quick(),
       "error: tls: failed to verify certificate: self-signed certificate in certificate chain"},
      {other.ca,
       {{"host", "127.0.0.1"}, {"port", tls}, {"sslEnabled", "true"}},
       skip,
       "127.0.0.1:" + tls + " true"},
      // Only exactly "true" asks for TLS.
      {certs.ca,
       {{"host", "127.0.0.1"}, {"port", plain}, {"sslEnabled", "True"}},
       Quick(),
       "127.0.0.1:" + plain + " True"},
      {certs.ca,
       {{"host", "127.0.0.1"}, {"port", plain}, {"sslEnabled", "1"}},
       Quick(),
       "127.0.0.1:" + plain + " 1"},
      {certs.ca,
       {{"host", "127.0.0.1"}, {"port", tls}, {"sslEnabled", "True"}},
       Quick(),
       "error: "},
  };
  // SSL_CERT_FILE is reset for each case to choose the trusted CA. Only the prefix of `want` is
  // compared, so the last case's "error: " accepts any error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.creds.at("port") + " " + c.creds.at("sslEnabled") + " " + c.ca);
    ASSERT_EQ(setenv("SSL_CERT_FILE", c.ca.c_str(), 1), 0);
    const std::string got = Try(c.creds, "", c.opts);
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
  }
  // Unset so later tests do not inherit a CA file from this one.
  unsetenv("SSL_CERT_FILE");
}

// connectToDB with a stand-in API for its asserts and a credentials file.
class ConnectToDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(setenv("SSL_CERT_FILE", api_.ca_file().c_str(), 1), 0);
    apiclient::SetBaseURI(api_.base_uri() + "/api");
    client_ = apiclient::NewClient("token");
  }
  // Writes `file_content` as the credentials file and fills in the other ConnectOptions fields
  // that connectToDB is given.
  metricagent::ConnectOptions Options(const std::string& file_content) {
    pd::testing::WriteFile(dir_ / "creds.json", file_content);
    metricagent::ConnectOptions opts;
    opts.credentials_file = dir_ / "creds.json";
    opts.host_id = 7;
    opts.db_connection = table_.Register("DB Connection", "DB Connection");
    opts.checkins = checkin::Registry::New();
    opts.calls = &calls_;
    return opts;
  }
  std::string File(int port, const std::string& pass) {
    return json({{"host", "127.0.0.1"}, {"port", std::to_string(port)}, {"pass", pass}}).dump();
  }

  pd::testing::ApiStandin api_;
  std::unique_ptr<apiclient::Client> client_;
  features::Table table_;
  std::atomic<uint64_t> calls_{1};
  Signal cancel_;
  TempDir dir_;
};

TEST_F(ConnectToDBTest, PasswordFromTheCredentialsFile) {
  RedisServer server({"--requirepass", kCanary});
  LogCapture log;
  // Connects with the password read from the file. The server requires it, so the PING below
  // proves it was sent.
  auto pool = connectToDB(cancel_, *client_, Options(File(server.port(), kCanary)), Quick());
  ASSERT_TRUE(pool);
  EXPECT_EQ(Ping(*pool), "PONG");
  const std::vector<std::string> debug = log.Messages("DEBUG");
  // The debug dump masks the password as "****", marks the source as "file" and lists empty user
  // and db keys.
  const std::string dump =
      "trying credentials: map[string]string{\"db\":\"\", \"host\":"
      "\"127.0.0.1\", \"pass\":\"****\", \"port\":\"" +
      std::to_string(server.port()) + "\", \"source\":\"file\", \"user\":\"\"}";
  EXPECT_NE(std::find(debug.begin(), debug.end(), dump), debug.end());
  // The whole log file is searched, not just the parsed messages, so no line at any level leaks
  // the password.
  EXPECT_EQ(pd::testing::ReadFile(log.path()).find(kCanary), std::string::npos);
  ASSERT_TRUE(api_.WaitForRequests(1));
  EXPECT_EQ(api_.Requests()[0]["json"][0]["message"], "Connected to the database successfully.");
}

TEST_F(ConnectToDBTest, AWrongPasswordEndsTheProcessWithTheServersAnswer) {
  RedisServer server({"--requirepass", "the-right-one"});
  LogCapture log;
  // A no-op exit function keeps the test process alive. The fatal path is caught as ExitCalled,
  // which carries the status, and the previous function is restored afterwards.
  ExitFunc previous = SetExitFunc([](int) {});
  int status = -1;
  try {
    (void)connectToDB(cancel_, *client_, Options(File(server.port(), kCanary)), Quick());
  } catch (const ExitCalled& e) {
    status = e.status();
  }
  SetExitFunc(previous);
  EXPECT_EQ(status, 2);
  const std::vector<std::string> fatal = log.Messages("FATAL");
  ASSERT_EQ(fatal.size(), 1u);
  // The fatal line masks the password and ends with the server's WRONGPASS reply.
  EXPECT_EQ(fatal[0].rfind("cannot connect to db @ {:****@127.0.0.1:" +
                               std::to_string(server.port()) + "/} + {} : WRONGPASS",
                           0),
            0u)
      << fatal[0];
  EXPECT_EQ(pd::testing::ReadFile(log.path()).find(kCanary), std::string::npos);
  EXPECT_EQ(pd::testing::ReadFile(api_.record_file()).find(kCanary), std::string::npos);
}

// A server with AUTH renamed away quotes the password it was sent in its refusal, cut to 128
// characters; neither the whole password nor that cut reaches a log line or the API's assert.
TEST_F(ConnectToDBTest, APasswordTheServerQuotesBackIsMasked) {
  // Renaming AUTH to "" removes the command. The server then answers with "unknown command",
  // quoting the start of the arguments it was sent.
  RedisServer server({"--requirepass", "the-right-one", "--rename-command", "AUTH", ""});
  // The canary alone, and the canary with 300 more characters, so the quoted text is a cut of the
  // password rather than all of it.
  for (const std::string& pass : {std::string(kCanary), kCanary + std::string(300, 'x')}) {
    SCOPED_TRACE(pass.size());
    LogCapture log;
    const size_t before = api_.Requests().size();
    metricagent::ConnectOptions opts = Options(File(server.port(), pass));
    opts.fetch_config = true;
    // fetch_config and a 10-minute backoff make connectToDB wait after the failed attempt, until
    // `cancel` closes and it returns nullptr.
    opts.backoff = {std::chrono::minutes(10)};
    Signal cancel;
    auto call = std::async(std::launch::async,
                           [&] { return connectToDB(cancel, *client_, opts, Quick()); });
    // Declared after `call`, so it is destroyed first. A failed ASSERT closes `cancel` before the
    // future's destructor blocks on connectToDB.
    pd::testing::CancelAtExit cancel_at_exit{cancel};
    // The credentials fetch, then the assert of the failed attempt.
    ASSERT_TRUE(api_.WaitForRequests(before + 2, 20s));
    cancel.close();
    ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(call.get(), nullptr);
    // The request after the credentials fetch is the assert for the failed attempt.
    const nlohmann::json assert_sent = api_.Requests()[before + 1];
    ASSERT_EQ(assert_sent["path"], "/api/v2/asserts/asserts");
    EXPECT_EQ(assert_sent["json"][0]["message"],
              "Could not connect to database using provided file credentials: ERR unknown "
              "command 'AUTH', with args beginning with: '****' ");
    const std::vector<std::string> warn = log.Messages("WARN");
    ASSERT_FALSE(warn.empty());
    EXPECT_NE(warn[0].find("with args beginning with: '****'"), std::string::npos) << warn[0];
    EXPECT_EQ(pd::testing::ReadFile(log.path()).find(kCanary), std::string::npos);
    EXPECT_EQ(pd::testing::ReadFile(api_.record_file()).find(kCanary), std::string::npos);
  }
}

// redis-server inside `unshare -n` with loopback up and a container name in its environment.
class ContainedRedis {
 public:
  // The shell brings loopback up inside the fresh namespace, then execs redis-server. HOSTNAME is
  // the value that the test's binding names in lower case.
  ContainedRedis()
      : port_(pd::testing::FreeTcpPort()),
        process_(ChildProcess::Options{
            .argv = {"unshare", "-n", "sh", "-c",
                     "ip link set lo up && exec redis-server --port " + std::to_string(port_) +
                         " --bind 127.0.0.1 --save '' --appendonly no --dir " +
                         dir_.path().string() + " --set-proc-title no"},
            .extra_env = {{"HOSTNAME", "0123456789AB"}},
            .log_path = dir_ / "redis.log",
            .stdin_path = ""}) {}
  int port() const { return port_; }

 private:
  // Declared first, so it is built before process_ uses its paths and removed only after process_
  // is gone.
  TempDir dir_;
  int port_;
  ChildProcess process_;
};

// Reads the namespace of this thread, since setns acts per thread. It gives 0 when stat fails.
uint64_t OwnNamespaceInode() {
  struct stat st;
  const std::string path = "/proc/self/task/" + std::to_string(gettid()) + "/ns/net";
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(RedisDriverNamespaceTest, DialsInsideTheServersNamespaceOnly) {
  ps::NetNamespaces::Options ns_opts;
  ns_opts.reference_pid = getpid();  // process 1 may belong to a sandbox
  ps::NetNamespaces ns(ns_opts);
  ASSERT_TRUE(ns.enabled());
  ContainedRedis redis;
  const std::string bind = "127.0.0.1:" + std::to_string(redis.port());
  auto deadline = std::chrono::steady_clock::now() + 10s;
  bool joined = false;
  // The server starts asynchronously, so joining its namespace is retried for up to 10 s.
  while (!joined && std::chrono::steady_clock::now() < deadline) {
    joined = ns.SetupNetNamespace(ps::ParseBindings("HN=0123456789ab@(" + bind + ")"));
    if (!joined) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(joined);

  const uint64_t own = OwnNamespaceInode();
  ASSERT_NE(own, 0u);
  DriverOptions opts = Quick();
  // The hook that puts the dialling thread into the server's namespace.
  opts.enter_namespace = [&ns] { return ns.SetDefaultNetNamespace(); };
  // Without the namespace nothing listens there.
  EXPECT_EQ(Try({{"host", "127.0.0.1"}, {"port", std::to_string(redis.port())}}, "", Quick())
                .rfind("error: dial tcp " + bind + ": connect: connection refused", 0),
            0u);
  // The defaults and the binding as start-up rewrote it.
  driver d(opts);
  // The defaults localhost:6379 fail, and the binding's variation supplies the server's real port.
  auto connected = d.TryConnecting({{"host", "localhost"}, {"port", "6379"}}, bind);
  ASSERT_TRUE(connected) << connected.error().message();
  // TryConnecting leaves the calling thread back in its own namespace.
  EXPECT_EQ(OwnNamespaceInode(), own);
  EXPECT_EQ(connected->creds.at("port"), std::to_string(redis.port()));
  auto pool = std::any_cast<std::shared_ptr<redis::Pool>>(connected->conn);
  // A new connection dialled on another thread enters and leaves the namespace there.
  std::string from_thread;
  uint64_t thread_after = 0;
  std::thread other([&] {
    auto a = pool->Get();
    auto b = pool->Get();  // the idle one is lent to `a`; `b` is dialled here
    from_thread = redis::String(b->Do("PING")).value();
    thread_after = OwnNamespaceInode();
    (void)a->Close();
    (void)b->Close();
  });
  other.join();
  EXPECT_EQ(from_thread, "PONG");
  // The other thread also ends in its own namespace after dialling.
  EXPECT_EQ(thread_after, own);
  EXPECT_EQ(OwnNamespaceInode(), own);
}

}  // namespace
}  // namespace pd::redisagent
