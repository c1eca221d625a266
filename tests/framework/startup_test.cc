// The start-up steps that need no process of their own: the fetched configuration's precedence,
// the configuration report's safe form, the query tag rule, the sample-text whitelist, the
// credentials file placeholders and the dynamic sample-text handler on the feature table.
#include "framework/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "host/log_capture.h"
#include "sched/features.h"

namespace pd::metricagent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A registry with the framework's options parsed from `args` (host id 1 added).
struct Parsed {
  config::Config cfg;
  AgentOptions opts;
  explicit Parsed(std::vector<std::string> args) {
    cfg.Name = "pd-redis-metrics";
    cfg.Init();
    args.insert(args.end(), {"-host-id", "1"});
    DeclareAndParse(cfg, opts, {{std::move(args), {}, nullptr}, ""});
  }
};

TEST(FetchedConfigTest, FillsOnlyWhatNoSourceSetAndNeverTheDynamicSwitch) {
  Parsed p({"-run-dir", "/cmdline/run"});
  ApplyFetchedConfig(p.cfg, {{"run-dir", "/api/run"},
                             {"log-max-backups", "9"},
                             {"dyn-sample-text", "true"},
                             {"no-such-option", "1"}});
  config::CurrentOptions current = p.cfg.CurrentConfig();
  EXPECT_EQ(p.opts.metric.run_dir, "/cmdline/run");
  EXPECT_EQ(current["run-dir"].Source, "cmdline");
  EXPECT_EQ(p.opts.metric.log_max_backups, 9);
  EXPECT_EQ(current["log-max-backups"].Source, "api");
  EXPECT_FALSE(p.opts.metric.dyn_sample_text);
  EXPECT_EQ(current["dyn-sample-text"].Source, "");
}

TEST(ConfigReportTest, SensitiveValuesStayOnTheHost) {
  Parsed p({"-api-token", "s3cret-token", "-log-type", "stderr"});
  apiclient::ConfigData report = ConfigReport(p.cfg);
  EXPECT_EQ(report.Elems.size(), 72u + 7u);
  const apiclient::ConfigElem& token = report.Elems.at("api-token");
  EXPECT_EQ(token.Value, "<sensitive>");
  EXPECT_EQ(token.Source, "cmdline");
  EXPECT_TRUE(token.Sensitive);
  EXPECT_EQ(report.Elems.at("log-type").Value, "stderr");
  EXPECT_EQ(report.Elems.at("log-type").Source, "cmdline");
  EXPECT_EQ(report.Elems.at("log-dir").Source, "");
  std::string body;
  apiclient::AppendJSON(body, report);
  EXPECT_EQ(body.find("s3cret-token"), std::string::npos);
}

TEST(ConfigReportTest, CredentialsInURLOptionsStayOnTheHost) {
  // The API address does not parse: its password holds a '/', which would end the authority.
  Parsed p({"-proxy-uri", "socks5://pr0xy-user:pr0xy-pass@127.0.0.1:1080", "-security-gateway",
            "https://gw-token@gw.example/sg", "-api-uri",
            "https://api-user:ap1/p4ss@api.example/a"});
  apiclient::ConfigData report = ConfigReport(p.cfg);
  EXPECT_EQ(report.Elems.at("proxy-uri").Value, "socks5://xxxxx:xxxxx@127.0.0.1:1080");
  EXPECT_EQ(report.Elems.at("security-gateway").Value, "https://xxxxx@gw.example/sg");
  EXPECT_EQ(report.Elems.at("api-uri").Value, "https://xxxxx:xxxxx@api.example/a");
  EXPECT_EQ(RedactedURL("https://api.example/api"), "https://api.example/api");
  std::string body;
  apiclient::AppendJSON(body, report);
  for (const char* secret : {"pr0xy-user", "pr0xy-pass", "gw-token", "api-user", "ap1", "p4ss"}) {
    EXPECT_EQ(body.find(secret), std::string::npos) << secret;
  }
}

TEST(QueryTagRuleTest, DisablesWhatIsNotAllowedOrIsDenied) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> lines;
    bool db, user, caller;
  } cases[] = {
      {{},
       {"Disabling 'db' query tag metrics", "Disabling 'user' query tag metrics",
        "Disabling 'origin' query tags metrics"},
       true,
       true,
       true},
      {{"-tag-allowlist", "db,user"},
       {"Disabling 'origin' query tags metrics"},
       false,
       false,
       true},
      {{"-tag-allowlist", "db,user,origin", "-tag-denylist", "user"},
       {"Disabling 'user' query tag metrics"},
       false,
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p(c.args);
    pd::testing::LogCapture capture;
    ApplyQueryTagRule(p.opts.db);
    EXPECT_EQ(capture.Messages("INFO"), c.lines);
    EXPECT_EQ(p.opts.db.disable_db_metrics, c.db);
    EXPECT_EQ(p.opts.db.disable_user_metrics, c.user);
    EXPECT_EQ(p.opts.db.disable_caller_metrics, c.caller);
  }
}

TEST(SampleTextWhitelistTest, PiecesUpToTheFirstBadOne) {
  {
    SampleTextWhitelist list;
    pd::testing::LogCapture capture;
    ReadSampleTextWhitelist("12, 0000000000000abc", list);
    EXPECT_TRUE(list.Get(12));
    EXPECT_TRUE(list.Get(2748));
    EXPECT_THAT(capture.Messages("WARN"), IsEmpty());
  }
  {
    SampleTextWhitelist list;
    pd::testing::LogCapture capture;
    ReadSampleTextWhitelist("12,13", list);
    EXPECT_FALSE(list.Get(12));
    EXPECT_FALSE(list.Get(13));
    EXPECT_THAT(capture.Messages("WARN"),
                ElementsAre("Ignoring sample-text-whitelist due to error: parsing \"12,13\": "
                            "invalid syntax"));
  }
  {
    SampleTextWhitelist list;
    ReadSampleTextWhitelist("7, x, 9", list);
    EXPECT_TRUE(list.Get(7));
    EXPECT_FALSE(list.Get(9));
  }
}

TEST(CredentialsFileTest, Placeholders) {
  EXPECT_EQ(ReplaceCredentialsPlaceholders("/etc/creds-%t-%h.json", 7, "redis"),
            "/etc/creds-redis-7.json");
  EXPECT_EQ(ReplaceCredentialsPlaceholders("%h/%h%t", 12, "%h"), "12/12%h");
  EXPECT_EQ(ReplaceCredentialsPlaceholders("/plain", 1, "redis"), "/plain");
}

class DynSampleTextTest : public ::testing::Test {
 protected:
  std::shared_ptr<features::Feature> Register(bool dyn_sample_text) {
    features::AgentSettings settings;
    settings.agent_name = "pd-redis-metrics";
    settings.disable_sampling_text = true;
    settings.dyn_sample_text = dyn_sample_text;
    return features::InitFeatures(settings, nullptr, nullptr).query_samples;
  }
  static std::string Attribute(const std::shared_ptr<features::Feature>& f,
                               const std::string& key) {
    auto attrs = f->Snapshot().Attributes;
    return attrs.count(key) ? attrs[key] : "";
  }
  AtomicBool dyn_;
};

TEST_F(DynSampleTextTest, FiftyOneEnablesAndFiftyResets) {
  auto feature = Register(true);
  pd::testing::LogCapture capture;
  DynSampleTextSignal(51, true, dyn_);
  EXPECT_TRUE(dyn_.Get());
  EXPECT_EQ(Attribute(feature, "dyn"), "enabled");
  EXPECT_EQ(feature->Snapshot().State, "Initializing");
  // 51 removes the override that start-up set: a later Ok shows as Ok.
  feature->SetState(features::ServiceState::Ok);
  EXPECT_EQ(feature->Snapshot().State, "Ok");
  DynSampleTextSignal(50, true, dyn_);
  EXPECT_FALSE(dyn_.Get());
  EXPECT_EQ(Attribute(feature, "dyn"), "allowed");
  EXPECT_EQ(feature->Snapshot().State, "Initializing");
  // 50 puts the override back: a later Ok stands for Initializing.
  feature->SetState(features::ServiceState::Ok);
  EXPECT_EQ(feature->Snapshot().State, "Initializing");
  EXPECT_THAT(capture.Messages("INFO"),
              ElementsAre("Enabling dyn sample text", "Resetting dyn sample text"));
}

TEST_F(DynSampleTextTest, IgnoredWithoutTheOption) {
  auto feature = Register(false);
  DynSampleTextSignal(51, false, dyn_);
  EXPECT_FALSE(dyn_.Get());
  EXPECT_EQ(Attribute(feature, "dyn"), "forbidden");
}

}  // namespace
}  // namespace pd::metricagent
