#include "framework/tags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pd::tags {
namespace {

TEST(TagsTest, CleanTagTextKeepsTheAllowedSetAndReplacesEveryOtherCharacter) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"env:prod", "env:prod"},
      {"team=db ops", "team_db_ops"},
      {"A-z.0,9_#:", "A-z.0,9_#:"},
      {"@@@", "___"},
      {"caf\xc3\xa9", "caf_"},  // one character of two bytes: one "_"
      {"a\xff\xfe"
       "b",
       "a__b"},                   // bytes that are no character: one "_" each
      {"\xe2\x82\xac/x", "__x"},  // a three-byte character and a "/"
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanTagText(c.in), c.want) << c.in;
}

TEST(TagsTest, CleanupKeepsOneTagPerKeyWithTheGreatestValueAndDropsEmptyKeys) {
  const std::vector<Tag> in = {{"role", "a"}, {"role", "b"}, {"role", "a"}, {"", "lost"},
                               {"!!", "x y"}, {"r=x", "1"},  {"r_x", "0"}};
  const std::vector<Tag> want = {{"__", "x_y"}, {"r_x", "1"}, {"role", "b"}};
  EXPECT_EQ(CleanupTagNameValue(in), want);
  EXPECT_TRUE(CleanupTagNameValue(std::vector<Tag>{{"", "v"}}).empty());
}

TEST(TagsTest, EqualTagPayloadIgnoresOrderButNotLengthKeysOrValues) {
  const std::vector<Tag> last = {{"a", "1"}, {"b", ""}};
  EXPECT_TRUE(EqualTagPayload(std::vector<Tag>{{"b", ""}, {"a", "1"}}, last));
  EXPECT_FALSE(EqualTagPayload(std::vector<Tag>{{"a", "1"}}, last));
  EXPECT_FALSE(EqualTagPayload(std::vector<Tag>{{"a", "2"}, {"b", ""}}, last));
  EXPECT_FALSE(EqualTagPayload(std::vector<Tag>{{"a", "1"}, {"c", ""}}, last));
  EXPECT_TRUE(EqualTagPayload({}, {}));
}

TEST(TagsTest, FormatTagsPrintsTheRecordsAsAList) {
  EXPECT_EQ(FormatTags(std::vector<Tag>{{"env:prod", ""}, {"team_db_ops", "x"}}),
            "[{env:prod } {team_db_ops x}]");
  EXPECT_EQ(FormatTags({}), "[]");
}

}  // namespace
}  // namespace pd::tags
