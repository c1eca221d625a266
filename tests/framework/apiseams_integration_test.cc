// The agent's modules reaching the API through the one client, against the local API stand-in:
// what each seam sends, and how an error status reaches each module (the check-in logs it as an
// answer, the others as an error).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "framework/apiseams.h"
#include "framework/eventreporter.h"
#include "host/log_capture.h"
#include "net/apiclient.h"
#include "sched/checkin.h"
#include "support/api_standin.h"

namespace pd::metricagent {
namespace {

using nlohmann::json;

// Each test gets its own api_ server and a client whose base URI is that server's /api path.
class ApiSeamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SSL_CERT_FILE names api_'s CA file so that HTTPS calls to it can be verified; the ASSERT
    // stops SetUp if setenv fails.
    ASSERT_EQ(setenv("SSL_CERT_FILE", api_.ca_file().c_str(), 1), 0);
    // The base URI is set through a free function rather than on the client, so it is set before
    // NewClient builds client_.
    apiclient::SetBaseURI(api_.base_uri() + "/api");
    client_ = apiclient::NewClient("token");
  }
  // A single rule answers 500 to every path under /api/v2/, so every seam meets the same failure.
  void FailWith500() { api_.SetRules(json::parse(R"([{"path":"/api/v2/*","status":500}])")); }

  pd::testing::ApiStandin api_;
  std::unique_ptr<apiclient::Client> client_;
};

TEST_F(ApiSeamsTest, EachModuleReachesItsOperation) {
  ApiSeams seams(*client_);
  // ApiTraffic counts over the whole process, so only the difference between before and after
  // belongs to this test.
  const sys::ApiTraffic before = ApiTraffic();

  auto checkin = seams.CheckIn(7, "pd-redis-metrics", {1, "1.2.3", 10, "sha", 20, {}});
  ASSERT_TRUE(checkin);
  EXPECT_EQ(checkin->Code, 200);
  ASSERT_TRUE(checkin::SendShutdownEvent(seams, 7, "terminated"));
  apiclient::AgentFeature feature;
  feature.Name = "DB Connection";
  ASSERT_TRUE(seams.PublishFeatures(7, "pd-redis-metrics", {feature}));
  apiclient::Event event;
  event.Type = "Database Server Restart";
  EXPECT_TRUE(eventreporter::sendEventToAPI(seams, event));
  ASSERT_TRUE(seams.ReportVariables(7, {{"maxmemory", "0"}}));

  // Waits until api_ has recorded all five requests before reading them back.
  ASSERT_TRUE(api_.WaitForRequests(5));
  const std::vector<json> got = api_.Requests();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"POST", "/api/v2/hosts/7/agents/pd-redis-metrics/checkin"},
      {"POST", "/api/v2/events"},
      {"POST", "/api/v2/hosts/7/agents/pd-redis-metrics/features"},
      {"POST", "/api/v2/events"},
      {"PUT", "/api/v2/hosts/7/variables"},
  };
  // The sizes must match before got is indexed by want's positions below.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i]["method"], want[i].first) << i;
    EXPECT_EQ(got[i]["path"], want[i].second) << i;
  }
  // got[1] is the shutdown event: its message is the reason passed to SendShutdownEvent, and its
  // group is "system".
  EXPECT_EQ(got[1]["json"]["type"], "Agent Shutdown");
  EXPECT_EQ(got[1]["json"]["message"], "terminated");
  EXPECT_EQ(got[1]["json"]["group"], "system");
  EXPECT_EQ(got[2]["json"][0]["name"], "DB Connection");
  EXPECT_EQ(got[3]["json"]["type"], "Database Server Restart");
  EXPECT_EQ(got[4]["json"], json::parse(R"({"maxmemory":"0"})"));

  const sys::ApiTraffic after = ApiTraffic();
  // Traffic is also grouped by the path segment after v2: "hosts" takes the check-in, features and
  // variables, and "events" takes both events.
  EXPECT_EQ(after.Requests - before.Requests, 5u);
  EXPECT_GT(after.BytesPerSegment.at("hosts"), 0u);
  EXPECT_GT(after.BytesPerSegment.at("events"), 0u);
}

TEST_F(ApiSeamsTest, AnErrorStatusIsAnAnswerToTheCheckInAndAnErrorToTheOthers) {
  FailWith500();
  ApiSeams seams(*client_);

  // Even with a 500 the check-in returns a value, carrying the code and the status line.
  auto checkin = seams.CheckIn(7, "pd-redis-metrics", {});
  ASSERT_TRUE(checkin);
  EXPECT_EQ(checkin->Code, 500);
  EXPECT_EQ(checkin->Status, "500 Internal Server Error");

  auto vars = seams.ReportVariables(7, {{"a", "b"}});
  ASSERT_FALSE(vars);
  EXPECT_NE(vars.error().message().find("HTTP Status Code: 500 Internal Server Error [sending"),
            std::string::npos)
      << vars.error().message();
  EXPECT_FALSE(seams.PublishFeatures(7, "pd-redis-metrics", {}));

  // The capture starts only after the earlier calls, so the single warning counted here is the
  // event's.
  pd::testing::LogCapture log;
  EXPECT_FALSE(eventreporter::sendEventToAPI(seams, apiclient::Event{}));
  const std::vector<std::string> warnings = log.Messages("WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("error sending event to API: ", 0), 0u) << warnings[0];
}

// With no fixture and a free port that nothing listens on, no status ever arrives, so even the
// check-in gets an error.
TEST(ApiSeamsNoServerTest, AnUnreachableApiIsAnErrorToEverySeam) {
  apiclient::SetBaseURI("https://127.0.0.1:" + std::to_string(pd::testing::FreeTcpPort()) + "/api");
  auto client = apiclient::NewClient("token");
  ApiSeams seams(*client);
  EXPECT_FALSE(seams.CheckIn(7, "pd-redis-metrics", {}));
  EXPECT_FALSE(seams.ReportVariables(7, {}));
}

}  // namespace
}  // namespace pd::metricagent
