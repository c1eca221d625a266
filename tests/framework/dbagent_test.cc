// The credentials file, binding pieces, the choice among file entries and the key summary.
#include "framework/dbagent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/support.h"

namespace pd::metricagent {
namespace {

using pd::testing::TempDir;
using pd::testing::WriteFile;

// A marker placed inside password values; the malformed-file cases check that none of their error
// messages contains it, so those errors never echo the file's content.
constexpr char kCanary[] = "Canary-5ecret-7731";

// Each test gets a fresh temporary directory and writes its content to creds.json there before
// loading it through newCredsContainer.
class CredsFileTest : public ::testing::Test {
 protected:
  // Overwrites the same file on every call, so one test can load several contents in turn; the
  // result holds either the container or the load error.
  Result<credsContainer> Load(const std::string& content) {
    WriteFile(path_, content);
    return newCredsContainer(path_);
  }
  TempDir dir_;
  // Must stay declared after dir_, because members are initialised in declaration order and this
  // path is built from dir_.
  std::string path_ = dir_ / "creds.json";
};

// A top-level object whose values are plain strings counts as one entry, and it is returned for
// every host and port asked, including empty ones; the leading spaces and trailing newline show
// surrounding whitespace is accepted.
TEST_F(CredsFileTest, FlatObjectAppliesToEveryServer) {
  auto c = Load(std::string(R"(  {"host": "10.0.0.7", "pass": ")") + kCanary + "\"}\n");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Len(), 1u);
  // The host value here is just another credential key; the lookup for "db" and "6380" still
  // returns it, so it plays no part in matching.
  const Credentials want = {{"host", "10.0.0.7"}, {"pass", kCanary}};
  EXPECT_EQ(c->GetCredsForHostPort("", ""), want);
  EXPECT_EQ(c->GetCredsForHostPort("db", "6380"), want);
}

// Empty, whitespace-only and empty-object files all load with no entries, and an empty path is not
// an error either.
TEST_F(CredsFileTest, NothingToReadGivesNoCredentials) {
  for (const std::string content : {"", " \n\t ", "{}", " { } "}) {
    SCOPED_TRACE(content);
    auto c = Load(content);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->Len(), 0u);
  }
  auto none = newCredsContainer("");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Len(), 0u);
}

TEST_F(CredsFileTest, PerServerEntriesWithWildcards) {
  auto c = Load(R"({"*:6379": {"user": "a"}, "10.0.0.7:*": {"user": "b"},
                    "10.0.0.7:6381": {"user": "c"}, "*:*": {"user": "d"}})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Len(), 4u);
  auto user = [&](const std::string& h, const std::string& p) {
    auto creds = c->GetCredsForHostPort(h, p);
    return creds ? creds->at("user") : "<none>";
  };
  // Both entries with one wildcard fit; either may be taken.
  const std::string tie = user("10.0.0.7", "6379");
  // Either answer passes, so the lookup's order between equally specific entries is not pinned
  // down.
  EXPECT_TRUE(tie == "a" || tie == "b") << tie;
  EXPECT_EQ(user("10.0.0.7", "6380"), "b");
  EXPECT_EQ(user("10.0.0.8", "6379"), "a");
  EXPECT_EQ(user("10.0.0.7", "6381"), "c");
  EXPECT_EQ(user("10.0.0.9", "1"), "d");
  // Only the catch-all matches an empty host and port.
  EXPECT_EQ(user("", ""), "d");
  // A wildcard asked for matches any entry's part, and an entry's "*" exactly.
  EXPECT_EQ(user("*", "*"), "d");
  EXPECT_EQ(user("*", "6379"), "a");

  // Without a catch-all entry, an empty query or a port no entry names gives nullopt rather than
  // an error.
  auto no_catch_all = Load(R"({"10.0.0.7:6379": {"user": "a"}})");
  ASSERT_TRUE(no_catch_all);
  EXPECT_EQ(no_catch_all->GetCredsForHostPort("", ""), std::nullopt);
  EXPECT_EQ(no_catch_all->GetCredsForHostPort("10.0.0.7", "6380"), std::nullopt);
}

// Changing the returned credentials must not change the container; a second lookup still sees "a".
TEST_F(CredsFileTest, GivesACopy) {
  auto c = Load(R"({"h:1": {"user": "a"}})");
  ASSERT_TRUE(c);
  auto creds = c->GetCredsForHostPort("h", "1");
  ASSERT_TRUE(creds);
  (*creds)["user"] = "changed";
  EXPECT_EQ(c->GetCredsForHostPort("h", "1")->at("user"), "a");
}

// Each case pairs a file body with its exact error, which names keys and JSON kinds but no values.
// Offsets: {"pass": " is 10 bytes and the marker 18, so the 0xff byte sits at 28 and is reported
// at 29, one past it, while the NUL in the same place is reported at its own offset 28. The
// 100000-bracket bodies, closed or not, hit the depth limit instead of a syntax error.
TEST_F(CredsFileTest, MalformedFilesGiveTheirErrorAndNeverAValue) {
  const std::string pass = std::string("\"") + kCanary + "\"";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[" + pass + "]", "invalid json (does not start with '{')"},
      {" \"" + std::string(kCanary) + "\"", "invalid json (does not start with '{')"},
      {R"({"host6379": {"pass": )" + pass + "}}", R"(invalid host:port "host6379" (expected ':'))"},
      {R"({"a,b:1": {"pass": )" + pass + "}}", R"(invalid host:port "a,b:1" (unexpected ','))"},
      {R"({" :1": {"pass": )" + pass + "}}", R"(invalid host:port " :1" (extra spaces))"},
      {R"({"h:1": {"pass": )" + pass + R"(}, "h:": {"pass": "x"}})",
       R"(invalid host:port "h:" (expected ':'))"},
      {R"({"h:1": {"port": 6379, "pass": )" + pass + "}}",
       R"(invalid json: value of "h:1"."port" is number, not a text)"},
      {R"({"h:1": {"pass": )" + pass + R"(, "db": null}})",
       R"(invalid json: value of "h:1"."db" is null, not a text)"},
      {R"({"pass": )" + pass + R"(, "port": 6379})",
       R"(invalid json: value of "pass" is string, not an object)"},
      {R"({"h:1": [)" + pass + "]}", R"(invalid json: value of "h:1" is array, not an object)"},
      {R"({"pass": )" + pass + ",}", "invalid json: syntax error at offset 31"},
      {R"({"pass": )" + pass + "} {}", "invalid json: syntax error at offset 32"},
      {R"({"pass": ")" + std::string(kCanary) + "\xff\"}",
       "invalid json: syntax error at offset 29"},
      {R"({"pass": ")" + std::string(kCanary) + std::string("\0\"}", 3),
       "invalid json: NUL byte at offset 28"},
      {R"({"h:1": {"pass": {"x": )" + pass + "}}}", "invalid json: nested deeper than 2 levels"},
      {R"({"h:1": )" + std::string(100000, '[') + pass + std::string(100000, ']') + "}",
       "invalid json: nested deeper than 2 levels"},
      {R"({"h:1": )" + std::string(100000, '[') + pass,
       "invalid json: nested deeper than 2 levels"},
  };
  // The trace keeps 80 bytes, so the huge nesting cases don't flood the failure output.
  for (const auto& [content, want] : cases) {
    SCOPED_TRACE(content.substr(0, 80));
    auto c = Load(content);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), want);
    EXPECT_EQ(c.error().message().find(kCanary), std::string::npos);
  }
}

// The padding alone is kMaxCredentialsFileBytes long, so with the JSON wrapper the file exceeds
// the limit; the error starts with the path and states the limit in bytes.
TEST_F(CredsFileTest, HugeAndMissingFilesAreRefused) {
  auto huge = Load("{\"pass\": \"" + std::string(kMaxCredentialsFileBytes, 'x') + "\"}");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), path_ + ": credentials file larger than 1048576 bytes");

  // A missing file fails with an "open" error naming the path, unlike the empty path, which gives
  // an empty container.
  auto missing = newCredsContainer(dir_ / "absent.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + (dir_ / "absent.json") + ": no such file or directory");
}

// The split is at the last colon, so "::1:6380" keeps the host's inner colons. Spaces around each
// part are trimmed. A part made only of spaces gives "extra spaces", while a part that is empty
// with no spaces gives "expected ':'", as ":6379" and "host:" show.
TEST(GetHostPortFromBindingTest, SplitsAtTheLastColon) {
  struct Case {
    std::string text, host, port, error;
  };
  const std::vector<Case> cases = {
      {"10.0.0.5:6379", "10.0.0.5", "6379", ""},
      {" 10.0.0.5 : 6379 ", "10.0.0.5", "6379", ""},
      {"[::1]:6380", "[::1]", "6380", ""},
      {"::1:6380", "::1", "6380", ""},
      {"*:*", "*", "*", ""},
      {"a,b:1", "", "", "unexpected ','"},
      {"host6379", "", "", "expected ':'"},
      {":6379", "", "", "expected ':'"},
      {"host:", "", "", "expected ':'"},
      {"", "", "", "expected ':'"},
      {" :1", "", "", "extra spaces"},
      {"h: ", "", "", "extra spaces"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto hp = GetHostPortFromBinding(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(hp);
      EXPECT_EQ(hp.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(hp) << hp.error().message();
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
}

// Keys come out sorted, with "*" after those whose value is empty; no values are printed, so the
// marker in "pass" never appears.
TEST(KeySummaryTest, KeysInOrderWithEmptyOnesMarked) {
  EXPECT_EQ(KeySummary({{"pass", ""}, {"host", "h"}}), "(host,pass*)");
  EXPECT_EQ(KeySummary({{"port", "1"}, {"host", "h"}, {"pass", kCanary}, {"db", ""}}),
            "(db*,host,pass,port)");
  EXPECT_EQ(KeySummary({}), "()");
}

}  // namespace
}  // namespace pd::metricagent
