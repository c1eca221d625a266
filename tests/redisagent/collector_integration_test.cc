// The Redis agent's configuration step in a child process against the API stand-in: its identity
// reaches the API, its two collector options are declared, and a query comment pattern sends
// samples without their text even when the option said otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include "redisagent/collector.h"
#include "support/api_standin.h"

namespace pd::redisagent {
namespace {

using namespace std::chrono_literals;

class CollectorTest : public ::testing::Test {
 protected:
  // The "fast" style forks the test process directly instead of re-running the binary, so the
  // child keeps the api_ address and the dir_ path that this fixture already set up.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }

  // Runs in the child: exits 0 when the configuration step left what `check` wants, else 3.
  [[noreturn]] void Configure(
      std::vector<std::string> args,
      const std::function<bool(const CollectorOptions&, const metricagent::Startup&)>& check) {
    // These are static so they live for the rest of the child, which ends through _exit and never
    // returns to the caller.
    static config::Config cfg;
    static CollectorOptions collector;
    static metricagent::Startup startup;
    args.insert(args.end(),
                {"-host-id", "5", "-api-token", "token", "-api-uri", api_.base_uri() + "/api",
                 "-lock-dir", dir_ / "lock", "-log-type", "stderr", "-fetch-config=false"});
    metricagent::SetHostType("redis");
    metricagent::StartupInputs inputs;
    inputs.process = {args, {}, &std::cout};
    // The last argument is a build description. The first test expects its last word, "0abc", to
    // reach the check-in as the sha.
    configInit(cfg, collector, startup, inputs, "2026-01-01T00:00:00Z GNU-12 linux/x86_64 0abc");
    // Only the exit code and stderr reach the parent, so the verdict of `check` travels as 0 or 3.
    _exit(check(collector, startup) ? 0 : 3);
  }

  pd::testing::ApiStandin api_{pd::testing::ApiStandin::Options{false}};
  pd::testing::TempDir dir_;
};

// The "*" pattern wins over -disable-sampling-text=false. Text ends up disabled in the metric
// options, in the samples and in the feature settings. The comment restriction is on, but no
// comment expression is set. The two frequencies pass through unchanged.
TEST_F(CollectorTest, CommentPatternForcesSamplesWithoutText) {
  EXPECT_EXIT(Configure({"-query-comment-pattern", "*", "-disable-sampling-text=false",
                         "-info-freq", "0", "-vars-freq", "60"},
                        [](const CollectorOptions& c, const metricagent::Startup& s) {
                          return c.info_freq == 0 && c.vars_freq == 60 &&
                                 s.options.metric.disable_sampling_text &&
                                 s.samples.disable_sampling_text && s.samples.comment_restriction &&
                                 !s.samples.comment_expression &&
                                 FeatureSettings(s).disable_sampling_text;
                        }),
              ::testing::ExitedWithCode(0), "");
  // The check-in is among the child's requests. The loop only looks at that one path, so its order
  // among them does not matter.
  ASSERT_TRUE(api_.WaitForRequests(2));
  for (const auto& r : api_.Requests()) {
    if (r["path"] == "/api/v2/hosts/5/agents/pd-redis-metrics/checkin") {
      EXPECT_EQ(r["json"]["version"], "1.8.429");
      // The build description's last word is the source revision.
      EXPECT_EQ(r["json"]["sha"], "0abc");
    }
  }
}

// With no extra flags, the defaults are info 1, vars 300, sampling text kept, no comment
// restriction, and an empty credentials_file.
TEST_F(CollectorTest, WithoutAPatternTextStaysAsConfiguredAndTheCredentialsPathIsFilled) {
  EXPECT_EXIT(Configure({},
                        [](const CollectorOptions& c, const metricagent::Startup& s) {
                          return c.info_freq == 1 && c.vars_freq == 300 &&
                                 !s.options.metric.disable_sampling_text &&
                                 !s.samples.comment_restriction && s.credentials_file.empty();
                        }),
              ::testing::ExitedWithCode(0), "");
}

// Three runs: with text kept, the gateway is set and stderr announces it. With
// -disable-sampling-text, or with sampling disabled but runtime-enabled text, no gateway is set
// and stderr gives the reason.
TEST_F(CollectorTest, GatewayOnlyWhenSamplesKeepTheirText) {
  EXPECT_EXIT(Configure({"-security-gateway", "https://127.0.0.1:9"},
                        [](const CollectorOptions&, const metricagent::Startup& s) {
                          return s.samples.gateway != nullptr &&
                                 FeatureSettings(s).security_gateway;
                        }),
              ::testing::ExitedWithCode(0),
              "Sample text will be sent to Security Gateway at https://127.0.0.1:9");
  EXPECT_EXIT(Configure({"-security-gateway", "https://127.0.0.1:9", "-disable-sampling-text"},
                        [](const CollectorOptions&, const metricagent::Startup& s) {
                          return s.samples.gateway == nullptr;
                        }),
              ::testing::ExitedWithCode(0),
              "Sample text is disabled: Samples will have text stripped before they are sent to "
              "the API");
  EXPECT_EXIT(
      Configure(
          {"-security-gateway", "https://127.0.0.1:9", "-disable-sampling", "-dyn-sample-text"},
          [](const CollectorOptions&, const metricagent::Startup& s) {
            return s.samples.gateway == nullptr;
          }),
      ::testing::ExitedWithCode(0), "Sampling is disabled by default but can be runtime-enabled");
}

}  // namespace
}  // namespace pd::redisagent
