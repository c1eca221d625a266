/*
 * Checks the configuration-file layer. DecodeConfigObject accepts a text only if it is exactly one
 * JSON object, and turns it into a map from each member name to that member's value printed as
 * text. LoadConfigFile reads a path, with an optional byte limit, and reports the outcome as a
 * state plus an optional error. The cases fix the print forms of numbers and nested values, which
 * texts are refused, the nesting limit, and how missing, directory, oversized and FIFO paths are
 * reported.
 */
#include "config/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/support.h"

namespace pd::config {
namespace {

TEST(ConfigFileTest, MembersReachOptionsInTheirPrintForm) {
  struct Case {
    std::string json;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {R"("text")", "text"},
           {R"("")", ""},
           {R"("a\"b\u00e9")", "a\"b\xC3\xA9"},
           {"true", "true"},
           {"false", "false"},
           {"null", "<nil>"},
           {"100000", "100000"},
           {"1000000", "1e+06"},
           {"1234567", "1.234567e+06"},
           {"-1000000", "-1e+06"},
           {"0.0001", "0.0001"},
           {"0.00001", "1e-05"},
           {"1.5", "1.5"},
           {"18446744073709551615", "1.8446744073709552e+19"},
           {"[]", "[]"},
           {R"([1, "a b", true, null, [2]])", "[1 a b true <nil> [2]]"},
           {R"({"b": 2, "a": {"c": [1000000]}})", "map[a:map[c:[1e+06]] b:2]"},
           {"{}", "map[]"},
       }) {
    SCOPED_TRACE(c.json);
    // Each value is wrapped as member "opt", because only a whole object is accepted at the top
    // level.
    auto members = DecodeConfigObject(R"({"opt": )" + c.json + "}");
    ASSERT_TRUE(members.ok()) << members.error().message();
    EXPECT_EQ(*members, (std::map<std::string, std::string>{{"opt", c.text}}));
  }
}

// Refused inputs include: an empty or blank text, a non-object top level, an unclosed or doubled
// object, a trailing comma, 1e400 beyond the double range, a string byte \xFF that is not valid
// UTF-8, and single-quoted names.
TEST(ConfigFileTest, AnythingButOneObjectIsRefused) {
  for (const char* content : {"", " ", "[]", "null", "42", "\"x\"", "{", "{} {}", "{\"a\":1,}",
                              "{\"a\": 1e400}", "{\"a\": \"\xFF\"}", "\x00", "{'a': 1}"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(content)));
    auto members = DecodeConfigObject(content);
    ASSERT_FALSE(members.ok());
    // Every refusal must carry some message, so callers never report an empty error.
    EXPECT_FALSE(members.error().message().empty());
  }
}

TEST(ConfigFileTest, DepthIsBounded) {
  // The object plus kMaxConfigDepth - 1 nested arrays is still accepted.
  std::string deep_ok = "{\"a\":" + std::string(kMaxConfigDepth - 1, '[') +
                        std::string(kMaxConfigDepth - 1, ']') + "}";
  EXPECT_TRUE(DecodeConfigObject(deep_ok).ok());
  // The 100000 brackets are never closed, yet the expected error is the depth message, not a
  // truncation error.
  std::string too_deep = "{\"a\":" + std::string(100000, '[') + "}";
  auto refused = DecodeConfigObject(too_deep);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "JSON nested deeper than 64 levels");
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(DecodeConfigObject("{\"a\": \"" + std::string(1000, '[') + "\\\"\"}").ok());
}

// Each LoadedFile state is reached once here, and the error text names the path.
TEST(ConfigFileTest, LoadReportsWhatHappenedToTheFile) {
  pd::testing::TempDir dir;
  pd::testing::WriteFile(dir / "ok.conf", "{\"a\": 1}");
  LoadedFile ok = LoadConfigFile(dir / "ok.conf");
  EXPECT_EQ(ok.state, LoadedFile::State::kRead);
  EXPECT_EQ(ok.content, "{\"a\": 1}");

  LoadedFile missing = LoadConfigFile(dir / "missing.conf");
  EXPECT_EQ(missing.state, LoadedFile::State::kNotOpened);
  EXPECT_EQ(missing.error->message(),
            "open " + (dir / "missing.conf") + ": no such file or directory");

  // The directory path itself: it is not missing but cannot be read, so its state differs from
  // kNotOpened.
  LoadedFile directory = LoadConfigFile(dir.path().string());
  EXPECT_EQ(directory.state, LoadedFile::State::kUnreadable);

  pd::testing::WriteFile(dir / "big.conf", std::string(101, ' '));
  // 101 bytes against a limit of 100 is too large, while a limit of 101 reads the same file, so a
  // file exactly at the limit passes.
  LoadedFile big = LoadConfigFile(dir / "big.conf", 100);
  EXPECT_EQ(big.state, LoadedFile::State::kTooLarge);
  EXPECT_EQ(big.error->message(), dir / "big.conf" + ": configuration file larger than 100 bytes");
  EXPECT_EQ(LoadConfigFile(dir / "big.conf", 101).state, LoadedFile::State::kRead);

  // A FIFO nobody writes to must not hold the reader.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // An empty read counts as kRead, not as a failure.
  LoadedFile fifo = LoadConfigFile(dir / "fifo");
  EXPECT_EQ(fifo.state, LoadedFile::State::kRead);
  EXPECT_EQ(fifo.content, "");
}

// The example shipped for installations must reach every option in a form the option accepts:
// a large host id as text (a JSON number would arrive as 1.234567e+06), lists as one text.
TEST(ConfigFileTest, PackagedExampleDecodesIntoUsableTexts) {
  // PD_SOURCE_DIR locates the source tree, so the example in the packaging directory is the file
  // checked.
  LoadedFile file =
      LoadConfigFile(std::string(PD_SOURCE_DIR) + "/packaging/pd-redis-metrics.conf.example");
  ASSERT_EQ(file.state, LoadedFile::State::kRead);
  Result<std::map<std::string, std::string>> members = DecodeConfigObject(file.content);
  ASSERT_TRUE(members) << members.error().message();
  EXPECT_EQ(members->at("host-id"), "1234567");
  EXPECT_EQ(members->at("aggr-uri"), "{RUNDIR}/pd-aggregator/ipc.gob,127.0.0.1:8034");
  EXPECT_EQ(members->at("fault-interlude"), "2m0s");
  EXPECT_EQ(members->at("tag-delimiters"), "= ");
  // No member may print in exponent form or in list or map form, since options take these texts as
  // they are.
  for (const auto& [name, text] : *members) {
    EXPECT_EQ(text.find("e+"), std::string::npos) << name;
    EXPECT_FALSE(text.starts_with("[") || text.starts_with("map[")) << name;
  }
}

}  // namespace
}  // namespace pd::config
