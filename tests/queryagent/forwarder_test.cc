// What tryGetSample does to one queued sample under each setting, in the order of its rules.
#include "queryagent/forwarder.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <functional>
#include <string>

namespace pd::metricagent {
namespace {

// One table row: set changes fresh default settings, text and reason fill the sample, and either a
// drop is expected or the three want fields are compared.
struct Case {
  std::string name;
  std::function<void(QuerySampleSettings&)> set;
  std::string text;
  std::string reason;  // TextEmptyReason before
  bool dropped;
  std::string want_text;
  std::string want_reason;
  bool want_truncated;
};

std::shared_ptr<const re2::RE2> Re(const std::string& pattern) {
  return std::make_shared<const re2::RE2>(pattern);
}

TEST(TryGetSample, AppliesTheRulesInOrder) {
  const std::string commented = "GET a /* app=shop user=7 */";
  // filter builds a pattern filter from whitelist and blacklist expressions; comments turns on
  // comment restriction with an expression, where nullptr keeps every comment whole.
  auto none = [](QuerySampleSettings&) {};
  auto filter = [](std::string white, std::string black) {
    return [=](QuerySampleSettings& s) { s.pattern_filter = *NewPatternFilter(white, black); };
  };
  auto comments = [](std::shared_ptr<const re2::RE2> expression) {
    return [=](QuerySampleSettings& s) {
      s.comment_restriction = true;
      s.comment_expression = expression;
    };
  };
  // Rows follow the rule order: sampling switch, pattern filter, text switch with its whitelist,
  // empty text, then comments; each row that changes the text also clears truncated, and a reason
  // already set is kept for an empty text.
  const Case cases[] = {
      {"unchanged", none, "GET a", "", false, "GET a", "", true},
      {"sampling off", [](auto& s) { s.disable_sampling = true; }, "GET a", "", true, "", "",
       false},
      {"sampling off, switch on",
       [](auto& s) {
         s.disable_sampling = true;
         // The dynamic switch overrides disable_sampling, so the sample passes untouched.
         s.dyn_sample_text->Set(true);
       },
       "GET a", "", false, "GET a", "", true},
      {"blacklisted", filter("", "^SELECT 1$"), "SELECT 1", "", true, "", "", false},
      {"blacklist elsewhere", filter("", "^SELECT 1$"), "SELECT 12", "", false, "SELECT 12", "",
       true},
      {"whitelist matching nothing", filter("^nothing$", ""), "GET a", "", true, "", "", false},
      {"text off", [](auto& s) { s.disable_sampling_text = true; }, "GET a", "x", false, "",
       "text-disabled", false},
      {"text off, id whitelisted",
       [](auto& s) {
         s.disable_sampling_text = true;
         s.whitelist->Set(7, true);
       },
       "GET a", "", false, "GET a", "", true},
      {"text off, id unlisted again",
       [](auto& s) {
         s.disable_sampling_text = true;
         // Setting an id to false takes it off the list again, so the text is emptied as for an id
         // never listed.
         s.whitelist->Set(7, false);
       },
       "GET a", "", false, "", "text-disabled", false},
      {"empty comment", none, "/**/", "", false, "", "text-empty", false},
      {"empty text", none, "", "", false, "", "text-empty", false},
      {"empty with a reason", none, "/**/", "sniffer", false, "", "sniffer", false},
      {"any comment", comments(nullptr), commented, "", false, "/*  app=shop user=7 */", "", false},
      {"comment part", comments(Re(R"(app=\w+)")), commented, "", false, "/* app=shop */", "",
       false},
      {"whole comment matched", comments(Re(R"(/\*.*\*/)")), commented, "", false,
       "/*  app=shop user=7 */", "", false},
      {"comment mismatch", comments(Re(R"(app=\w+)")), "GET a /* user=7 */", "", false, "",
       "comments-mismatch", false},
      {"no comment", comments(nullptr), "GET a", "", false, "", "comments-empty", false},
      {"text off before comments",
       [&](auto& s) {
         // Comments are enabled first, but the text switch is checked earlier and wins with
         // "text-disabled".
         comments(nullptr)(s);
         s.disable_sampling_text = true;
       },
       commented, "", false, "", "text-disabled", false},
  };
  // Settings and queue are rebuilt for each row, so whitelist and switch values from one row
  // cannot leak into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuerySampleSettings settings;
    c.set(settings);
    QuerySampleCh queue(4);
    auto sample = std::make_shared<apiclient::QuerySample>();
    sample->Query = 7;
    sample->Text = c.text;
    sample->TextEmptyReason = c.reason;
    // Starting from true shows which rules clear the flag.
    sample->Truncated = true;
    ASSERT_TRUE(queue.try_send(sample));
    // A sample was queued, so open and more stay true even when a rule drops it.
    TakenSample taken = tryGetSample(queue, settings);
    EXPECT_TRUE(taken.open);
    EXPECT_TRUE(taken.more);
    if (c.dropped) {
      EXPECT_EQ(taken.sample, nullptr);
      continue;
    }
    ASSERT_NE(taken.sample, nullptr);
    EXPECT_EQ(taken.sample->Text, c.want_text);
    EXPECT_EQ(taken.sample->TextEmptyReason, c.want_reason);
    EXPECT_EQ(taken.sample->Truncated, c.want_truncated);
  }
}

// An empty open queue gives no sample with open true and more false; after close, queued samples
// still come out first, and only then does open turn false.
TEST(TryGetSample, TellsAnEmptyQueueFromAClosedOne) {
  QuerySampleSettings settings;
  QuerySampleCh queue(1);
  TakenSample empty = tryGetSample(queue, settings);
  EXPECT_EQ(empty.sample, nullptr);
  EXPECT_TRUE(empty.open);
  EXPECT_FALSE(empty.more);
  ASSERT_TRUE(queue.try_send(std::make_shared<apiclient::QuerySample>()));
  queue.close();
  EXPECT_NE(tryGetSample(queue, settings).sample, nullptr);  // what was queued still comes out
  TakenSample closed = tryGetSample(queue, settings);
  EXPECT_EQ(closed.sample, nullptr);
  EXPECT_FALSE(closed.open);
}

}  // namespace
}  // namespace pd::metricagent
