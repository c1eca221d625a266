// The sample forwarder against the API stand-in (which also plays the security gateway): bundle
// bodies compared whole after gunzip, send failures, the per-minute line, the gateway's
// identifiers, and a sniffer stream that overfills the queue while the forwarder is held.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/log_capture.h"
#include "queryagent/forwarder.h"
#include "queryagent/link.h"
#include "queryagent/sniffer_client.h"
#include "support/api_standin.h"

namespace pd::metricagent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pd::testing::GobFixture;
using pd::testing::Lines;
using pd::testing::SnifferClient;

// The JSON list of lines [from, to).
std::string Body(const std::vector<std::string>& lines, std::size_t from, std::size_t to) {
  // Joins lines[from, to) with commas inside brackets, so Body({"a","b","c"}, 1, 3) gives "[b,c]"
  // and from == to gives "[]"; the tests compare it with the whole gunzipped body that api_
  // recorded.
  std::string out = "[";
  for (std::size_t i = from; i < to; ++i) out += (i > from ? "," : "") + lines[i];
  return out + "]";
}

// Runs SendQuerySamplesToAPI on its own thread, fed through queue_ and ticks_, with both clients
// aimed at the same local HTTPS server api_, whose recorded requests the tests read back in
// arrival order.
class ForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The certificate file must name api_'s CA before the clients are made, so that their TLS
    // connections to the local server verify.
    ASSERT_EQ(setenv("SSL_CERT_FILE", api_.ca_file().c_str(), 1), 0);
    // The samples client gets the "/api" prefix and the gateway client the bare base, which is why
    // requests are recorded as "/api/v2/queries/samples" and "/v1/queries/samples".
    apiclient::SetBaseURI(api_.base_uri() + "/api");
    sgclient::SetBaseURI(api_.base_uri());
    api_client_ = apiclient::NewClient("token");
    sg_client_ = sgclient::NewClient("");
  }
  // The forwarder reads settings_, the queue and the ticks from this thread, so tests change
  // settings_, and mostly queue their samples, before calling Start.
  void Start() {
    forwarder_ = std::thread([this] {
      SendQuerySamplesToAPI(queue_, ticks_, *state_, api_client_->Queries, settings_);
    });
  }
  // Closing ticks_ is what makes the forwarder return; joinable() covers tests that already joined
  // it themselves.
  void TearDown() override {
    ticks_.close();
    if (forwarder_.joinable()) forwarder_.join();
  }
  // ticks_ holds one tick, so a Tick completes only after the forwarder took the one before; tests
  // rely on this to know that a previous cycle has run.
  void Tick() { ASSERT_TRUE(ticks_.send(std::chrono::system_clock::now())); }
  // try_send fails instead of waiting when the queue is full, and the assertion reports that.
  void Queue(apiclient::QuerySample s) {
    ASSERT_TRUE(queue_.try_send(std::make_shared<apiclient::QuerySample>(std::move(s))));
  }
  // The body of the n-th request (from 1) to the samples path of the API.
  json Request(std::size_t n) {
    // Waits for at least n recorded requests; when fewer came, a null JSON is returned so the
    // caller's comparison fails instead of indexing past the end.
    EXPECT_TRUE(api_.WaitForRequests(n));
    std::vector<json> r = api_.Requests();
    return n <= r.size() ? r[n - 1] : json();
  }

  pd::testing::ApiStandin api_;
  pd::testing::LogCapture logs_;
  std::unique_ptr<apiclient::Client> api_client_;
  std::unique_ptr<sgclient::Client> sg_client_;
  QuerySampleSettings settings_;
  // Sized with the production capacity, so the overfill test meets the real limit.
  QuerySampleCh queue_{kQuerySamplesCapacity};
  Chan<polytick::Time> ticks_{1};
  // The check-in task the forwarder reports to; tests read "OK" after a sent bundle and "Error"
  // after a failed one.
  std::shared_ptr<checkin::State> state_ = checkin::Registry::New()->Start("sendQuerySamplesToAPI");
  std::thread forwarder_;
};

// Ten samples queued before one tick leave as one gzip POST; after the first minute of ticks the
// INFO line sums 11 samples in 2 bundles.
TEST_F(ForwarderTest, OneBundlePerTickAndTheLinesOfTheMinute) {
  const std::vector<std::string> want = Lines(GobFixture("bench.json"));
  std::string stream = GobFixture("bench.gob");
  gob::MemorySource source(stream);
  gob::Decoder decoder(source);
  // The fixture stream is known to decode, so the result is dereferenced unchecked; each call
  // takes the next sample in stream order, matching the order of the JSON lines.
  auto next = [&] { return *apiclient::ReadQuerySample(decoder); };
  Start();
  for (int i = 0; i < 10; ++i) Queue(next());
  Tick();
  json r = Request(1);
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["path"], "/api/v2/queries/samples");
  EXPECT_EQ(r["gzip"], true);
  EXPECT_EQ(r["body"], Body(want, 0, 10));

  Queue(next());
  Tick();
  EXPECT_EQ(Request(2)["body"], Body(want, 10, 11));
  EXPECT_EQ(state_->Get(), "OK");  // set after the first bundle, before the second tick was taken
  // Ticks 3 to 60 find nothing; once tick 62 is taken, the 60th has been handled.
  for (int i = 3; i <= 62; ++i) Tick();
  // Queued after the last tick, this sample can only leave through the forwarder's shutdown on
  // closed ticks, which the third request and the second INFO line show.
  Queue(next());
  ticks_.close();
  forwarder_.join();
  EXPECT_EQ(Request(3)["body"], Body(want, 11, 12));
  EXPECT_EQ(api_.Requests().size(), 3u);  // no request for an empty tick
  EXPECT_EQ(logs_.Messages("INFO"),
            (std::vector<std::string>{"sent 11 query samples (2 bundles) to API",
                                      "sent 1 query samples (1 bundles) to API"}));
}

TEST_F(ForwarderTest, ReducedTextsInTheBody) {
  settings_.comment_restriction = true;
  settings_.comment_expression = std::make_shared<const re2::RE2>(R"(app=\w+)");
  settings_.pattern_filter = *NewPatternFilter("", "^SELECT 1$");
  apiclient::QuerySample a;
  a.Query = 1;
  a.Text = "GET a /* app=shop user=7 */";
  a.Truncated = true;
  apiclient::QuerySample dropped;
  dropped.Text = "SELECT 1";
  apiclient::QuerySample empty;
  empty.Query = 2;
  empty.Text = "/**/";
  Start();
  Queue(a);
  Queue(dropped);
  Queue(empty);
  Tick();
  // The fields every sample carries with their zero values, since the test sets only query, text
  // and truncated.
  const std::string head =
      R"("db":"","user":"","origin":"","applicationName":"","host":0,"ts":0,"latency":0,)";
  EXPECT_EQ(Request(1)["body"],
            R"([{"query":"1",)" + head +
                R"("text":"LyogYXBwPXNob3AgKi8=","truncated":false,"FailedRules":null},)"
                R"({"query":"2",)" +
                head +
                R"("text":null,"truncated":false,"FailedRules":null,)"
                R"("textEmptyReason":"text-empty"}])");
}

// api_ answers 500 on the samples path; the bundle of two is dropped rather than retried, the task
// turns to "Error", and the success count leaves the lost samples out.
TEST_F(ForwarderTest, AFailedSendLosesTheBundle) {
  api_.SetRules(json::array({{{"path", "/api/v2/queries/samples"}, {"status", 500}}}));
  Start();
  Queue({});
  Queue({});
  Tick();
  // Waits until the failed POST was recorded, which gives its wire byte count for the expected
  // warning.
  json r = Request(1);
  // The warning follows the answer; the next tick's (empty) cycle comes after it.
  Tick();
  // The Tick above may sit in the buffer while the failing cycle still runs; this one can only be
  // sent once that was taken, by which point the failed cycle and its warning are done.
  Tick();
  EXPECT_EQ(logs_.Messages("WARN"),
            std::vector<std::string>{
                "error sending 2 samples to API: HTTP Status Code: 500 Internal Server Error "
                "[sending " +
                std::to_string(r["wire_bytes"].get<int>()) + " bytes]"});
  EXPECT_EQ(state_->Get(), "Error");
  // An empty rule list restores normal answers for the next request.
  api_.SetRules(json::array());
  Queue({});
  Tick();
  // Only the sample queued after the failure, so the bundle of two was not kept for a retry.
  EXPECT_EQ(Request(2)["json"].size(), 1u);  // the lost two are not sent again
  ticks_.close();
  forwarder_.join();
  EXPECT_EQ(logs_.Messages("INFO"),
            std::vector<std::string>{"sent 1 query samples (1 bundles) to API"});
}

// Closing the queue rather than the ticks: the forwarder still sends what was queued at the next
// tick, then returns on its own, logging its exit before the final count.
TEST_F(ForwarderTest, ClosedQueueEndsTheForwarderAfterItsLastBundle) {
  Start();
  Queue({});
  queue_.close();
  Tick();
  forwarder_.join();
  EXPECT_EQ(Request(1)["json"].size(), 1u);
  EXPECT_EQ(logs_.Messages("INFO"),
            (std::vector<std::string>{"Samples channel closed, exiting SendQuerySamplesToAPI",
                                      "sent 1 query samples (1 bundles) to API"}));
}

// Adds the security gateway: texts and plans go there first, and the ids it answers take the place
// of the texts the API receives.
class GatewayTest : public ForwarderTest {
 protected:
  void SetUp() override {
    ForwarderTest::SetUp();
    // sg_client_ exists only after the base SetUp, hence the order.
    settings_.gateway = std::make_shared<const sgclient::QueriesService>(*sg_client_);
  }
  // Text, a JSON plan and an explain error; text only; a plan only; nothing to move.
  void QueueFour() {
    apiclient::QuerySample full;
    full.Query = 1;
    full.Text = "GET a";
    full.Plan = gob::Value(std::string(R"({"plan":1})"));
    full.ExplainError = apiclient::ExplainError{3, "E", "boom"};
    Queue(full);
    apiclient::QuerySample text;
    text.Query = 2;
    text.Text = "GET b";
    Queue(text);
    apiclient::QuerySample plan;
    plan.Query = 3;
    plan.Text = "GET c";
    settings_.disable_sampling_text = true;  // empties this one's text at the forwarder
    plan.Plan = gob::Value(std::string("[1]"));
    Queue(plan);
    Queue({});
  }
  // A rule on the gateway path whose answer body lists ids under "hashes", one for each entry sent
  // to the gateway.
  void AnswerIds(json ids) {
    api_.SetRules(json::array({{{"path", "/v1/queries/samples"}, {"body", {{"hashes", ids}}}}}));
  }
};

// Three entries reach the gateway, since the fourth has neither text nor plan, and its three ids
// become the encoded texts of samples 1 to 3 in order; sample 3 keeps its "text-disabled" reason
// and sample 4 a null text.
TEST_F(GatewayTest, IdentifiersReplaceTheTexts) {
  AnswerIds({"h1", "h2", "h3"});
  QueueFour();
  settings_.whitelist->Set(1, true);
  settings_.whitelist->Set(2, true);
  Start();
  Tick();
  json sg = Request(1);
  EXPECT_EQ(sg["path"], "/v1/queries/samples");
  // The plan string is embedded as parsed JSON, the explain error's message becomes planErrMsg, a
  // missing plan is null, and the disabled text is sent empty.
  EXPECT_EQ(sg["body"], R"([{"text":"GET a","plan":{"plan":1},"planErrMsg":"boom"},)"
                        R"({"text":"GET b","plan":null,"planErrMsg":""},)"
                        R"({"text":"","plan":[1],"planErrMsg":""}])");
  const std::string head =
      R"("db":"","user":"","origin":"","applicationName":"","host":0,"ts":0,"latency":0,)";
  EXPECT_EQ(Request(2)["body"],
            R"([{"query":"1",)" + head +
                R"("text":"UERTRzpoMQ==","truncated":false,"FailedRules":null},)"
                R"({"query":"2",)" +
                head + R"("text":"UERTRzpoMg==","truncated":false,"FailedRules":null},)" +
                R"({"query":"3",)" + head +
                R"("text":"UERTRzpoMw==","truncated":false,"FailedRules":null,)"
                R"("textEmptyReason":"text-disabled"},)"
                R"({"query":"0",)" +
                head +
                R"("text":null,"truncated":false,"FailedRules":null,)"
                R"("textEmptyReason":"text-disabled"}])");
  EXPECT_TRUE(logs_.Messages("WARN").empty());
}

// Two ids for three entries: none is used, every text in the API body is null, and one warning is
// logged.
TEST_F(GatewayTest, TooFewIdentifiersLeaveTheBundleWithoutTexts) {
  AnswerIds({"h1", "h2"});
  QueueFour();
  settings_.whitelist->Set(1, true);
  settings_.whitelist->Set(2, true);
  Start();
  Tick();
  const std::string head =
      R"("db":"","user":"","origin":"","applicationName":"","host":0,"ts":0,"latency":0,)";
  EXPECT_EQ(Request(2)["body"], R"([{"query":"1",)" + head +
                                    R"("text":null,"truncated":false,"FailedRules":null},)" +
                                    R"({"query":"2",)" + head +
                                    R"("text":null,"truncated":false,"FailedRules":null},)"
                                    R"({"query":"3",)" +
                                    head +
                                    R"("text":null,"truncated":false,"FailedRules":null,)"
                                    R"("textEmptyReason":"text-disabled"},)"
                                    R"({"query":"0",)" +
                                    head +
                                    R"("text":null,"truncated":false,"FailedRules":null,)"
                                    R"("textEmptyReason":"text-disabled"}])");
  // The bracket holds the entries sent and the ids received.
  EXPECT_EQ(logs_.Messages("WARN"), std::vector<std::string>{"SG SaveSamples failed [3/2]: <nil>"});
}

// A sniffer writes 1000 samples while the forwarder waits for its tick: the first 256 fill the
// queue, the next 743 are lost with one warning, and once the forwarder has drained the queue
// the 1000th is queued with the count of the lost.
TEST_F(ForwarderTest, OverfilledQueueLosesSamplesWithOneWarningAndCountsThem) {
  pd::testing::TempDir dir;
  Signal at_last, go_on;
  std::atomic<int> seen{0};
  // The intake calls this for every sample it reads, lost ones included; on the 1000th it signals
  // at_last and blocks until go_on, so that sample is not yet queued while the test inspects the
  // full queue.
  SampleCallback hold_last = [&](const QuerySampleRef&) {
    if (++seen == 1000) {
      at_last.close();
      go_on.wait();
    }
  };
  // The link runs a non-blocking intake on each sniffer connection, so samples beyond the queue's
  // capacity are lost rather than waited for; Restart keeps the link listening.
  common::LinkQueues link = common::ConnectAgents(
      dir / "ipc", "", false, nullptr, {[&](common::Conn& conn, const Signal&) {
        CollectQuerySamples(conn, queue_, false, hold_last, settings_);
        return common::CommFuncRestart;
      }});
  Start();
  // hold keeps the client's connection open after its bytes, so the intake meets EOF only once the
  // link is told to exit.
  SnifferClient sniffer(dir / "ipc", {.bytes = GobFixture("bench.gob"), .hold = true});
  ASSERT_TRUE(at_last.wait_for(60s));
  // Of the 1000 read, 256 are queued, 743 lost and the last held in the callback: 256 + 743 + 1 =
  // 1000.
  EXPECT_EQ(queue_.size(), kQuerySamplesCapacity);
  EXPECT_EQ(logs_.Messages("WARN"),
            std::vector<std::string>{"collectQuerySamples: cannot queue sample"});
  EXPECT_EQ(checkin::Default().TaskStatus("collectQuerySamples"), "Error");

  const std::vector<std::string> want = Lines(GobFixture("bench.json"));
  Tick();
  // The full queue leaves as one bundle, the first 256 lines of the stream.
  EXPECT_EQ(Request(1)["body"], Body(want, 0, 256));
  // Releases the intake, which now queues the 1000th sample into the drained queue and logs how
  // many it had lost.
  go_on.close();
  // The tick must find the 1000th sample queued, not the intake still on its way to queue it.
  for (int i = 0; i < 20000 && queue_.size() == 0; ++i) {
    std::this_thread::sleep_for(1ms);  // the queue is the intake's only trace
  }
  ASSERT_EQ(queue_.size(), 1u);
  Tick();
  // Index 999 is the 1000th sample; the 743 before it never reached the queue.
  EXPECT_EQ(Request(2)["body"], Body(want, 999, 1000));
  // Ending the link ends the held connection, which the intake sees as EOF and logs as a second
  // warning.
  link.exit_request->close();
  ASSERT_TRUE(link.exit_completed->wait_for(20s));  // the intake has returned
  EXPECT_EQ(logs_.Messages("INFO"),
            std::vector<std::string>{
                "collectQuerySamples: queued sample successfully after discarding 743"});
  EXPECT_EQ(logs_.Messages("WARN"),
            (std::vector<std::string>{"collectQuerySamples: cannot queue sample",
                                      "error reading sample: EOF"}));
}

}  // namespace
}  // namespace pd::metricagent
