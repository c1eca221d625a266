/*
 * Tests the sampling filters and switches. A pattern filter is built from a whitelist and a
 * blacklist regex: a blacklist match refuses a text whatever the whitelist says, and an empty
 * whitelist lets everything through. The blocking switches of QuerySampleSettings are overridden
 * by the dynamic sample-text switch. The per-id text whitelist reads false for ids never set.
 */
#include "framework/samplesettings.h"

#include <gtest/gtest.h>

namespace pd::metricagent {
namespace {

// "SELECT 12" passes because the blacklist is anchored at both ends, and a whitelist that matches
// nothing refuses every text.
TEST(PatternFilter, BlacklistThenWhitelist) {
  struct Case {
    std::string white, black, text;
    bool want;
  } cases[] = {
      {"", "", "anything", true},
      {"", "^SELECT 1$", "SELECT 1", false},
      {"", "^SELECT 1$", "SELECT 12", true},
      {"nomatch", "", "SELECT 1", false},
      {"users", "", "SELECT * FROM users", true},
      {"users", "FROM", "SELECT * FROM users", false},  // the blacklist wins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.white + " | " + c.black + " | " + c.text);
    auto f = NewPatternFilter(c.white, c.black);
    ASSERT_TRUE(f.ok()) << f.error().message();
    EXPECT_EQ(f->CanSample(c.text), c.want);
  }
}

// The error says which list failed, then gives the regex error and the part of the pattern it
// concerns.
TEST(PatternFilter, CompileErrorsNameThePattern) {
  auto w = NewPatternFilter("(", "");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "Invalid whitelist pattern: missing ): (");
  auto b = NewPatternFilter("", "a[");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "Invalid blacklist pattern: missing ]: [");
}

TEST(QuerySampleSettings, DynamicSwitchUnblocks) {
  QuerySampleSettings s;
  s.disable_sampling = true;
  s.disable_sampling_text = true;
  EXPECT_TRUE(s.SamplingBlocked());
  EXPECT_TRUE(s.TextBlocked());
  // Set answers false when switching on and true when switching back, and while the switch is on
  // neither block applies.
  EXPECT_FALSE(s.dyn_sample_text->Set(true));
  EXPECT_FALSE(s.SamplingBlocked());
  EXPECT_FALSE(s.TextBlocked());
  EXPECT_TRUE(s.dyn_sample_text->Set(false));
}

TEST(SampleTextWhitelist, AbsentIsFalse) {
  SampleTextWhitelist w;
  EXPECT_FALSE(w.Get(12));
  w.Set(12, true);
  w.Set(13, false);
  EXPECT_TRUE(w.Get(12));
  EXPECT_FALSE(w.Get(13));
}

}  // namespace
}  // namespace pd::metricagent
