// A real terminating signal while the shutdown event goes to the API through the agent's client:
// an API that does not answer costs the handler its limit and no more, one that refuses
// connections lets it finish at once; both exit with status 0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>

#include "framework/apiseams.h"
#include "net/apiclient.h"
#include "sched/checkin.h"
#include "sched/signals.h"
#include "support/api_standin.h"

namespace pd::metricagent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

// Runs in the death test's child: the agent's signal task on its own thread, then SIGTERM.
[[noreturn]] void TerminateWithEventTo(const std::string& base_uri) {
  signals::BlockAgentSignals();
  apiclient::SetBaseURI(base_uri);
  static auto client = apiclient::NewClient("token");
  static ApiSeams seams(*client);
  signals::TerminationOptions opts{
      "pd-redis-metrics", "1.8.429",
      [](const std::string& message) { return checkin::SendShutdownEvent(seams, 7, message); },
      [](int, signals::Progress&) { return true; }, 300ms};
  std::thread([opts] { signals::HandleStandardSignals(opts); }).detach();
  kill(getpid(), SIGTERM);
  Signal().wait();
  _exit(99);
}

// The child is forked at the statement, without running the test again: a re-run would start a
// second stand-in inside the child, which would hold the death test's pipe open after it exits.
class ShutdownEventTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

TEST_F(ShutdownEventTest, AnApiThatDoesNotAnswerTimesTheEventOut) {
  pd::testing::ApiStandin api;
  api.SetRules(json::parse(R"([{"path":"/api/v2/events","delay_ms":600000}])"));
  ASSERT_EQ(setenv("SSL_CERT_FILE", api.ca_file().c_str(), 1), 0);
  EXPECT_EXIT(TerminateWithEventTo(api.base_uri() + "/api"), ::testing::ExitedWithCode(0),
              HasSubstr("pd-redis-metrics version 1.8.429 exiting on terminated [event:timeout] "
                        "[extra:clean]"));
}

TEST_F(ShutdownEventTest, AnApiThatRefusesConnectionsLetsTheHandlerFinish) {
  const std::string refused = "https://127.0.0.1:" + std::to_string(pd::testing::FreeTcpPort());
  EXPECT_EXIT(TerminateWithEventTo(refused + "/api"), ::testing::ExitedWithCode(0),
              HasSubstr("exiting on terminated [event:sent] [extra:clean]"));
}

}  // namespace
}  // namespace pd::metricagent
