// The API client against the local API stand-in over TLS: what each operation puts on the wire
// (compared whole after gunzip), the traffic counters, error statuses, redirects, timeouts, the
// dry run, answer decoding, the unexpected-payload warning, and a token that never reaches a log.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/log_capture.h"
#include "log/log.h"
#include "net/apiclient.h"
#include "support/api_standin.h"
#include "support/support.h"

namespace pd::apiclient {
namespace {

using nlohmann::json;

constexpr std::string_view kToken = "tok-7f3a9c-SECRET";
constexpr std::string_view kAgent = "pd-redis-metrics";

// Looks through the recorded request's "headers" list of [name, value] pairs, comparing names
// exactly with case kept, and returns the first match. A missing header comes back as "<absent>",
// so an equality check fails with a readable value instead of throwing.
std::string HeaderOf(const json& request, std::string_view name) {
  for (const json& h : request["headers"]) {
    if (h[0].get<std::string>() == name) return h[1].get<std::string>();
  }
  return "<absent>";
}

class ApiClientTest : public ::testing::Test {
 protected:
  // The CA file must be set before any client is made, so that the TLS handshake with the local
  // server can succeed. The base URI ends in "/api", and each operation adds "/v2" and its own
  // path after it.
  void SetUp() override {
    ASSERT_EQ(setenv("SSL_CERT_FILE", api_.ca_file().c_str(), 1), 0);
    SetBaseURI(api_.base_uri() + "/api");
    client_ = NewClient(kToken);
  }

  // The requests recorded once there are `n`.
  std::vector<json> Recorded(std::size_t n) {
    // EXPECT rather than ASSERT, so a shortfall is reported here and the caller still gets
    // whatever was recorded; callers then check the size themselves.
    EXPECT_TRUE(api_.WaitForRequests(n));
    return api_.Requests();
  }

  // Rule paths are full server paths, so the "/api/v2" prefix that the client adds is written in
  // here. Only this one rule is passed.
  void Answer(std::string_view path, json rule) {
    rule["path"] = "/api/v2" + std::string(path);
    api_.SetRules(json::array({rule}));
  }

  pd::testing::ApiStandin api_;
  std::unique_ptr<Client> client_;
};

// Each operation is called once in order, and its recorded request is compared whole with the
// expected method, path, query and decompressed body.
TEST_F(ApiClientTest, EveryOperationSendsItsMethodPathAndBody) {
  ConfigData config;
  // The fields are value, source and sensitive. The expected body shows that a non-empty sensitive
  // value goes out as "secret", that empty and absent ones keep "" and null, and that an empty
  // source is left out.
  config.Elems["api-uri"] = {"https://x", "flag", false};
  config.Elems["secret-key"] = {"k", "", true};
  config.Elems["secret-empty"] = {"", "", true};
  config.Elems["secret-absent"] = {std::nullopt, "", true};
  Event event;
  event.Type = "Agent Start";
  event.Digest = 5;
  QuerySample sample;
  sample.Query = 9;
  sample.Text = "GET <k>";
  // Objects is raw JSON text; the expected body shows it compacted, with the space after the colon
  // gone.
  const Assert check{1, 7, 2, 10, 9, false, 0, 0, "c", "m", "low", 3, R"({"keys": ["a"]})"};

  struct Case {
    std::function<Reply(Client&)> call;
    std::string method, path, query, body;
  };
  // GET operations are recorded with the body "{}"; only ReportConfig and the credential calls
  // carry a query string.
  const Case cases[] = {
      {[](Client& c) {
         // An empty task list is written as null, not as [].
         return c.Agents.CheckIn(7, kAgent, {1234, "1.0.0", 100, "abc", 200, {}});
       },
       "POST", "/api/v2/hosts/7/agents/pd-redis-metrics/checkin", "",
       R"({"pid":1234,"version":"1.0.0","started":100,"sha":"abc","ts":200,"tasks":null})"},
      {[](Client& c) {
         return c.Agents.PublishFeatures(7, kAgent, {{"f", "d", "on", "ok", "", {}, 5}});
       },
       "POST", "/api/v2/hosts/7/agents/pd-redis-metrics/features", "",
       R"([{"name":"f","description":"d","state":"on","severity":"ok","extra":"","ts":5}])"},
      {[](Client& c) { return c.Agents.GetConfig(7, kAgent); }, "GET",
       "/api/v2/hosts/7/agents/pd-redis-metrics/config", "", "{}"},
      {[&](Client& c) { return c.Agents.ReportConfig(7, kAgent, config); }, "PUT",
       "/api/v2/hosts/7/agents/pd-redis-metrics/config/current", "version=1",
       R"({"Elems":{"api-uri":{"value":"https://x","source":"flag"},)"
       R"("secret-absent":{"value":null,"sensitive":true},)"
       R"("secret-empty":{"value":"","sensitive":true},)"
       R"("secret-key":{"value":"secret","sensitive":true}}})"},
      {[](Client& c) {
         // The binary profile, with a NUL and a 0xff byte, travels as a single quoted JSON text
         // and not as raw bytes.
         return c.Agents.SendProfile(7, kAgent, "heap", std::string("\0\1", 2) + "binary\xff");
       },
       "POST", "/api/v2/hosts/7/agents/pd-redis-metrics/profiles/heap", "", R"("AAFiaW5hcnn/")"},
      {[&](Client& c) { return c.Asserts.PostAsserts({check}); }, "POST", "/api/v2/asserts/asserts",
       "",
       R"([{"id":1,"host":7,"assertType":2,"checkTs":10,"lastSeen":9,"passed":false,)"
       R"("suppressed":0,"userSuppressed":0,"condition":"c","message":"m","severity":"low",)"
       R"("objectsID":3,"objects":{"keys":["a"]}}])"},
      {[&](Client& c) { return c.Events.Create(event); }, "POST", "/api/v2/events", "",
       R"({"start":0,"uuid":"","host":0,"type":"Agent Start","group":"system","metric":"",)"
       R"("duration":0,"level":"","score":0,"digest":"5","message":"","meta":""})"},
      {[](Client& c) { return c.Hosts.GetCredentials(7, "redis"); }, "GET",
       "/api/v2/hosts/7/credentials", "type=redis", "{}"},
      {[](Client& c) {
         // The map is given with "pass" first, but the body lists "host" first, because keys are
         // written in sorted order.
         return c.Hosts.SetCredentials(7, "redis", {{"pass", "p"}, {"host", "h"}});
       },
       "PUT", "/api/v2/hosts/7/credentials", "type=redis", R"({"host":"h","pass":"p"})"},
      {[](Client& c) {
         return c.Hosts.ReportVariables(7, {{"maxmemory", "0"}});
       },
       "PUT", "/api/v2/hosts/7/variables", "", R"({"maxmemory":"0"})"},
      {[](Client& c) {
         return c.Hosts.ModifyTags(7, {{"env", "prod"}}, {"old"});
       },
       "PUT", "/api/v2/hosts/7/tags", "",
       R"({"additions":[{"key":"env","value":"prod"}],"removals":["old"]})"},
      {[&](Client& c) { return c.Queries.PostSamples(std::span(&sample, 1)); }, "POST",
       "/api/v2/queries/samples", "",
       R"([{"query":"9","db":"","user":"","origin":"","applicationName":"","host":0,"ts":0,)"
       R"("latency":0,"text":"R0VUIDxrPg==","truncated":false,"FailedRules":null}])"},
  };
  // The calls run one after another, so the server's recording order matches the case order, and
  // index i pairs each record with its case below.
  for (const Case& c : cases) {
    Reply reply = c.call(*client_);
    ASSERT_TRUE(reply.error.ok()) << c.path << ": " << reply.error.error().message();
    ASSERT_TRUE(reply.response);
    EXPECT_EQ(reply.response->status_code, 200);
  }
  const std::vector<json> recorded = Recorded(std::size(cases));
  ASSERT_EQ(recorded.size(), std::size(cases));
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    const json& r = recorded[i];
    SCOPED_TRACE(cases[i].path);
    EXPECT_EQ(r["method"], cases[i].method);
    EXPECT_EQ(r["path"], cases[i].path);
    EXPECT_EQ(r["query"], cases[i].query);
    EXPECT_EQ(r["body"], cases[i].body);
    // "gzip" true means the server found the body gzip-compressed; "body" above is the text after
    // decompression.
    EXPECT_EQ(r["gzip"], true);
    EXPECT_EQ(HeaderOf(r, "Content-Type"), "application/json");
    EXPECT_EQ(HeaderOf(r, "Content-Encoding"), "gzip");
    EXPECT_EQ(HeaderOf(r, "Authorization"), "Bearer " + std::string(kToken));
  }
  // Headers that are the same for every request are checked on the first one only.
  EXPECT_EQ(HeaderOf(recorded[0], "Accept"), "application/json");
  EXPECT_EQ(HeaderOf(recorded[0], "Cache-Control"), "no-cache, no-store");
  EXPECT_EQ(HeaderOf(recorded[0], "Pragma"), "no-cache");
  EXPECT_EQ(HeaderOf(recorded[0], "User-Agent"), "palimond-cpp-api-client/v0.2.4");
}

TEST_F(ApiClientTest, CountersAddCompressedBytesPerFirstSegment) {
  // A new client starts with all counters at zero.
  EXPECT_EQ(client_->GetStats(), Stats{});
  ASSERT_TRUE(client_->Agents.CheckIn(7, kAgent, {1, "v", 2, "s", 3, {}}).error.ok());
  ASSERT_TRUE(client_->Events.Create(Event{}).error.ok());
  ASSERT_TRUE(client_->Queries.PostSamples(std::vector<QuerySample>(3)).error.ok());
  ASSERT_TRUE(client_->Agents.GetConfig(7, kAgent).error.ok());
  const std::vector<json> r = Recorded(4);
  ASSERT_EQ(r.size(), 4u);
  const auto wire = [&](std::size_t i) { return r[i]["wire_bytes"].get<uint64_t>(); };
  // Stats are {requests, bytes, bytes per first path segment}. Bytes are the compressed sizes the
  // server received. Check-in and GetConfig both fall under "hosts", which is why wire(0) and
  // wire(3) add up there.
  const Stats want{4,
                   wire(0) + wire(1) + wire(2) + wire(3),
                   {{"hosts", wire(0) + wire(3)}, {"events", wire(1)}, {"queries", wire(2)}}};
  EXPECT_EQ(client_->GetStats(), want);
  // The package-wide GetStats sums every live client; with only client_ alive it equals client_'s
  // own.
  EXPECT_EQ(GetStats(), want);

  {
    // A second client's request shows up in the global sum: one more request and `more` bytes
    // under "events".
    auto other = NewClient(kToken);
    ASSERT_TRUE(other->Events.Create(Event{}).error.ok());
    const uint64_t more = Recorded(5)[4]["wire_bytes"].get<uint64_t>();
    Stats both = want;
    both.requests += 1;
    both.bytes += more;
    both.bytes_by_segment["events"] += more;
    EXPECT_EQ(GetStats(), both);
  }
  // Once the second client is destroyed at the end of the block, its request and bytes leave the
  // global sum.
  EXPECT_EQ(GetStats(), want) << "a destroyed client no longer counts";
}

// Four threads share client_ and make five Create calls each; the totals must come to 20 requests
// with every byte under "events".
TEST_F(ApiClientTest, OneClientServesManyTasksAtOnce) {
  constexpr std::size_t kTasks = 4;
  constexpr std::size_t kEach = 5;
  std::vector<std::thread> tasks;
  for (std::size_t t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&] {
      for (std::size_t i = 0; i < kEach; ++i) {
        EXPECT_TRUE(client_->Events.Create(Event{}).error.ok());
        // Only a lower bound can be checked, because this thread's own i+1 calls have finished
        // while other threads may have added more.
        EXPECT_GE(GetStats().requests, i + 1);
      }
    });
  }
  for (std::thread& t : tasks) t.join();
  uint64_t wire = 0;
  for (const json& r : Recorded(kTasks * kEach)) wire += r["wire_bytes"].get<uint64_t>();
  EXPECT_EQ(client_->GetStats(), (Stats{kTasks * kEach, wire, {{"events", wire}}}));
}

TEST_F(ApiClientTest, ErrorStatusesKeepTheResponse) {
  // The server answers check-in with status 500 and the body "oops".
  Answer("/hosts/7/agents/pd-redis-metrics/checkin", {{"status", 500}, {"body", "oops"}});
  std::vector<std::string> warnings;
  client_->SetLogger([&](const std::string& m) { warnings.push_back(m); });
  Reply failed = client_->Agents.CheckIn(7, kAgent, {1, "v", 2, "s", 3, {}});
  ASSERT_FALSE(failed.error.ok());
  const uint64_t sent = Recorded(1)[0]["wire_bytes"].get<uint64_t>();
  // The message carries the status text and the compressed byte count sent, taken here from what
  // the server recorded.
  EXPECT_EQ(failed.error.error().message(),
            fmt::format("HTTP Status Code: 500 Internal Server Error [sending {} bytes]", sent));
  EXPECT_EQ(failed.error.error().kind(), ErrorKind::kHTTPStatus);
  ASSERT_TRUE(failed.response);
  EXPECT_EQ(failed.response->status_code, 500);
  // A request that ends with an error status still counts.
  EXPECT_EQ(client_->GetStats().requests, 1u);
  // A body on an error answer does not set off the unexpected-payload warning.
  EXPECT_TRUE(warnings.empty()) << "an error answer's body is not reported";

  // The answer is decoded even on an error status; the status error stays the error.
  Answer("/hosts/7/agents/pd-redis-metrics/config", {{"status", 404}, {"body", R"({"a":"b"})"}});
  ValueReply<StringMap> missing = client_->Agents.GetConfig(7, kAgent);
  ASSERT_FALSE(missing.error.ok());
  EXPECT_TRUE(missing.error.error().message().starts_with("HTTP Status Code: 404 Not Found"));
  EXPECT_EQ(missing.response->status_code, 404);
  // The 404 body is still decoded into the value, while the error stays the status error.
  EXPECT_EQ(missing.value, (StringMap{{"a", "b"}}));
}

TEST_F(ApiClientTest, RedirectsAreRefusedNotFollowed) {
  // The server answers with a 302 that points to another path.
  Answer("/events", {{"redirect", api_.base_uri() + "/api/v2/elsewhere"}});
  Reply reply = client_->Events.Create(Event{});
  ASSERT_FALSE(reply.error.ok());
  EXPECT_EQ(
      reply.error.error().message(),
      "Post \"" + api_.base_uri() + "/api/v2/events\": api-client does not follow HTTP redirects");
  ASSERT_TRUE(reply.response);
  EXPECT_EQ(reply.response->status_code, 302);
  // Only one request reaches the server, so the redirect target is never fetched; the 302 response
  // itself is kept on the reply.
  EXPECT_EQ(api_.Requests().size(), 1u);
}

TEST_F(ApiClientTest, AnAnswerThatNeverComesTimesOut) {
  // The answer is held back for a minute while the client waits only 200 ms.
  Answer("/events", {{"delay_ms", 60000}});
  client_->SetTimeout(std::chrono::milliseconds(200));
  Reply reply = client_->Events.Create(Event{});
  ASSERT_FALSE(reply.error.ok());
  EXPECT_TRUE(reply.error.error().Is(ErrorKind::kTimeout)) << reply.error.error().message();
  EXPECT_TRUE(
      reply.error.error().message().starts_with("Post \"" + api_.base_uri() + "/api/v2/events\": "))
      << reply.error.error().message();
  // Unlike an error status, a timeout leaves no response, but the request still counts below.
  EXPECT_FALSE(reply.response);
  EXPECT_EQ(client_->GetStats().requests, 1u);
}

// In read-only mode, writes get a local 200 OK with an empty body, are not counted and never reach
// the server. Reads are still sent and counted.
TEST_F(ApiClientTest, DryRunSendsOnlyReads) {
  client_->SetReadOnly(true);
  Reply checkin = client_->Agents.CheckIn(7, kAgent, {1, "v", 2, "s", 3, {}});
  ASSERT_TRUE(checkin.error.ok());
  ASSERT_TRUE(checkin.response);
  EXPECT_EQ(checkin.response->status_code, 200);
  EXPECT_EQ(checkin.response->status, "200 OK");
  EXPECT_TRUE(checkin.response->body.empty());
  EXPECT_TRUE(client_->Events.Create(Event{}).error.ok());
  EXPECT_EQ(client_->GetStats(), Stats{});

  ASSERT_TRUE(client_->Agents.GetConfig(7, kAgent).error.ok());
  // Had either write been sent, it would have been recorded before the GET; with only the GET
  // there, neither was.
  const std::vector<json> r = Recorded(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["method"], "GET");
  EXPECT_EQ(client_->GetStats().requests, 1u);
}

TEST_F(ApiClientTest, CredentialsAnswersDecoded) {
  struct Case {
    json rule;
    StringMap want;
    std::string error;     // a prefix of the error, or of its text after the URL; empty: none
    bool answered = true;  // false: the transport gave up before the whole answer was there
  };
  // The first case shows a JSON null value decoded to "" and a response header carried through. An
  // empty or "null" body, with or without close-delimited framing, gives an empty map. Non-text
  // values, arrays, cut-off and non-JSON bodies each fail with their own error.
  const Case cases[] = {
      {{{"body", R"({"host":"127.0.0.1","port":"6379","pass":null})"},
        {"headers", json::array({json::array({"X-Pd-Meta-Credential-Type", "redis"})})}},
       {{"host", "127.0.0.1"}, {"pass", ""}, {"port", "6379"}},
       ""},
      {{{"body", ""}}, {}, ""},
      {{{"body", ""}, {"close_delimited", true}}, {}, ""},
      {{{"body", "null"}}, {}, ""},
      {{{"body", R"({"port":6379})"}},
       {},
       R"(answer value of "port" is a JSON number, not a text)"},
      {{{"body", "[1]"}}, {}, "answer is a JSON array, not an object of texts"},
      {{{"body", R"({"host":)"}}, {}, "unexpected EOF"},
      {{{"body", R"({"host":)"}, {"close_delimited", true}}, {}, "unexpected EOF"},
      {{{"body", "<html>"}}, {}, "invalid JSON answer: "},
      {{{"body", "  "}}, {}, "EOF"},
      // A body longer than any answer taken is not kept beyond that size: the transfer ends there.
      {{{"body", R"({"a":")"}, {"body_bytes", 80 << 20}},
       {},
       "net/http: response body larger than 16777216 bytes",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule.dump().substr(0, 100));
    Answer("/hosts/7/credentials", c.rule);
    ValueReply<StringMap> reply = client_->Hosts.GetCredentials(7, "redis");
    ASSERT_EQ(reply.response.has_value(), c.answered);
    if (c.error.empty()) {
      ASSERT_TRUE(reply.error.ok()) << reply.error.error().message();
      EXPECT_EQ(reply.value, c.want);
    } else {
      ASSERT_FALSE(reply.error.ok());
      std::string message = reply.error.error().message();
      // A transport error starts with the method and quoted URL; everything up to the first `": `
      // is cut so the rest can be compared.
      if (!c.answered) message = message.substr(message.find("\": ") + 3);
      EXPECT_TRUE(message.starts_with(c.error)) << reply.error.error().message();
    }
  }
  // Reusing the first rule checks that the answer's own header is kept on the response.
  Answer("/hosts/7/credentials", cases[0].rule);
  EXPECT_EQ(client_->Hosts.GetCredentials(7, "redis").response->Header("X-Pd-Meta-Credential-Type"),
            "redis");
}

// Warnings come only for operations that expect no answer body. The GetConfig body is decoded, so
// it raises none.
TEST_F(ApiClientTest, AnswersNobodyAskedForAreReported) {
  std::vector<std::string> warnings;
  client_->SetLogger([&](const std::string& m) { warnings.push_back(m); });
  Answer("/events", {{"body", "ok"}});
  ASSERT_TRUE(client_->Events.Create(Event{}).error.ok());
  // 80 bytes: three control bytes followed by 77 'v'. The warning shows the first 50, with the
  // control bytes turned into "..." followed by 47 'v', and gives the full length, 80, in
  // brackets.
  Answer("/hosts/7/variables", {{"body", std::string("\x01\x02\n") + std::string(77, 'v')}});
  ASSERT_TRUE(client_->Hosts.ReportVariables(7, {{"a", "b"}}).error.ok());
  Answer("/hosts/7/agents/pd-redis-metrics/config", {{"body", R"({"a":"b"})"}});
  ASSERT_TRUE(client_->Agents.GetConfig(7, kAgent).error.ok());
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          R"(POST /events unexpected payload[2] "ok")",
                          R"(PUT /hosts/7/variables unexpected payload[80] "...)" +
                              std::string(47, 'v') + "\"",
                      }));
}

// Each of these checks fails before anything is sent: an empty host type, invalid assert objects,
// and a compression level out of range.
TEST_F(ApiClientTest, RefusedBeforeSending) {
  ValueReply<StringMap> no_type = client_->Hosts.GetCredentials(7, "");
  EXPECT_FALSE(no_type.response);
  ASSERT_FALSE(no_type.error.ok());
  EXPECT_EQ(no_type.error.error().message(), "empty host type");
  Reply set_no_type = client_->Hosts.SetCredentials(7, "", {{"a", "b"}});
  ASSERT_FALSE(set_no_type.error.ok());
  EXPECT_EQ(set_no_type.error.error().message(), "empty host type");

  Assert bad_objects;
  bad_objects.Objects = "{not json";
  Reply asserts = client_->Asserts.PostAsserts({bad_objects});
  ASSERT_FALSE(asserts.error.ok());
  // The 0 here is the assert's id, which is 0 by default; the record tests show the id, not the
  // position, in this message.
  EXPECT_EQ(asserts.error.error().message(), "assert 0 objects: not a valid JSON value");

  client_->SetCompressionLevel(12);
  Reply uncompressed = client_->Events.Create(Event{});
  EXPECT_FALSE(uncompressed.response);
  ASSERT_FALSE(uncompressed.error.ok());
  EXPECT_EQ(uncompressed.error.error().message(), "gzip: invalid compression level: 12");

  client_->SetCompressionLevel(9);
  ASSERT_TRUE(client_->Events.Create(Event{}).error.ok());
  // Only the level-9 request reached the server and was counted; the refused ones left no trace in
  // either place.
  EXPECT_EQ(Recorded(1).size(), 1u);
  EXPECT_EQ(client_->GetStats().requests, 1u);
}

TEST_F(ApiClientTest, TheTokenNeverReachesTheLog) {
  pd::testing::LogCapture capture;  // DEBUG and up
  // Payload warnings are sent to the warning log so the capture records them.
  client_->SetLogger([](const std::string& m) { log::Warnf("{}", m); });
  // Three kinds of failure are set up at once: an answer that never comes, a 500, and an
  // unexpected body on tags.
  api_.SetRules(json::array({
      {{"path", "/api/v2/events"}, {"delay_ms", 60000}},
      {{"path", "/api/v2/hosts/7/variables"}, {"status", 500}},
      {{"path", "/api/v2/hosts/7/tags"}, {"body", "unexpected"}},
  }));
  std::vector<Reply> replies;
  // A short limit only for the request whose answer never comes; the others must be answered.
  client_->SetTimeout(std::chrono::milliseconds(200));
  replies.push_back(client_->Events.Create(Event{}));
  client_->SetTimeout(std::chrono::seconds(30));
  replies.push_back(client_->Hosts.ReportVariables(7, {{"a", "b"}}));
  // Tags with empty additions and removals still get the 10-byte body "unexpected", which produces
  // the warning checked below.
  replies.push_back(client_->Hosts.ModifyTags(7, {}, {}));
  // A client pointed at a free port on localhost fails to connect, so the last reply carries a
  // dial error.
  SetBaseURI("https://127.0.0.1:" + std::to_string(pd::testing::FreeTcpPort()) + "/api");
  auto refused = NewClient(kToken);
  replies.push_back(refused->Events.Create(Event{}));

  // No error message of any kind contains the token.
  for (const Reply& r : replies) {
    if (!r.error.ok()) {
      EXPECT_EQ(r.error.error().message().find(kToken), std::string::npos)
          << r.error.error().message();
    }
  }
  EXPECT_FALSE(replies[0].error.ok());
  EXPECT_FALSE(replies[3].error.ok());
  const std::string logged = pd::testing::ReadFile(capture.path());
  EXPECT_EQ(logged.find(kToken), std::string::npos) << logged;
  // "Bearer" is checked as well, so the Authorization header shows up nowhere in the log, not even
  // without the token.
  EXPECT_EQ(logged.find("Bearer"), std::string::npos) << logged;
  // The log did see these requests: the cancellation, the payload warning and the failed dial.
  EXPECT_NE(logged.find("Cancelling request with uri \"/api/v2/events\""), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("PUT /hosts/7/tags unexpected payload[10]"), std::string::npos) << logged;
  // Finding DEBUG lines shows that the capture did record low-level output, so the missing token
  // is not just an empty log.
  EXPECT_NE(logged.find("[DEBUG]"), std::string::npos) << logged;
}

}  // namespace
}  // namespace pd::apiclient
