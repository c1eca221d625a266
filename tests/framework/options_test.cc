// The framework's options on a registry of their own: defaults and kinds as the registry prints
// them, the built descriptions, what ordinary usage hides, the shared tag list, the delimiter rule,
// the sensitive token, help-secret and license before the required options, and the two pure
// normalisations (sample lengths, query ids).
#include "framework/options.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "base/process.h"
#include "digest/digest.h"

namespace pd::metricagent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// SetUp swaps the exit hook for one that does nothing and TearDown restores it; a step that would
// end the process instead reaches Run as ExitCalled, whose status Run returns.
class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_exit_ = SetExitFunc([](int) {});
    cfg_.Name = "pd-redis-metrics";
    cfg_.Version = "1.8.429";
    cfg_.Init();
  }
  void TearDown() override { SetExitFunc(previous_exit_); }

  // Declares and parses with `args` and no environment; the exit status when the step ended the
  // process.
  std::optional<int> Run(std::vector<std::string> args) {
    // Arguments, an empty environment, out_ for whatever help or license output the step writes,
    // and the notice text that -license prints.
    dbagent::StepInputs inputs{{std::move(args), {}, &out_}, "NOTICE TEXT"};
    try {
      DeclareAndParse(cfg_, opts_, inputs);
    } catch (const ExitCalled& exit) {
      return exit.status();
    }
    return std::nullopt;
  }

  config::Config cfg_;
  AgentOptions opts_;
  std::ostringstream out_;
  ExitFunc previous_exit_;
};

// Only the required host-id is given, so every other value is its default as the registry prints
// it: durations as "15s" or "2m0s", flags as "true" or "false", the token as "<sensitive>".
TEST_F(OptionsTest, EveryOptionWithItsDefault) {
  ASSERT_EQ(Run({"-host-id", "1"}), std::nullopt);
  const std::map<std::string, std::string> defaults = {
      {"credentials-file", ""},
      {"aggr-bin-proto", "true"},
      {"sample-batch-size", "0"},
      {"fault-duration", "15s"},
      {"fault-interlude", "2m0s"},
      {"robust-rate", "1"},
      {"robust-timeout", "5s"},
      {"aggr-uri", "{RUNDIR}/pd-aggregator/ipc.gob,127.0.0.1:8034"},
      {"binding", ""},
      {"proxy-uri", ""},
      {"api-uri", "https://api.palimond.example/api"},
      {"override-os-certs", "false"},
      {"skip-certs", "false"},
      {"api-token", "<sensitive>"},
      {"query-obfuscation", "0"},
      {"max-digest-length", "2048"},
      {"log-dir", "/var/log/palimond/"},
      {"log-type", "file"},
      {"log-max-size", "50"},
      {"log-max-backups", "5"},
      {"profiling", ""},
      {"fetch-config", "true"},
      {"lock-dir", "/var/lock/palimond"},
      {"pid-dir", "/var/run"},
      {"run-dir", "/var/run/palimond"},
      {"event-resend-period", "1h0m0s"},
      {"max-query-slots", "20000"},
      {"strip-columns-regexp", ""},
      {"strip-columns-regexp-insert", ""},
      {"strip-columns-regexp-select", ""},
      {"strip-columns-regexp-update", ""},
      {"digest-protect-regexp", ""},
      {"top-table-limit", "50"},
      {"top-schema-limit", "50"},
      {"disable-sampling", "false"},
      {"dyn-sample-text", "false"},
      {"query-whitelist-pattern", ""},
      {"query-blacklist-pattern", ""},
      {"disable-sampling-text", "false"},
      {"security-gateway", ""},
      {"query-comment-pattern", ""},
      {"sample-text-whitelist", ""},
      {"host-tags", ""},
      {"tags-sync-mode", "merge"},
      {"license", "false"},
      {"help-secret", "false"},
      {"log-level", "4"},
      {"disable-tagging", "false"},
      {"disable-db-metrics", "false"},
      {"disable-user-metrics", "false"},
      {"disable-caller-metrics", "false"},
      {"host-id", "1"},
      {"digest-metrics", "true"},
      {"digest-hex-in-object-names", "true"},
      {"digest-stopwords", ""},
      {"max-sample-slots", "7500"},
      {"tag-delimiters", "= "},
      {"max-tag-slots", "1000000"},
      {"tag-denylist", "uuid"},
      {"tag-blacklist", "uuid"},
      {"tag-allowlist", ""},
      {"enable-query-tags", "true"},
      {"dry-run", "false"},
      {"max-avg-digest-rate", "10"},
      {"enable-cardinality-metrics", "false"},
      {"max-cardinality-slots", "0"},
      {"sample-interval", "360"},
      {"sample-min-family-time", "1"},
      {"sample-rate-limit", "120"},
      {"max-sample-length", "4096"},
      {"max-important-sample-length", "16384"},
      {"query-log", ""},
  };
  // Guards the table itself: an option added without a row here makes the total check below fail
  // instead of going untested.
  ASSERT_EQ(defaults.size(), 72u);
  config::CurrentOptions current = cfg_.CurrentConfig();
  // The registry's seven built-in options come on top.
  EXPECT_EQ(current.size(), 72u + 7u);
  for (const auto& [name, value] : defaults) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(current.count(name));
    EXPECT_EQ(current[name].Value, value);
  }
  // The token is both masked in its printed value and flagged Sensitive.
  EXPECT_TRUE(current["api-token"].Sensitive);
}

TEST_F(OptionsTest, BuiltDescriptionsAndHiddenOptions) {
  ASSERT_EQ(Run({"-host-id", "1"}), std::nullopt);
  // Reads the name, description and scope of each option from the registry's JSON.
  nlohmann::json description = nlohmann::json::parse(cfg_.MarshalJSON());
  std::map<std::string, std::string> usage;
  std::set<std::string> hidden;
  for (const auto& option : description["options"]) {
    usage[option["name"]] = option["description"];
    if (option["scope"] == "hidden") hidden.insert(option["name"]);
  }
  EXPECT_EQ(usage["binding"], "The bindings given to pd-redis-query for this host");
  EXPECT_EQ(usage["query-obfuscation"], "Obfuscate SQL: 0=raw, 1=digest, 2=checksum");
  EXPECT_EQ(usage["log-level"], "Logging level (DISABLED, FATAL, ... DEBUG)");
  EXPECT_EQ(usage["tag-blacklist"], "DEPRECATED");
  EXPECT_EQ(usage["query-comment-pattern"],
            "Whether samples should be restricted to query comments: `` No, `*` Yes, `...` "
            "regexp describing desired part of comment.");
  // Hidden options include the deprecated tag-blacklist as well as the registry's own h and
  // build-version.
  const std::set<std::string> expected = {
      "robust-rate", "robust-timeout", "fetch-config", "profiling", "pid-dir", "override-os-certs",
      "skip-certs", "sample-batch-size", "strip-columns-regexp", "strip-columns-regexp-insert",
      "strip-columns-regexp-select", "strip-columns-regexp-update", "security-gateway", "dry-run",
      "license", "help-secret", "disable-tagging", "disable-db-metrics", "disable-user-metrics",
      "disable-caller-metrics", "digest-stopwords", "enable-cardinality-metrics",
      "max-cardinality-slots", "tag-blacklist",
      // the registry's own
      "h", "build-version"};
  EXPECT_EQ(hidden, expected);

  std::ostringstream plain;
  // Ordinary usage leaves hidden options such as robust-rate out, and shows api-token's default as
  // "<sensitive>" with its name padded to 27 columns.
  cfg_.Usage(false, plain);
  EXPECT_THAT(plain.str(), Not(HasSubstr("-robust-rate")));
  EXPECT_THAT(plain.str(), HasSubstr(fmt::format("  -{:<27} \"<sensitive>\"\n", "api-token")));
}

// Exits with status 0 without host-id and prints hidden options with their values; the notice is
// absent although -license was also given, so help-secret is answered first.
TEST_F(OptionsTest, HelpSecretAndLicenseAnswerBeforeTheRequiredOptions) {
  EXPECT_EQ(Run({"-help-secret", "-license"}), 0);
  EXPECT_THAT(out_.str(), HasSubstr("-dry-run=\"false\""));
  EXPECT_THAT(out_.str(), HasSubstr("-robust-rate=\"1\""));
  EXPECT_THAT(out_.str(), Not(HasSubstr("NOTICE TEXT")));
}

// The output is exactly the notice and a newline.
TEST_F(OptionsTest, LicensePrintsTheNotice) {
  EXPECT_EQ(Run({"-license"}), 0);
  EXPECT_EQ(out_.str(), "NOTICE TEXT\n");
}

// A missing host-id ends the step with status 1 even though a token is given.
TEST_F(OptionsTest, HostIdIsRequired) { EXPECT_EQ(Run({"-api-token", "t"}), 1); }

// The deprecated name fills the same denylist, and the current config reports it under
// tag-denylist.
TEST_F(OptionsTest, BothTagListNamesSetOneList) {
  ASSERT_EQ(Run({"-host-id", "1", "-tag-blacklist", "a,b"}), std::nullopt);
  EXPECT_EQ(opts_.db.tag_denylist.items(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cfg_.CurrentConfig()["tag-denylist"].Value, "a,b");
}

// The arguments under test, the expected exit status (nullopt when parsing finishes), and an
// option whose current value is checked when the name is not empty.
struct ValueCase {
  std::vector<std::string> args;
  std::optional<int> status;
  std::string option, value;
};

TEST(OptionValuesTest, ValuesAndRefusals) {
  // ":" is stored as ": ", so a space is added to the given delimiters, while "abc" is refused. An
  // empty aggr-uri is refused, "a,,b" loses its empty item, and "0x6" is read as hexadecimal and
  // printed as 6.
  const ValueCase cases[] = {
      {{"-tag-delimiters", ":"}, std::nullopt, "tag-delimiters", ": "},
      {{"-tag-delimiters", "abc"}, 1, "", ""},
      {{"-aggr-uri", ""}, 1, "", ""},
      {{"-aggr-uri", "a,,b"}, std::nullopt, "aggr-uri", "a,b"},
      {{"-host-id", "abc"}, 1, "", ""},
      {{"-query-obfuscation", "7"}, std::nullopt, "query-obfuscation", "7"},
      {{"-fault-duration", "1m30s"}, std::nullopt, "fault-duration", "1m30s"},
      {{"-log-level", "0x6"}, std::nullopt, "log-level", "6"},
  };
  ExitFunc previous = SetExitFunc([](int) {});
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    // A fresh registry and options per case, so one case's values don't carry over to the next.
    config::Config cfg;
    cfg.Name = "pd-redis-metrics";
    cfg.Init();
    AgentOptions opts;
    std::vector<std::string> args = c.args;
    // host-id is required, so it is added unless it is the option under test.
    if (c.args[0] != "-host-id") args.insert(args.end(), {"-host-id", "1"});
    std::ostringstream out;
    std::optional<int> status;
    try {
      DeclareAndParse(cfg, opts, {{args, {}, &out}, ""});
    } catch (const ExitCalled& exit) {
      status = exit.status();
    }
    EXPECT_EQ(status, c.status);
    if (!c.option.empty()) {
      EXPECT_EQ(cfg.CurrentConfig()[c.option].Value, c.value);
    }
  }
  // Puts the process-wide tag delimiters back from delimitersFlag(), because a case here changed
  // them and other tests read the same setting.
  digest::TagDelimiters() = digest::delimitersFlag();
  SetExitFunc(previous);
}

// A Config with no Name is refused with Panic, not an exit, before any arguments are read.
TEST(OptionNameTest, ConfigNotSetIsAProgrammingError) {
  config::Config cfg;
  AgentOptions opts;
  EXPECT_THROW(DeclareAndParse(cfg, opts, {{{}, {}, nullptr}, ""}), Panic);
}

// A length of zero or below becomes 63488, and the important length is made equal to the sample
// length when smaller and capped at 63488. Traces: (5000, 100) gives 5000 and 5000; (0, 100) gives
// 63488 and then 63488; (-1, 70000) gives 63488 and 63488.
TEST(SampleLengthTest, Normalisation) {
  const struct {
    int sample, important, want_sample, want_important;
  } cases[] = {
      {0, 100, 63488, 63488},    {5000, 100, 5000, 5000},      {4096, 16384, 4096, 16384},
      {-1, 70000, 63488, 63488}, {63488, 63489, 63488, 63488}, {1, 1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sample) + " " + std::to_string(c.important));
    int sample = c.sample, important = c.important;
    NormalizeSampleLengths(sample, important);
    EXPECT_EQ(sample, c.want_sample);
    EXPECT_EQ(important, c.want_important);
  }
}

// Texts of exactly 16 characters are read only as hexadecimal; other texts try decimal first and
// then hexadecimal, so "10" is 10 but "ff" is 255. Signs, the 0x prefix and the empty text are
// refused, and the 18-character text overflows both ways.
TEST(QueryIdTest, DecimalFirstThenHexadecimal) {
  const struct {
    std::string text;
    std::optional<uint64_t> id;
  } cases[] = {
      {"12", 12},
      {"0000000000000abc", 2748},
      {"0123456789abcdef", 81985529216486895ull},
      {"81985529216486895", 81985529216486895ull},
      {"0", 0},                                     // zero is read as hexadecimal
      {"10", 10},                                   // decimal wins for other lengths
      {"1234567890123456", 0x1234567890123456ull},  // 16 characters: hexadecimal only
      {"ff", 255},
      {"12,13", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"0x12", std::nullopt},
      {"10000000000000000f", std::nullopt},  // out of range for both
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<uint64_t> id = ReadQueryID(c.text);
    ASSERT_EQ(id.ok(), c.id.has_value()) << (id ? "" : id.error().message());
    if (c.id) {
      EXPECT_EQ(*id, *c.id);
    }
  }
  // The error quotes the input and calls it invalid syntax.
  EXPECT_EQ(ReadQueryID("12,13").error().message(), "parsing \"12,13\": invalid syntax");
}

}  // namespace
}  // namespace pd::metricagent
