/*
 * Exercises Config, the option registry. Each test binds a fixed set of variables, parses a
 * Process built from given arguments, environment and output stream, and checks both the values
 * and the source recorded for each option. The fixture swaps the global exit function for a no-op
 * and the SSM client factory for one forwarding to the test's FakeSsm, and TearDown restores both.
 * The ranking shown is command line, then environment, then config files, then parameter store,
 * with SetMultipleWithSource only filling options still unset. Further cases cover help and
 * version exits, error texts, masking of sensitive values and bundle presets.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "config/fake_ssm.h"
#include "support/support.h"

namespace pd::config {
namespace {

using namespace std::chrono_literals;
using Map = std::map<std::string, std::string>;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The previous globals are kept so TearDown can put them back for later tests.
    previous_exit_ = SetExitFunc([](int) {});
    // A new ForwardingSsm is made per call, so the registry may own and drop its client while ssm_
    // keeps pages, failures and requests across parses.
    previous_factory_ = SetSsmClientFactory([this]() -> Result<std::unique_ptr<SsmClient>> {
      return std::unique_ptr<SsmClient>(std::make_unique<ForwardingSsm>(&ssm_));
    });
    Fresh();
  }
  // A new registry over variables back at their defaults, as a process starts.
  void Fresh() {
    // Variables return to their defaults before the new Config binds them, because an option's
    // default is the value printed at declaration.
    host_id_ = 0;
    port_ = 6379;
    log_level_ = "info";
    name_ = "";
    interval_ = 1s;
    verbose_ = false;
    tags_ = StringSlice();
    token_ = "";
    // A new registry each time, so set marks and sources from an earlier Parse cannot leak into
    // the next case.
    cfg_ = std::make_unique<Config>();
    cfg_->Name = "pd-test";
    cfg_->Version = "1.2.3";
    cfg_->BuildVersion = "build 42";
    cfg_->Synopsis = "a test agent";
    cfg_->EnvPrefix = "PD";
    // CurrentConfig later lists 15 options: the 8 added below plus h, help, help-json, version,
    // build-version, config-file and parameter-store-prefix.
    cfg_->Init();
    cfg_->Add(&host_id_, "host-id", "Host id");
    cfg_->Add(&port_, "port", "Port");
    cfg_->Add(&log_level_, "log-level", "Log level");
    cfg_->Add(&name_, "agent-name", "Agent name");
    cfg_->Add(&interval_, "interval", "Interval");
    cfg_->Add(&verbose_, "verbose", "Verbose");
    cfg_->Add(&tags_, "tags", "Tags");
    cfg_->Add(&token_, "api-token", "Token");
    // Masks api-token in CurrentConfig; the value itself is still stored.
    cfg_->MarkSensitive({"api-token"});
    // Hook for subclasses to add options after the shared ones and before any parse, as BundleTest
    // does.
    DeclareMore();
  }
  virtual void DeclareMore() {}

  void TearDown() override {
    SetExitFunc(previous_exit_);
    SetSsmClientFactory(previous_factory_);
  }

  Status Parse(std::vector<std::string> args, std::vector<std::string> env = {}) {
    // Output goes to out_ so the help and version text can be compared.
    return cfg_->Parse(Process{std::move(args), std::move(env), &out_});
  }
  // The exit status of a Parse that must end the process.
  int ParseToExit(std::vector<std::string> args, std::vector<std::string> env = {}) {
    try {
      Status s = Parse(std::move(args), std::move(env));
      ADD_FAILURE() << "no exit; " << (s.ok() ? "ok" : s.error().message());
    } catch (const ExitCalled& e) {
      return e.status();
    }
    return -1;
  }
  // at() throws for an undeclared name, so a misspelled option fails loudly.
  std::string Source(const std::string& name) { return cfg_->CurrentConfig().at(name).Source; }
  std::string Conf(const std::string& name, const std::string& content) {
    std::string path = dir_ / name;
    pd::testing::WriteFile(path, content);
    return path;
  }

  ExitFunc previous_exit_;
  SsmClientFactory previous_factory_;
  FakeSsm ssm_;
  pd::testing::TempDir dir_;
  std::ostringstream out_;
  std::unique_ptr<Config> cfg_;
  uint64_t host_id_ = 0;
  int port_ = 6379;
  std::string log_level_ = "info";
  std::string name_;
  std::chrono::nanoseconds interval_ = 1s;
  bool verbose_ = false;
  StringSlice tags_;
  std::string token_;
};

// One parse feeds every source at once, so each option shows which source won.
TEST_F(ConfigTest, HigherSourcesWinAndEachValueRemembersItsSource) {
  std::string first =
      Conf("first.conf", R"({"port": 1, "log-level": "file1", "agent-name": "f1"})");
  std::string second =
      Conf("second.conf", R"({"agent-name": "f2", "interval": "2m", "tags": "x"})");
  // Two files in one comma-separated list; for each option the earlier file wins.
  cfg_->ConfigFile = first + "," + second;
  // Pages are keyed by the prefix with a trailing slash and an empty first token.
  ssm_.pages[{"/p1/", ""}] = Page({{"/p1/interval", "3m"}, {"/p1/tags", "a,b"}});
  ssm_.pages[{"/p2/", ""}] = Page({{"/p2/tags", "c"}, {"/p2/verbose", "true"}});
  // PD_HOST_ID matches the command line value, yet the source is cmdline. OTHER lacks the prefix
  // and is ignored.
  ASSERT_TRUE(Parse({"-host-id=7", "-parameter-store-prefix=/p1,/p2"},
                    {"PD_HOST_ID=7", "PD_PORT=2", "OTHER=1"})
                  .ok());
  // Runs after Parse. Only api-token was never set, so only it takes the "api" value.
  cfg_->SetMultipleWithSource("api", {{"host-id", "9"},
                                      {"port", "9"},
                                      {"verbose", "false"},
                                      {"api-token", "tok"},
                                      {"interval", "9s"}});
  EXPECT_EQ(host_id_, 7u);
  EXPECT_EQ(port_, 2);
  EXPECT_EQ(log_level_, "file1");
  EXPECT_EQ(name_, "f1");
  // The second file's 2m beats the 3m from /p1, because files rank above the parameter store.
  EXPECT_EQ(interval_, 2min);
  EXPECT_EQ(tags_.String(), "x");
  // Only /p2 names verbose, so the store supplies it.
  EXPECT_TRUE(verbose_);
  EXPECT_EQ(token_, "tok");
  CurrentOptions current = cfg_->CurrentConfig();
  std::map<std::string, std::string> sources;
  for (const auto& [name, option] : current) sources[name] = option.Source;
  // An empty source means no source ever set the option, as with the built-ins left alone.
  EXPECT_EQ(sources, (Map{{"agent-name", "cfgfile"},
                          {"api-token", "api"},
                          {"build-version", ""},
                          {"config-file", ""},
                          {"h", ""},
                          {"help", ""},
                          {"help-json", ""},
                          {"host-id", "cmdline"},
                          {"interval", "cfgfile"},
                          {"log-level", "cfgfile"},
                          {"parameter-store-prefix", "cmdline"},
                          {"port", "environ"},
                          {"tags", "cfgfile"},
                          {"verbose", "awsps"},
                          {"version", ""}}));
  EXPECT_EQ(current.at("port").Value, "2");
  EXPECT_FALSE(current.at("port").Sensitive);
}

TEST_F(ConfigTest, ParameterStorePathsRankInListOrder) {
  ssm_.pages[{"/p1/", ""}] = Page({{"/p1/log-level", "p1"}});
  ssm_.pages[{"/p2/", ""}] = Page({{"/p2/log-level", "p2"}, {"/p2/port", "0x10"}});
  // The prefix list itself comes from the environment. /p1 is listed first, so its log-level wins
  // over /p2.
  ASSERT_TRUE(Parse({}, {"PD_PARAMETER_STORE_PREFIX=/p1,/p2"}).ok());
  EXPECT_EQ(log_level_, "p1");
  // port appears only under /p2, and "0x10" is read as hexadecimal 16.
  EXPECT_EQ(port_, 16);
  EXPECT_EQ(Source("port"), "awsps");
}

TEST_F(ConfigTest, ByDefaultTheProcessItselfIsParsed) {
  ASSERT_EQ(::setenv("PD_LOG_LEVEL", "from-process", 1), 0);
  // The environment is captured when Current is called, so unsetting the variable afterwards does
  // not remove it from the snapshot.
  Process current = Process::Current();
  ::unsetenv("PD_LOG_LEVEL");
  EXPECT_NE(std::find(current.environment.begin(), current.environment.end(),
                      "PD_LOG_LEVEL=from-process"),
            current.environment.end());
  EXPECT_EQ(current.out, &std::cout);
  // The arguments after the program name, as the test program got them.
  std::vector<std::string> argv = ::testing::internal::GetArgvs();
  EXPECT_EQ(current.args, std::vector<std::string>(argv.begin() + 1, argv.end()));
}

TEST_F(ConfigTest, CallerArgumentsReplaceTheProcessArguments) {
  Process process{{"-port=1"}, {}, &out_};
  // The given arguments replace process.args. Parsing stops at "rest", so -port=3 is never
  // applied, and the source reads "args" rather than "cmdline".
  ASSERT_TRUE(cfg_->Parse({"-port=2", "rest", "-port=3"}, process).ok());
  EXPECT_EQ(port_, 2);
  EXPECT_EQ(Source("port"), "args");
}

TEST_F(ConfigTest, CommandLineTextEqualToTheOldPrintCountsAsSetWithoutSource) {
  // "-agent-name=" gives the same text the option already printed. The option counts as set, so
  // the environment's value is blocked, but it records no source.
  ASSERT_TRUE(Parse({"-agent-name="}, {"PD_AGENT_NAME=env"}).ok());
  EXPECT_EQ(name_, "");
  EXPECT_EQ(Source("agent-name"), "");
}

TEST_F(ConfigTest, CommandLineErrorsAreReturned) {
  for (const auto& [args, error] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"-nope"}, "flag provided but not defined: -nope"},
           {{"-port"}, "flag needs an argument: -port"},
           {{"-port=x"}, "invalid value \"x\" for flag -port: parse error"},
           {{"-verbose=x"}, "invalid boolean value \"x\" for -verbose: parse error"},
           {{"---port=1"}, "bad flag syntax: ---port=1"},
       }) {
    SCOPED_TRACE(error);
    // A new registry per case, so the flag-set state from the last case does not carry over.
    Fresh();
    Status parsed = Parse(args);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message(), error);
  }
}

TEST_F(ConfigTest, EnvironmentPrefixWithEqualsSignIsRefused) {
  // An '=' in the prefix fails the parse before any value is applied.
  cfg_->EnvPrefix = "P=D";
  Status parsed = Parse({});
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().message(), "invalid character in environment prefix: '='");
}

TEST_F(ConfigTest, EnvironmentNamesMapToOptions) {
  // Prefix match is case-sensitive and needs the underscore: pd_PORT and PDX_PORT are dropped. The
  // rest is lowercased with '_' turned into '-'. A later duplicate wins, so 2 beats 1. The value
  // is split at the first '=', giving a=b. An entry without '=' is dropped. PD_= yields the empty
  // name.
  EXPECT_EQ(cfg_->Normalize({"PD_HOST_ID=1", "PD_host_id=2", "PD_LOG_LEVEL=a=b", "pd_PORT=3",
                             "PDX_PORT=4", "PD_=5", "PD_VERBOSE", "OTHER=6", "PD_Api_Token="}),
            (Map{{"host-id", "2"}, {"log-level", "a=b"}, {"", "5"}, {"api-token", ""}}));
  // The later PD_HOST_ID=42 replaces PD_host_id=1. The unknown PD_NOPE is ignored without error.
  ASSERT_TRUE(Parse({}, {"PD_host_id=1", "PD_HOST_ID=42", "PD_NOPE=1"}).ok());
  EXPECT_EQ(host_id_, 42u);
  EXPECT_EQ(Source("host-id"), "environ");
}

TEST_F(ConfigTest, RefusedEnvironmentValuesAreIgnoredButLeaveTheirMark) {
  // Refused environment values do not fail the parse, and they record no source.
  ASSERT_TRUE(Parse({}, {"PD_HOST_ID=abc", "PD_PORT=99999999999", "PD_TAGS=,"}).ok());
  EXPECT_EQ(host_id_, 0u);
  // The out-of-range port is not reset: it holds 2147483647, the int maximum, the mark the test
  // title refers to.
  EXPECT_EQ(port_, 2147483647);
  EXPECT_TRUE(tags_.items().empty());
  EXPECT_EQ(Source("host-id"), "");
  EXPECT_EQ(Source("port"), "");
  EXPECT_EQ(Source("tags"), "");

  // A lower source may still set them.
  Fresh();
  // Because the refused environment value left host-id unset, the file may still supply 5.
  cfg_->ConfigFile = Conf("c.conf", R"({"host-id": 5})");
  ASSERT_TRUE(Parse({}, {"PD_HOST_ID=abc"}).ok());
  EXPECT_EQ(host_id_, 5u);
  EXPECT_EQ(Source("host-id"), "cfgfile");
}

TEST_F(ConfigTest, FileNumbersArriveInTheirPrintForm) {
  // A file number reaches a string option as its print form, so 1000000 becomes "1e+06". The
  // unknown member is skipped.
  cfg_->ConfigFile = Conf("a.conf", R"({"port": 100000, "log-level": 1000000, "unknown": 1})");
  ASSERT_TRUE(Parse({}).ok());
  EXPECT_EQ(port_, 100000);
  EXPECT_EQ(log_level_, "1e+06");

  Fresh();
  // The same print form "1e+06" is not an int, so the value error fails the whole parse.
  cfg_->ConfigFile = Conf("b.conf", R"({"port": 1000000})");
  Status parsed = Parse({});
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().message(), "parse error");
}

TEST_F(ConfigTest, EmptyListFailsFromAFileOnly) {
  // An empty text for a list option is an error from a file, while the same empty value from the
  // environment leaves the list empty.
  cfg_->ConfigFile = Conf("a.conf", R"({"tags": ""})");
  Status parsed = Parse({});
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().message(), "empty list");

  Fresh();
  ASSERT_TRUE(Parse({}, {"PD_TAGS="}).ok());
  EXPECT_TRUE(tags_.items().empty());
}

TEST_F(ConfigTest, MissingFilesAreSkippedUnlessNamedExplicitly) {
  // Missing files from the preset ConfigFile list are skipped silently.
  cfg_->ConfigFile = dir_ / "missing1.conf" + "," + dir_ / "missing2.conf";
  EXPECT_TRUE(Parse({}).ok());

  std::string missing = dir_ / "nonexistent";
  Fresh();
  // A file named on the command line, or through PD_CONFIG_FILE below, must exist.
  Status parsed = Parse({"-config-file=" + missing});
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().message(), "open " + missing + ": no such file or directory");

  Fresh();
  parsed = Parse({}, {"PD_CONFIG_FILE=" + missing});
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().message(), "open " + missing + ": no such file or directory");

  // A directory opens but cannot be read: skipped even when named.
  Fresh();
  ASSERT_TRUE(Parse({"-config-file=" + dir_.path().string() + "," + Conf("ok", "{}")}).ok());
}

TEST_F(ConfigTest, BadFilesFailTheParse) {
  for (const std::string& content : {std::string(""), std::string("[1]"), std::string("{"),
                                     std::string("null"), std::string(5 << 20, ' ')}) {
    SCOPED_TRACE(content.substr(0, 10));
    Fresh();
    cfg_->ConfigFile = Conf("bad.conf", content);
    Status parsed = Parse({});
    ASSERT_FALSE(parsed.ok());
    EXPECT_TRUE(parsed.error().message().starts_with(cfg_->ConfigFile + ": "))
        << parsed.error().message();
  }
}

TEST_F(ConfigTest, EarlierFilesWin) {
  std::string a = Conf("a.conf", R"({"port": 1})");
  std::string b = Conf("b.conf", R"({"port": 2, "log-level": "b"})");
  // The flag takes its value as the next argument. Per option the earlier file wins, while the
  // later file still fills log-level.
  ASSERT_TRUE(Parse({"-config-file", a + "," + b}).ok());
  EXPECT_EQ(port_, 1);
  EXPECT_EQ(log_level_, "b");
  EXPECT_EQ(Source("config-file"), "cmdline");
}

TEST_F(ConfigTest, VersionExitsAfterTheTrialPass) {
  // PD_PORT=bad would be ignored anyway, so -version exits 0 and prints only the name and version.
  EXPECT_EQ(ParseToExit({"-version"}, {"PD_PORT=bad"}), 0);
  EXPECT_EQ(out_.str(), "pd-test version 1.2.3\n");

  out_.str("");
  Fresh();
  EXPECT_EQ(ParseToExit({"-build-version"}), 0);
  EXPECT_EQ(out_.str(), "build 42\n");

  out_.str("");
  Fresh();
  // The trial pass reads config files before version is handled, so a broken file fails the parse
  // and nothing is printed.
  cfg_->ConfigFile = Conf("bad.conf", "{not json");
  Status parsed = Parse({"-version"});
  ASSERT_FALSE(parsed.ok());
  EXPECT_TRUE(parsed.error().message().starts_with(cfg_->ConfigFile + ": "));
  EXPECT_EQ(out_.str(), "");
}

TEST_F(ConfigTest, HelpExitsAfterAllSources) {
  // Help exits only after all sources are applied, so usage shows the environment's "warn" as the
  // current value.
  EXPECT_EQ(ParseToExit({"-h"}, {"PD_LOG_LEVEL=warn"}), 0);
  EXPECT_NE(out_.str().find("  -log-level" + std::string(19, ' ') + "\"warn\"\n"),
            std::string::npos)
      << out_.str();
  std::ostringstream usage;
  // Usage after the parse reproduces the exact text the exit path printed.
  cfg_->Usage(false, usage);
  EXPECT_EQ(out_.str(), usage.str());

  out_.str("");
  Fresh();
  // With both flags given, the JSON usage is printed.
  EXPECT_EQ(ParseToExit({"-help-json", "-help"}), 0);
  std::ostringstream json;
  cfg_->UsageJSON(false, false, json);
  EXPECT_EQ(out_.str(), json.str());

  Fresh();
  cfg_->ConfigFile = Conf("bad.conf", R"({"port": "x"})");
  // A bad file fails the parse instead of printing help.
  EXPECT_FALSE(Parse({"--help"}).ok());
}

TEST_F(ConfigTest, ParameterStoreFailures) {
  // A null factory makes any parameter-store use fail with this message.
  SetSsmClientFactory(nullptr);
  Status parsed = Parse({"-parameter-store-prefix=/a"});
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().message(), "failed to create ssm client");

  SetSsmClientFactory([this]() -> Result<std::unique_ptr<SsmClient>> {
    return std::unique_ptr<SsmClient>(std::make_unique<ForwardingSsm>(&ssm_));
  });
  Fresh();
  parsed = Parse({"-parameter-store-prefix=/a"});  // the fake has no answer for /a/
  ASSERT_FALSE(parsed.ok());
  // The fake answers an unknown key with an empty page, which surfaces as "unexpected EOF".
  EXPECT_EQ(parsed.error().message(), "unexpected EOF");

  // A failure stored for the first request's key is returned as the parse error unchanged.
  ssm_.failures.emplace(FakeSsm::Key{"/b/", ""}, Error("ThrottlingException"));
  Fresh();
  parsed = Parse({"-parameter-store-prefix=/b"});
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().message(), "ThrottlingException");

  // No paths: no client is made at all.
  SetSsmClientFactory(nullptr);
  Fresh();
  EXPECT_TRUE(Parse({}).ok());
}

TEST_F(ConfigTest, ParameterStoreNamedOnlyAfterTheTrialPassStillGetsAClient) {
  // The trial pass ends with the file's empty paths; the command line's paths count.
  cfg_->ConfigFile = Conf("a.conf", R"({"parameter-store-prefix": ""})");
  ssm_.pages[{"/a/", ""}] = Page({{"/a/log-level", "ps"}});
  // The file's empty prefix ends the trial pass, yet the command line's /a still gets a client and
  // supplies log-level.
  ASSERT_TRUE(Parse({"-parameter-store-prefix=/a"}).ok());
  EXPECT_EQ(log_level_, "ps");
  EXPECT_EQ(Source("log-level"), "awsps");
}

TEST_F(ConfigTest, SetMultipleWithSourceOnlyFillsUnsetOptions) {
  ASSERT_TRUE(Parse({"-port=1"}).ok());
  cfg_->SetMultipleWithSource(
      "api", {{"port", "2"}, {"host-id", "bad"}, {"log-level", "warn"}, {"no-such-option", "x"}});
  EXPECT_EQ(port_, 1);
  EXPECT_EQ(log_level_, "warn");
  EXPECT_EQ(host_id_, 0u);
  EXPECT_EQ(Source("port"), "cmdline");
  EXPECT_EQ(Source("log-level"), "api");
  EXPECT_EQ(Source("host-id"), "");
  // A value set by an earlier call counts as set, so a later call cannot replace it.
  cfg_->SetMultipleWithSource("later", {{"log-level", "debug"}});
  EXPECT_EQ(log_level_, "warn");
}

TEST_F(ConfigTest, CurrentConfigMasksSensitiveOptions) {
  ASSERT_TRUE(Parse({"-api-token=s3cret"}).ok());
  CurrentOptions current = cfg_->CurrentConfig();
  // Only the value is masked; the Sensitive flag and the source stay readable.
  EXPECT_EQ(current.at("api-token").Value, "<sensitive>");
  EXPECT_TRUE(current.at("api-token").Sensitive);
  EXPECT_EQ(current.at("api-token").Source, "cmdline");
  EXPECT_EQ(current.at("interval").Value, "1s");
  EXPECT_EQ(current.at("h").Value, "false");
  EXPECT_EQ(current.size(), 15u);
}

TEST_F(ConfigTest, DeclarationErrorsPanic) {
  float unsupported = 0;
  try {
    // An unsupported variable type throws Panic with this message instead of returning an error.
    cfg_->Add(&unsupported, "ratio", "Ratio");
    ADD_FAILURE() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "variable type not supported for option ratio");
  }
  int again = 0;
  // Reusing a declared name, including the built-in "h", panics too.
  EXPECT_THROW(cfg_->Add(&again, "port", "Port again"), Panic);
  EXPECT_THROW(cfg_->Add(&again, "h", "Help again"), Panic);
  // The refused declaration leaves no trace in the registry.
  EXPECT_EQ(cfg_->CurrentConfig().count("ratio"), 0u);
}

class BundleTest : public ConfigTest {
 protected:
  void DeclareMore() override {
    // Each preset lists "name=value" texts, or a bare name for a boolean. "broken" names an option
    // that does not exist.
    profile_ = bundle({{"fast", {"interval=1s", "verbose"}},
                       {"slow", {"interval=1m"}},
                       {"broken", {"no-such-option=1"}}});
    cfg_->Add(&profile_, "profile", "Preset");
  }
  // Starts empty because SetUp fills it through DeclareMore.
  bundle profile_{{}};
};

TEST_F(BundleTest, PresetsRankBelowDirectValuesOfTheSameSource) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string file;
    std::chrono::nanoseconds interval;
    std::string source;
  };
  // A direct value beats a preset from the same source whatever the argument order. A preset from
  // a higher source still beats a direct value from a lower one, and options set by a preset take
  // the preset's source.
  for (const Case& c : std::vector<Case>{
           {{"-profile=slow"}, {}, "", 1min, "cmdline"},
           {{"-profile=slow", "-interval=5s"}, {}, "", 5s, "cmdline"},
           {{"-interval=5s", "-profile=slow"}, {}, "", 5s, "cmdline"},
           {{}, {"PD_PROFILE=slow"}, "", 1min, "environ"},
           {{}, {"PD_PROFILE=slow", "PD_INTERVAL=2s"}, "", 2s, "environ"},
           {{}, {}, R"({"profile": "slow"})", 1min, "cfgfile"},
           {{}, {}, R"({"profile": "slow", "interval": "3s"})", 3s, "cfgfile"},
           {{"-profile=slow"}, {}, R"({"interval": "3s"})", 1min, "cmdline"},
           {{}, {"PD_INTERVAL=2s"}, R"({"profile": "slow"})", 2s, "environ"},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + ::testing::PrintToString(c.env) + c.file);
    Fresh();
    // An empty file case leaves ConfigFile empty, so no file is read.
    cfg_->ConfigFile = c.file.empty() ? "" : Conf("p.conf", c.file);
    ASSERT_TRUE(Parse(c.args, c.env).ok());
    EXPECT_EQ(interval_, c.interval);
    EXPECT_EQ(Source("interval"), c.source);
  }
}

TEST_F(BundleTest, PresetNamingAnUnknownOptionFailsTheParse) {
  Status parsed = Parse({"-profile=broken"});
  ASSERT_FALSE(parsed.ok());
  // Unknown names inside a preset give the same text as FlagSet::Set for an unknown flag.
  EXPECT_EQ(parsed.error().message(), "no such flag -no-such-option");
  Fresh();
  // An unknown preset name is reported as an invalid value of the option itself.
  parsed = Parse({"-profile=none"});
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().message(),
            "invalid value \"none\" for flag -profile: invalid bundle value none");
}

TEST_F(BundleTest, SetMultipleWithSourceSelectsAPresetOnce) {
  ASSERT_TRUE(Parse({}).ok());
  // The preset fills verbose under "api", while the direct 3s in the same call beats the preset's
  // 1s.
  cfg_->SetMultipleWithSource("api", {{"profile", "fast"}, {"interval", "3s"}});
  EXPECT_EQ(interval_, 3s);
  EXPECT_TRUE(verbose_);
  EXPECT_EQ(Source("verbose"), "api");
  EXPECT_EQ(profile_.selected(), "fast");
  cfg_->SetMultipleWithSource("api2", {{"profile", "slow"}, {"port", "1"}});
  // A preset is selected once; a second call cannot switch it but still fills other unset options.
  EXPECT_EQ(profile_.selected(), "fast");
  EXPECT_EQ(port_, 1);
}

}  // namespace
}  // namespace pd::config
