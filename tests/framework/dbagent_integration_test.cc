// ConnectToDB against the API stand-in: where credentials come from (defaults, file, API with its
// type header), the fetch backoff and cancellation, the monitoring-user path, the asserts with
// their bodies, the check-in and feature states, and the fatal exit without fetching. The
// connector is the framework's seam for a database; a scripted one shows exactly what was tried
// (the Redis driver against real servers is tested in tests/redisagent).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "framework/apiseams.h"
#include "framework/dbagent.h"
#include "host/log_capture.h"
#include "net/apiclient.h"
#include "sched/checkin.h"
#include "sched/features.h"
#include "support/api_standin.h"

namespace pd::metricagent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pd::testing::LogCapture;
using pd::testing::TempDir;
using pd::testing::WriteFile;

// Put into every secret below; ExpectNoCanary checks that it reaches neither the log file nor
// api_'s record of requests.
constexpr char kCanary[] = "Canary-5ecret-7731";
// Tried when neither the file nor the API gives usable credentials, as the cases whose tried value
// is kDefaults show.
const Credentials kDefaults = {{"host", "localhost"}, {"port", "6379"}};
constexpr char kCredentialsPath[] = "/api/v2/hosts/7/credentials";

// Fails the first `failures` connection attempts with a refused dial, then connects.
class ScriptedConnector : public Connector {
 public:
  // The type sent as the query "type=redis" on credential fetches and stores.
  std::string HostType() override { return "redis"; }
  // Records each call, and fails when setup_error is set; otherwise it returns a monitoring user
  // on the same host.
  Result<Credentials> SetupUser(const Credentials& creds, const std::string& binding) override {
    setups.push_back(creds);
    bindings.push_back(binding);
    if (setup_error) return Error(setup_error);
    return Credentials{{"host", creds.at("host")}, {"user", "pdmon"}, {"pass", "monitor-pass"}};
  }
  // on_try runs before the attempt is recorded, so it sees the state the attempt is made in.
  Result<Connected> TryConnecting(Credentials creds, const std::string& binding) override {
    if (on_try) on_try();
    tried.push_back(creds);
    bindings.push_back(binding);
    // Attempts count from 1 and are never reset here: with failures = 1 the first attempt is
    // refused and the second connects.
    if (tried.size() <= failures) {
      return Error("dial tcp 10.0.0.7:6379: connect: connection refused",
                   ErrorKind::kConnectionRefused);
    }
    return Connected{std::string("the connection"), creds};
  }

  // Attempts to refuse before connecting; 100 makes every attempt in a test fail.
  size_t failures = 0;
  const char* setup_error = nullptr;
  std::function<void()> on_try;
  std::vector<Credentials> tried, setups;
  // SetupUser and TryConnecting both append here, so the order of entries shows the order of the
  // two calls.
  std::vector<std::string> bindings;
};

// The lines of `tag` that begin with `prefix` (the check-in's own lines come and go).
std::vector<std::string> Lines(const LogCapture& log, const std::string& tag,
                               const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& line : log.Messages(tag)) {
    // rfind(prefix, 0) == 0 means that the line begins with prefix.
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

// The immediate check-in runs on a task of its own that may outlive a test: the registry keeps
// this client alive for it.
struct CheckinSeams : ApiSeams {
  // The base is built from *c before c is moved into client; the Client object itself stays where
  // it is, so the base's reference remains valid.
  explicit CheckinSeams(std::unique_ptr<apiclient::Client> c)
      : ApiSeams(*c), client(std::move(c)) {}
  std::unique_ptr<apiclient::Client> client;
};

class ConnectToDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(setenv("SSL_CERT_FILE", api_.ca_file().c_str(), 1), 0);
    apiclient::SetBaseURI(api_.base_uri() + "/api");
    client_ = apiclient::NewClient("token");
    // Setting Initializing here lets tests check whether ConnectToDB moved the feature on or left
    // it.
    feature_->SetState(features::ServiceState::Initializing);
    // The process's first successful call makes one check-in at once.
    registry_->Setup("pd-redis-metrics", "1.0", "1.0 abc",
                     std::make_shared<CheckinSeams>(apiclient::NewClient("token")));
  }

  // Options for a call that is not the process's first: it uses short backoffs, reads uptime_ on
  // every call so tests can change it, and uses a fixed clock so the checkTs of asserts is known.
  ConnectOptions Options() {
    ConnectOptions opts;
    opts.host_id = 7;
    opts.db_connection = feature_;
    opts.checkins = registry_;
    opts.backoff = {1ms, 2ms, 3ms, 4ms};
    opts.uptime = [this] { return uptime_.load(); };
    opts.now = [] { return std::chrono::system_clock::time_point(1700000000s); };
    // ConnectToDB counts its calls here; the success test shows that it goes from 0 to 1.
    opts.calls = &calls_;
    return opts;
  }
  // Options for the process's first call (which logs its sources) with a fresh connector record
  // and the file `content` ("": no file).
  ConnectOptions FirstCall(const std::string& content, bool fetch_config) {
    // A count of 0 makes this the first call. Only tried is cleared: setups and bindings keep
    // growing across cases.
    calls_ = 0;
    connector_.tried.clear();
    ConnectOptions opts = Options();
    opts.fetch_config = fetch_config;
    // An empty content means that no file is given.
    opts.credentials_file = content.empty() ? "" : File(content);
    return opts;
  }
  std::string File(const std::string& content) {
    // The same path is written every time, so each case replaces the previous file.
    WriteFile(dir_ / "creds.json", content);
    return dir_ / "creds.json";
  }
  std::optional<Connected> Connect(const ConnectOptions& opts) {
    // Every call shares cancel_, so closing it ends whichever call is waiting.
    return ConnectToDB(connector_, kDefaults, cancel_, *client_, opts);
  }
  // The messages of the asserts the stand-in received, as "severity passed message".
  std::vector<std::string> Asserts() {
    std::vector<std::string> out;
    for (const json& r : api_.Requests()) {
      if (r["path"] != "/api/v2/asserts/asserts") continue;
      for (const json& a : r["json"]) {
        out.push_back(a["severity"].get<std::string>() + " " + a["passed"].dump() + " " +
                      a["message"].get<std::string>());
      }
    }
    return out;
  }
  size_t Count(const std::string& method, const std::string& path) {
    size_t n = 0;
    // The bool is added as 0 or 1.
    for (const json& r : api_.Requests()) n += r["method"] == method && r["path"] == path;
    return n;
  }
  void ExpectNoCanary(const LogCapture& log) {
    // Reads the whole log file and api_'s record, so a secret anywhere in either one fails the
    // test.
    EXPECT_EQ(pd::testing::ReadFile(log.path()).find(kCanary), std::string::npos);
    EXPECT_EQ(pd::testing::ReadFile(api_.record_file()).find(kCanary), std::string::npos);
  }
  void ServeCredentials(const std::string& type, const json& body) {
    // Replaces all rules: GET on the credentials path answers with body and with the type header
    // that ConnectToDB reads.
    api_.SetRules(
        json::array({{{"method", "GET"},
                      {"path", kCredentialsPath},
                      {"headers", json::array({json::array({"X-Pd-Meta-Credential-Type", type})})},
                      {"body", body}}}));
  }

  pd::testing::ApiStandin api_;
  std::unique_ptr<apiclient::Client> client_;
  features::Table table_;
  std::shared_ptr<features::Feature> feature_ = table_.Register("DB Connection", "DB Connection");
  std::shared_ptr<checkin::Registry> registry_ = checkin::Registry::New();
  std::atomic<uint64_t> calls_{1};  // not the process's first call unless a test says so
  std::atomic<uint32_t> uptime_{0};
  Signal cancel_;
  ScriptedConnector connector_;
  TempDir dir_;
};

// Each case is the process's first call with fetching off, so only the file and the defaults can
// supply credentials.
TEST_F(ConnectToDBTest, SourcesAndCredentialsTriedWithoutFetching) {
  struct Case {
    std::string file, binding, sources;
    Credentials tried;
  };
  const std::string pass = kCanary;
  // Case 1: a flat file is one catch-all entry. Case 2: the binding list is split on commas, "bad"
  // is rejected, and the exact key wins over "*:*". Case 3: an unmatched binding falls to "*:*".
  // Cases 4 to 6 have no usable entry and use kDefaults.
  const std::vector<Case> cases = {
      {R"({"host": "10.0.0.7", "pass": ")" + pass + "\"}",
       "",
       "[file] 1 credentials, [file] using catch-all (host,pass)",
       {{"host", "10.0.0.7"}, {"pass", pass}, {"source", "file"}}},
      {R"({"10.0.0.5:6379": {"user": "u", "pass": ")" + pass +
           R"("}, "*:*": {"user": "any", "pass": ""}})",
       "bad, 10.0.0.5:6379",
       "[file] 2 credentials, invalid binding \"bad\", [file] binding 10.0.0.5:6379 matches "
       "(pass,user)",
       {{"user", "u"}, {"pass", pass}, {"source", "file"}}},
      {R"({"10.0.0.5:6379": {"user": "u"}, "*:*": {"user": "any", "pass": ""}})",
       "10.0.0.6:1",
       "[file] 2 credentials, [file] binding 10.0.0.6:1 matches (pass*,user)",
       {{"user", "any"}, {"pass", ""}, {"source", "file"}}},
      {R"({"10.0.0.5:6379": {"user": "u"}})", "", "[file] 1 credentials", kDefaults},
      {"[\"" + pass + "\"]", "", "[file] invalid json (does not start with '{')", kDefaults},
      {"", "", "", kDefaults},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    LogCapture log;
    ConnectOptions opts = FirstCall(c.file, false);
    opts.binding = c.binding;
    auto connected = Connect(opts);
    ASSERT_TRUE(connected);
    EXPECT_EQ(std::any_cast<std::string>(connected->conn), "the connection");
    EXPECT_EQ(connected->creds, c.tried);
    ASSERT_EQ(connector_.tried.size(), 1u);
    EXPECT_EQ(connector_.tried[0], c.tried);
    const std::vector<std::string> info = Lines(log, "INFO", "credentials sources:");
    if (c.sources.empty()) {
      // The streamed line is built only if the check fails, which is when info has an entry.
      EXPECT_TRUE(info.empty()) << info[0];
    } else {
      EXPECT_EQ(info, std::vector<std::string>{"credentials sources: " + c.sources});
    }
    // The masked base credentials are logged exactly when a sources line is logged.
    EXPECT_EQ(Lines(log, "DEBUG", "base credentials: ").size(), c.sources.empty() ? 0u : 1u);
    ExpectNoCanary(log);
  }
  // Since fetch_config is false, no case asked the API.
  EXPECT_EQ(Count("GET", kCredentialsPath), 0u);
  EXPECT_EQ(connector_.bindings.back(), "");
}

TEST_F(ConnectToDBTest, SuccessReportsToCheckInFeatureAndAPI) {
  // This is the first call, so it makes the immediate check-in through the registry's
  // CheckinSeams.
  calls_ = 0;
  LogCapture log;
  ConnectOptions opts = Options();
  opts.credentials_file = File(R"({"host": "10.0.0.7", "pass": ")" + std::string(kCanary) + "\"}");
  ASSERT_TRUE(Connect(opts));
  // The password value is masked in the debug line, and the file adds source = file.
  EXPECT_EQ(Lines(log, "DEBUG", "base credentials: "),
            std::vector<std::string>{"base credentials: map[string]string{\"host\":"
                                     "\"10.0.0.7\", \"pass\":\"****\", \"source\":\"file\"}"});
  EXPECT_EQ(registry_->TaskStatus("connectToDB"), "ExitedOK");
  EXPECT_EQ(feature_->Snapshot().State, "Ok");

  // The assert, then the one immediate check-in of the process's first successful call.
  ASSERT_TRUE(api_.WaitForRequests(2));
  const std::vector<json> got = api_.Requests();
  EXPECT_EQ(got[0]["method"], "POST");
  EXPECT_EQ(got[0]["path"], "/api/v2/asserts/asserts");
  // checkTs is the value of opts.now; the success assert has passed = true with severity warn.
  EXPECT_EQ(got[0]["json"],
            json::parse(R"([{"id":0,"host":7,"assertType":0,"checkTs":1700000000,"lastSeen":0,)"
                        R"("passed":true,"suppressed":0,"userSuppressed":0,)"
                        R"("condition":"agent.db.connection",)"
                        R"("message":"Connected to the database successfully.",)"
                        R"("severity":"warn"}])"));
  EXPECT_EQ(got[1]["path"], "/api/v2/hosts/7/agents/pd-redis-metrics/checkin");
  EXPECT_EQ(calls_.load(), 1u);
  ExpectNoCanary(log);

  // A later call makes no immediate check-in.
  ASSERT_TRUE(Connect(opts));
  ASSERT_TRUE(api_.WaitForRequests(3));
  // Gives a stray check-in time to arrive before the count is taken.
  std::this_thread::sleep_for(100ms);  // a check-in would be on its way by now
  EXPECT_EQ(Count("POST", "/api/v2/hosts/7/agents/pd-redis-metrics/checkin"), 1u);
}

TEST_F(ConnectToDBTest, FailureWithoutFetchingEndsTheProcessWithStatus2) {
  connector_.failures = 100;
  ConnectOptions opts = Options();
  opts.credentials_file = File(R"({"host": "10.0.0.7", "pass": ")" + std::string(kCanary) + "\"}");
  opts.binding = "10.0.0.5:6379";
  LogCapture log;
  // The installed exit function does nothing, so the test process keeps running; the call ends by
  // throwing ExitCalled with the status, and the previous function is put back afterward.
  ExitFunc previous = SetExitFunc([](int) {});
  int status = -1;
  try {
    (void)Connect(opts);
  } catch (const ExitCalled& e) {
    status = e.status();
  }
  SetExitFunc(previous);
  EXPECT_EQ(status, 2);
  // Without fetching there is no retry: one refused attempt is fatal.
  EXPECT_EQ(connector_.tried.size(), 1u);
  // The check-in is ended while the exit unwinds the call.
  EXPECT_EQ(registry_->TaskStatus("connectToDB"), "Exited");
  // The fatal line masks the password and shows the binding next to the credentials.
  EXPECT_EQ(log.Messages("FATAL"),
            std::vector<std::string>{"cannot connect to db @ {:****@10.0.0.7:/} + {10.0.0.5:6379} "
                                     ": dial tcp 10.0.0.7:6379: connect: connection refused"});
  EXPECT_EQ(Count("GET", kCredentialsPath), 0u);
  ExpectNoCanary(log);
}

TEST_F(ConnectToDBTest, CredentialsFromTheAPIWithTheirType) {
  // Served with the type header "redis-monitor", which becomes the source value; the served db is
  // copied to source_db.
  const json served = {{"host", "10.0.0.9"}, {"port", "6390"}, {"pass", kCanary}, {"db", "0"}};
  struct Case {
    std::string file;
    std::string sources;
    Credentials tried;
  };
  // In the second case the file's db replaces the API's, source becomes file, and source_db keeps
  // the API's "0".
  const std::vector<Case> cases = {
      {"",
       "[api] redis-monitor (db,host,pass,port)",
       {{"host", "10.0.0.9"},
        {"port", "6390"},
        {"pass", kCanary},
        {"db", "0"},
        {"source", "redis-monitor"},
        {"source_db", "0"}}},
      // A file entry for the API's server adds to (and wins over) the API's credentials.
      {R"({"10.0.0.9:6390": {"user": "fileuser", "db": "2"}})",
       "[file] 1 credentials, [api] redis-monitor (db,host,pass,port), [file] API 10.0.0.9:6390 "
       "matches (db,user)",
       {{"host", "10.0.0.9"},
        {"port", "6390"},
        {"pass", kCanary},
        {"db", "2"},
        {"user", "fileuser"},
        {"source", "file"},
        {"source_db", "0"}}},
  };
  ServeCredentials("redis-monitor", served);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    LogCapture log;
    ASSERT_TRUE(Connect(FirstCall(c.file, true)));
    ASSERT_EQ(connector_.tried.size(), 1u);
    EXPECT_EQ(connector_.tried[0], c.tried);
    EXPECT_EQ(Lines(log, "INFO", "credentials sources:"),
              std::vector<std::string>{"credentials sources: " + c.sources});
    ExpectNoCanary(log);
  }
  const std::vector<json> got = api_.Requests();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0]["method"], "GET");
  EXPECT_EQ(got[0]["path"], kCredentialsPath);
  // The query type comes from the connector's HostType.
  EXPECT_EQ(got[0]["query"], "type=redis");
}

// A 404 is fetched once per call and never again, whether or not a file gives credentials.
TEST_F(ConnectToDBTest, NotFoundEndsFetchingAtOnce) {
  api_.SetRules(json::parse(R"([{"method":"GET","path":"/api/v2/hosts/7/credentials",
                                 "status":404}])"));
  struct Case {
    std::string file;
    Credentials tried;
    std::vector<std::string> info, warn;
  };
  const std::vector<Case> cases = {
      {"", kDefaults, {}, {}},
      {R"({"user": "u"})",
       {{"user", "u"}, {"source", "file"}},
       {"credentials sources: [file] 1 credentials, [file] using catch-all (user), [api] no creds"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    LogCapture log;
    const size_t before = Count("GET", kCredentialsPath);
    ASSERT_TRUE(Connect(FirstCall(c.file, true)));
    EXPECT_EQ(Count("GET", kCredentialsPath) - before, 1u);
    ASSERT_EQ(connector_.tried.size(), 1u);
    EXPECT_EQ(connector_.tried[0], c.tried);
    EXPECT_EQ(Lines(log, "INFO", "credentials sources:"), c.info);
    // Without file credentials the 404 is an error like any other, logged once.
    const std::vector<std::string> warn = Lines(log, "WARN", "ConnectToDB: ");
    EXPECT_EQ(warn.size(), c.file.empty() ? 1u : 0u);
    if (!warn.empty()) {
      EXPECT_EQ(warn[0].rfind("ConnectToDB: HTTP 404 can't get credentials: ", 0), 0u) << warn[0];
    }
  }
}

// A 500 is fetched again after each backoff entry, the last entry repeating, until cancel_ closes.
TEST_F(ConnectToDBTest, ServerErrorsAreFetchedAgainAfterTheBackoffUntilCancelled) {
  api_.SetRules(json::parse(R"([{"method":"GET","path":"/api/v2/hosts/7/credentials",
                                 "status":500}])"));
  ConnectOptions opts = Options();
  opts.fetch_config = true;
  // 0, 5, 15, 45 and then every 61 seconds, at 10 ms a second.
  opts.backoff = {50ms, 100ms, 300ms, 610ms};
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  auto call = std::async(std::launch::async, [&] { return Connect(opts); });
  pd::testing::CancelAtExit cancel_at_exit{cancel_};
  // Running sums of the waits: 0, 50, 150 (50 + 100), 450 (150 + 300), then 1060 and 1670 (each +
  // 610).
  const std::vector<std::chrono::milliseconds> earliest = {0ms, 50ms, 150ms, 450ms, 1060ms, 1670ms};
  for (size_t n = 1; n <= earliest.size(); ++n) {
    ASSERT_TRUE(api_.WaitForRequests(n, 20s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, earliest[n - 1]) << n;
  }
  cancel_.close();
  // Closing cancel_ must end the call promptly; the result is nullopt and no connection is
  // attempted.
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(call.get(), std::nullopt);
  EXPECT_TRUE(connector_.tried.empty());
  for (const json& r : api_.Requests()) EXPECT_EQ(r["path"], kCredentialsPath);
  // The same failure is logged once.
  const std::vector<std::string> warn = Lines(log, "WARN", "ConnectToDB: ");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].rfind("ConnectToDB: HTTP 500 can't get credentials: ", 0), 0u) << warn[0];
  EXPECT_EQ(registry_->TaskStatus("connectToDB"), "ExitedOK");
  // The task still ends ExitedOK, but the feature never leaves Initializing.
  EXPECT_EQ(feature_->Snapshot().State, "Initializing");
}

// The waits take the table's entries in order: with a long last entry exactly four fetches come
// quickly (a wait taken one entry late would hold the third), and cancelling that long wait returns
// at once.
TEST_F(ConnectToDBTest, CancellationDuringALongWaitReturnsAtOnce) {
  api_.SetRules(json::parse(R"([{"method":"GET","path":"/api/v2/hosts/7/credentials",
                                 "status":500}])"));
  ConnectOptions opts = Options();
  opts.fetch_config = true;
  // The initial fetch plus waits of 1, 2 and 3 ms give four quick fetches; the fifth waits ten
  // minutes.
  opts.backoff = {1ms, 2ms, 3ms, std::chrono::minutes(10)};
  auto call = std::async(std::launch::async, [&] { return Connect(opts); });
  // Declared after call so that on an early return it is destroyed first; the future's destructor
  // waits for the async call.
  pd::testing::CancelAtExit cancel_at_exit{cancel_};
  ASSERT_TRUE(api_.WaitForRequests(4, 20s));
  cancel_.close();
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(call.get(), std::nullopt);
  // Exactly four requests: cancellation cut the ten-minute wait short.
  EXPECT_EQ(api_.Requests().size(), 4u);
}

// A number where text is expected makes the whole answer unreadable.
TEST_F(ConnectToDBTest, UnexpectedKindsInTheAnswerAreAnError) {
  api_.SetRules(json::parse(R"([{"method":"GET","path":"/api/v2/hosts/7/credentials",
                                 "body":{"host":"h","port":6379}}])"));
  LogCapture log;
  ConnectOptions opts = Options();
  opts.fetch_config = true;
  ASSERT_TRUE(Connect(opts));
  // A 200 answer ends fetching even when it could not be read; the defaults are tried.
  EXPECT_EQ(Count("GET", kCredentialsPath), 1u);
  EXPECT_EQ(connector_.tried, std::vector<Credentials>{kDefaults});
  EXPECT_EQ(Lines(log, "WARN", "ConnectToDB: "),
            std::vector<std::string>{"ConnectToDB: HTTP 200 can't get credentials: answer value "
                                     "of \"port\" is a JSON number, not a text"});
}

// With failures = 1, each case makes one refused attempt and then connects; the asserts show which
// failures get reported.
TEST_F(ConnectToDBTest, FailedAttemptsSendAssertsByUptimeAndSource) {
  struct Case {
    std::string type;  // "" : the API has no credentials (404)
    uint32_t uptime;
    std::vector<std::string> asserts;
  };
  const std::string refused = "dial tcp 10.0.0.7:6379: connect: connection refused";
  const std::string success = "warn true Connected to the database successfully.";
  // No credentials is asserted only at uptime 301, not 10; a failure with "redis" credentials is
  // asserted at uptime 10; a failure with "environment" credentials only at 301.
  const std::vector<Case> cases = {
      {"", 10, {success}},
      {"",
       301,
       {"crit false Did not find any credentials for connecting to the database.", success}},
      {"redis",
       10,
       {"crit false Could not connect to database using provided redis credentials: " + refused,
        success}},
      {"environment", 10, {success}},
      {"environment",
       301,
       {"crit false Could not connect to database using provided environment credentials: " +
            refused,
        success}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + std::to_string(c.uptime));
    // Only requests made after this index belong to this case.
    const size_t first = api_.Requests().size();
    if (c.type.empty()) {
      api_.SetRules(json::parse(R"([{"method":"GET","path":"/api/v2/hosts/7/credentials",
                                    "status":404}])"));
    } else {
      api_.SetRules(json::array(
          {{{"method", "GET"},
            {"path", kCredentialsPath},
            {"headers", json::array({json::array({"X-Pd-Meta-Credential-Type", c.type})})},
            {"body", {{"host", "10.0.0.7"}, {"pass", kCanary}}}}}));
    }
    // A fresh connector for each case, so tried starts empty and the attempt count starts at 1.
    ScriptedConnector connector;
    connector.failures = 1;
    uptime_ = c.uptime;
    ConnectOptions opts = Options();
    opts.fetch_config = true;
    ASSERT_TRUE(ConnectToDB(connector, kDefaults, cancel_, *client_, opts));
    EXPECT_EQ(connector.tried.size(), 2u);
    std::vector<std::string> got;
    const std::vector<json> requests = api_.Requests();
    for (size_t i = first; i < requests.size(); ++i) {
      const json& r = requests[i];
      if (r["path"] != "/api/v2/asserts/asserts") continue;
      ASSERT_EQ(r["json"].size(), 1u);
      const json& a = r["json"][0];
      EXPECT_EQ(a["condition"], "agent.db.connection");
      EXPECT_EQ(a["host"], 7);
      EXPECT_EQ(a["checkTs"], 1700000000);
      got.push_back(a["severity"].get<std::string>() + " " + a["passed"].dump() + " " +
                    a["message"].get<std::string>());
    }
    EXPECT_EQ(got, c.asserts);
    EXPECT_EQ(pd::testing::ReadFile(api_.record_file()).find(kCanary), std::string::npos);
  }
}

// on_try records the check-in and feature state at each attempt.
TEST_F(ConnectToDBTest, AFailedAttemptLeavesTheCheckInUnfinishedAndTheFeatureSetupRequired) {
  api_.SetRules(json::parse(R"([{"method":"GET","path":"/api/v2/hosts/7/credentials",
                                 "status":404}])"));
  connector_.failures = 1;
  std::vector<std::string> seen;
  connector_.on_try = [&] {
    const apiclient::AgentFeature f = feature_->Snapshot();
    seen.push_back(registry_->TaskStatus("connectToDB") + " " + f.State + " " + f.Severity + " " +
                   f.StateExtra);
  };
  ConnectOptions opts = Options();
  opts.fetch_config = true;
  ASSERT_TRUE(Connect(opts));
  // The first attempt sees the starting states; after the refusal the check-in is Unfinished and
  // the feature reports SetupRequired with an error until the second attempt succeeds.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "Started Initializing info ",
                      "Unfinished SetupRequired error Can't connect to DB; check credentials"}));
  EXPECT_EQ(feature_->Snapshot().State, "Ok");
  EXPECT_EQ(registry_->TaskStatus("connectToDB"), "ExitedOK");
}

TEST_F(ConnectToDBTest, RootCredentialsBecomeAMonitoringUserStoredInTheAPI) {
  LogCapture log;
  ConnectOptions opts = Options();
  opts.fetch_config = true;
  opts.binding = "10.0.0.9:6379";
  // The first storing fails: a new attempt fetches again and sets the user up again.
  api_.SetRules(json::array(
      {{{"method", "PUT"}, {"path", kCredentialsPath}, {"status", 500}, {"times", 1}},
       {{"method", "GET"},
        {"path", kCredentialsPath},
        {"headers", json::array({json::array({"X-Pd-Meta-Credential-Type", "redis-admin"})})},
        {"body", {{"host", "10.0.0.9"}, {"pass", kCanary}, {"root", "true"}}}}}));
  ASSERT_TRUE(Connect(opts));
  const Credentials admin = {{"host", "10.0.0.9"},
                             {"pass", kCanary},
                             {"root", "true"},
                             {"source", "redis-admin"},
                             {"source_db", ""}};
  // Root credentials go to SetupUser rather than TryConnecting, once for each fetch.
  EXPECT_EQ(connector_.setups, (std::vector<Credentials>{admin, admin}));
  const Credentials monitor = {{"host", "10.0.0.9"}, {"user", "pdmon"}, {"pass", "monitor-pass"}};
  EXPECT_EQ(connector_.tried, std::vector<Credentials>{monitor});
  // The order is setup, setup, then the one attempt, all with the given binding.
  EXPECT_EQ(connector_.bindings,
            (std::vector<std::string>{"10.0.0.9:6379", "10.0.0.9:6379", "10.0.0.9:6379"}));
  std::vector<json> puts;
  for (const json& r : api_.Requests()) {
    if (r["method"] == "PUT") puts.push_back(r);
  }
  ASSERT_EQ(puts.size(), 2u);
  for (const json& put : puts) {
    EXPECT_EQ(put["path"], kCredentialsPath);
    EXPECT_EQ(put["query"], "type=redis");
    // The monitoring user is stored with its keys in sorted order and without the source fields.
    EXPECT_EQ(put["body"], R"({"host":"10.0.0.9","pass":"monitor-pass","user":"pdmon"})");
  }
  const std::vector<std::string> warn = Lines(log, "WARN", "error setting");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].rfind("error setting monitoring user credentials in the API (http status "
                          "500): HTTP Status Code: 500",
                          0),
            0u)
      << warn[0];
  // The failed store sent the call back to fetching, so GET was made twice.
  EXPECT_EQ(Count("GET", kCredentialsPath), 2u);
  ExpectNoCanary(log);
}

// With fetching off, the file's root credentials are set up again after each failed store.
TEST_F(ConnectToDBTest, WithoutFetchingAFailedStorageIsRetriedAfterTheBackoffUntilCancelled) {
  api_.SetRules(json::parse(R"([{"method":"PUT","path":"/api/v2/hosts/7/credentials",
                                 "status":500}])"));
  ConnectOptions opts = Options();
  opts.credentials_file = File(R"({"host": "10.0.0.9", "root": "true"})");
  // One retry comes after 50 ms; the second entry then holds the call for ten minutes until
  // cancel_ closes.
  opts.backoff = {50ms, std::chrono::minutes(10)};
  const auto start = std::chrono::steady_clock::now();
  auto call = std::async(std::launch::async, [&] { return Connect(opts); });
  pd::testing::CancelAtExit cancel_at_exit{cancel_};
  ASSERT_TRUE(api_.WaitForRequests(2));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  cancel_.close();
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(call.get(), std::nullopt);
  EXPECT_EQ(Count("PUT", kCredentialsPath), 2u);
  EXPECT_EQ(connector_.setups.size(), 2u);
  EXPECT_TRUE(connector_.tried.empty());
  EXPECT_EQ(Count("GET", kCredentialsPath), 0u);
}

TEST_F(ConnectToDBTest, FailedUserSetupIsAssertedAndEnvironmentRootIsUsedAsItIs) {
  // With the "environment" type, root credentials are tried as they are, with no setup.
  ServeCredentials("environment", {{"host", "10.0.0.9"}, {"root", "true"}});
  ConnectOptions opts = Options();
  opts.fetch_config = true;
  ASSERT_TRUE(Connect(opts));
  EXPECT_TRUE(connector_.setups.empty());
  ASSERT_EQ(connector_.tried.size(), 1u);
  EXPECT_EQ(connector_.tried[0].at("root"), "true");

  ScriptedConnector failing;
  // Every setup fails, so the call loops between failed setups and never tries to connect.
  failing.setup_error = "ERR unknown command 'ACL'";
  ServeCredentials("redis-admin", {{"host", "10.0.0.9"}, {"root", "true"}});
  auto call = std::async(std::launch::async,
                         [&] { return ConnectToDB(failing, kDefaults, cancel_, *client_, opts); });
  pd::testing::CancelAtExit cancel_at_exit{cancel_};
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polls for three asserts: the success from the first call, then asserts from the repeated setup
  // failures.
  while (Asserts().size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  cancel_.close();
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(call.get(), std::nullopt);
  EXPECT_TRUE(failing.tried.empty());
  const std::vector<std::string> asserts = Asserts();
  ASSERT_GE(asserts.size(), 3u);
  EXPECT_EQ(asserts[0], "warn true Connected to the database successfully.");
  // A failed setup is reported as a warn with passed false and the connector's error text.
  EXPECT_EQ(asserts[1],
            "warn false Could not setup monitoring-user using provided root credentials: ERR "
            "unknown command 'ACL'");
}

}  // namespace
}  // namespace pd::metricagent
