/*
 * Checks the help output of Config in two forms: the column-aligned text from Usage and the JSON
 * from UsageJSON and MarshalJSON. The fixture names the program and calls Init, which registers
 * the built-in options. Two of those, build-version and h, show up only when hidden options are
 * requested. Helpers add options bound to fixture strings and capture each output into a string,
 * so every test compares the whole text. Values assigned after Add show how defaults, current
 * values and sensitive values are reported.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "config/config.h"

namespace pd::config {
namespace {

// Each test gets a fresh Config, so options hidden or added in one test never reach another.
class UsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.Name = "pd-redis-metrics";
    cfg_.Version = "7.0.1";
    cfg_.BuildVersion = "b1";
    cfg_.Synopsis = "a Redis monitoring agent";
    // Init runs after the descriptive fields are set. Later changes to Synopsis still show, as the
    // indented JSON test shows, so those fields are read when the output is written.
    cfg_.Init();
  }
  // Options that exercise the column layout: a left column of exactly 30 and of 31 characters,
  // a default that needs escapes, a sensitive value.
  void AddLayoutOptions() {
    // "-" plus the name plus `=""`, after the two-blank indent, is 30 characters here. With the
    // 25-letter name it is 31, which pushes the description onto its own line, indented to the
    // description column.
    cfg_.Add(&thirty_, "abcdefghijklmnopqrstuvwx", "Exactly thirty");
    cfg_.Add(&thirty_one_, "abcdefghijklmnopqrstuvwxy", "Thirty-one");
    cfg_.Add(&token_, "api-token", "The token");
    cfg_.MarkSensitive({"api-token"});
    AddHtml();
    // Assigned after Add, so the default column still shows the empty string. The current-value
    // table prints "<sensitive>" instead of the secret.
    token_ = "s3cret";
  }
  void AddHtml() {
    cfg_.Add(&html_, "html", "x < y & z");
    // The default recorded by Add is the value the variable held at that moment, `<a&"b">`. The
    // current-value table shows "now".
    html_ = "now";
  }
  std::string Usage(bool show_hidden) {
    std::ostringstream out;
    cfg_.Usage(show_hidden, out);
    return out.str();
  }
  std::string Json(bool show_hidden, bool indent) {
    std::ostringstream out;
    cfg_.UsageJSON(show_hidden, indent, out);
    return out.str();
  }

  Config cfg_;
  std::string thirty_, thirty_one_, token_;
  std::string html_ = "<a&\"b\">";
};

// Without hidden options, build-version and h are left out. Options come sorted by name, and
// defaults are quoted with inner quotes escaped. The current-value table follows the option list,
// separated by a blank line and a dashed rule.
TEST_F(UsageTest, TextLeavesHiddenOptionsOut) {
  AddLayoutOptions();
  EXPECT_EQ(Usage(false), R"(pd-redis-metrics is a Redis monitoring agent

  -abcdefghijklmnopqrstuvwx="" Exactly thirty
  -abcdefghijklmnopqrstuvwxy=""
                               Thirty-one
  -api-token=""                The token
  -config-file=""              Read configuration from this array of files
  -help="false"                Show this usage message
  -help-json="false"           Show this usage message as JSON
  -html="<a&\"b\">"            x < y & z
  -parameter-store-prefix=""   Parameter store prefixes comma separated
  -version="false"             Show version and exit

  Flag                         Current value
--------------------------------------------
  -abcdefghijklmnopqrstuvwx    ""
  -abcdefghijklmnopqrstuvwxy   ""
  -api-token                   "<sensitive>"
  -config-file                 ""
  -help                        "false"
  -help-json                   "false"
  -html                        "now"
  -parameter-store-prefix      ""
  -version                     "false"
)");
}

// Hiding html does not drop it when hidden options are requested. Hiding only matters for the
// show_hidden=false form, as the check below shows.
TEST_F(UsageTest, TextWithHiddenOptions) {
  AddLayoutOptions();
  cfg_.Hide({"html"});
  EXPECT_EQ(Usage(true), R"(pd-redis-metrics is a Redis monitoring agent

  -abcdefghijklmnopqrstuvwx="" Exactly thirty
  -abcdefghijklmnopqrstuvwxy=""
                               Thirty-one
  -api-token=""                The token
  -build-version="false"       Show build version and exit
  -config-file=""              Read configuration from this array of files
  -h="false"                   Show this usage message
  -help="false"                Show this usage message
  -help-json="false"           Show this usage message as JSON
  -html="<a&\"b\">"            x < y & z
  -parameter-store-prefix=""   Parameter store prefixes comma separated
  -version="false"             Show version and exit

  Flag                         Current value
--------------------------------------------
  -abcdefghijklmnopqrstuvwx    ""
  -abcdefghijklmnopqrstuvwxy   ""
  -api-token                   "<sensitive>"
  -build-version               "false"
  -config-file                 ""
  -h                           "false"
  -help                        "false"
  -help-json                   "false"
  -html                        "now"
  -parameter-store-prefix      ""
  -version                     "false"
)");
  // The default form leaves out both the html option line and its current-value row.
  EXPECT_EQ(Usage(false).find("html"), std::string::npos);
}

// Compact JSON has no "scope" key when hidden options are left out, and it ends with a newline.
// The characters < and & are written as they are rather than escaped, while the double quote in
// the default is escaped.
TEST_F(UsageTest, JsonCompact) {
  AddHtml();
  EXPECT_EQ(
      Json(false, false),
      R"({"name":"pd-redis-metrics","version":"7.0.1","synopsis":"a Redis monitoring agent",)"
      R"("buildVersion":"b1","options":[)"
      R"({"name":"config-file","description":"Read configuration from this array of files","default":""},)"
      R"({"name":"help","description":"Show this usage message","default":"false"},)"
      R"({"name":"help-json","description":"Show this usage message as JSON","default":"false"},)"
      R"({"name":"html","description":"x < y & z","default":"<a&\"b\">"},)"
      R"({"name":"parameter-store-prefix","description":"Parameter store prefixes comma separated","default":""},)"
      R"({"name":"version","description":"Show version and exit","default":"false"}]})"
      "\n");
}

// An empty synopsis drops the "synopsis" key entirely. With show_hidden the scope is given for
// every option. Without it, only the one public option, help, remains.
TEST_F(UsageTest, JsonIndentedWithScopesAndNoSynopsis) {
  cfg_.Synopsis = "";
  cfg_.Hide({"config-file", "parameter-store-prefix", "help-json", "version"});
  EXPECT_EQ(Json(true, true), R"({
  "name": "pd-redis-metrics",
  "version": "7.0.1",
  "buildVersion": "b1",
  "options": [
    {
      "name": "build-version",
      "description": "Show build version and exit",
      "default": "false",
      "scope": "hidden"
    },
    {
      "name": "config-file",
      "description": "Read configuration from this array of files",
      "default": "",
      "scope": "hidden"
    },
    {
      "name": "h",
      "description": "Show this usage message",
      "default": "false",
      "scope": "hidden"
    },
    {
      "name": "help",
      "description": "Show this usage message",
      "default": "false",
      "scope": "public"
    },
    {
      "name": "help-json",
      "description": "Show this usage message as JSON",
      "default": "false",
      "scope": "hidden"
    },
    {
      "name": "parameter-store-prefix",
      "description": "Parameter store prefixes comma separated",
      "default": "",
      "scope": "hidden"
    },
    {
      "name": "version",
      "description": "Show version and exit",
      "default": "false",
      "scope": "hidden"
    }
  ]
}
)");
  EXPECT_EQ(Json(false, true), R"({
  "name": "pd-redis-metrics",
  "version": "7.0.1",
  "buildVersion": "b1",
  "options": [
    {
      "name": "help",
      "description": "Show this usage message",
      "default": "false"
    }
  ]
}
)");
}

// MarshalJSON lists hidden options with their scopes even though nothing asks for them, which
// matches the compact UsageJSON output with show_hidden on.
TEST_F(UsageTest, MarshalJsonIncludesHiddenOptionsAndKeepsSources) {
  cfg_.Hide({"config-file", "help-json", "parameter-store-prefix", "version"});
  ASSERT_TRUE(cfg_.Parse({"-config-file="}, Process{}).ok());
  // Sets the value with source "api", so the check after marshalling can tell whether describing
  // the options reset where the value came from.
  cfg_.SetMultipleWithSource("api", {{"parameter-store-prefix", ""}});
  std::string json = cfg_.MarshalJSON();
  EXPECT_EQ(
      json,
      R"({"name":"pd-redis-metrics","version":"7.0.1","synopsis":"a Redis monitoring agent",)"
      R"("buildVersion":"b1","options":[)"
      R"({"name":"build-version","description":"Show build version and exit","default":"false","scope":"hidden"},)"
      R"({"name":"config-file","description":"Read configuration from this array of files","default":"","scope":"hidden"},)"
      R"({"name":"h","description":"Show this usage message","default":"false","scope":"hidden"},)"
      R"({"name":"help","description":"Show this usage message","default":"false","scope":"public"},)"
      R"({"name":"help-json","description":"Show this usage message as JSON","default":"false","scope":"hidden"},)"
      R"({"name":"parameter-store-prefix","description":"Parameter store prefixes comma separated","default":"","scope":"hidden"},)"
      R"({"name":"version","description":"Show version and exit","default":"false","scope":"hidden"}]})"
      "\n");
  // Describing the options does not forget where their values came from.
  EXPECT_EQ(cfg_.CurrentConfig().at("parameter-store-prefix").Source, "api");
}

// The invalid byte is written as the three bytes \xEF\xBF\xBD rather than copied through.
TEST_F(UsageTest, BytesThatAreNotUtf8DoNotBreakTheJson) {
  cfg_.Synopsis = "bad \xFF byte";
  std::string json = Json(false, false);
  EXPECT_NE(json.find("\"synopsis\":\"bad \xEF\xBF\xBD byte\""), std::string::npos) << json;
}

}  // namespace
}  // namespace pd::config
