/*
 * Tests placeholder substitution in paths and the lexical path cleaner. ReplacePathPart replaces
 * only the first occurrence of part and then cleans the whole result. A path without the part, or
 * an empty part, comes back untouched and uncleaned. ReplacePathPartSlice applies this to each
 * element in order.
 */
#include "log/pathpart.h"

#include "gtest/gtest.h"

namespace pd::log {
namespace {

// For example, "{R}/../../a" with "b" gives "b/../../a", which cleans to "../a". A result that is
// fully empty stays "" rather than becoming ".".
TEST(ReplacePathPartTest, Cases) {
  struct Case {
    std::string path, part, replacement, want;
  } cases[] = {
      {"{RUNDIR}/pd-aggregator/ipc.gob", "{RUNDIR}", "/var/run/palimond",
       "/var/run/palimond/pd-aggregator/ipc.gob"},
      {"127.0.0.1:8034", "{RUNDIR}", "/var/run/palimond", "127.0.0.1:8034"},
      {"a//b/./c/", "{RUNDIR}", "/x", "a//b/./c/"},  // no placeholder: not even cleaned
      {"a//b/{RUNDIR}", "", "/x", "a//b/{RUNDIR}"},  // empty part
      {"/base/{RUNDIR}/", "{RUNDIR}", "/run/", "/base/run"},
      {"{RUNDIR}//x/./y/../z", "{RUNDIR}", "/var/run", "/var/run/x/z"},
      {"{RUNDIR}/../x", "{RUNDIR}", "/var/run", "/var/x"},
      {"{R}/../../a", "{R}", "b", "../a"},
      {"{R}/../a", "{R}", "/", "/a"},
      {"x{R}y{R}", "{R}", "/z", "x/z/y{R}"},  // the first occurrence only
      {"{R}/a", "{R}", "", "/a"},
      {"{R}", "{R}", "", ""},
      {"{R}", "{R}", "rel", "rel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.part + " " + c.replacement);
    EXPECT_EQ(ReplacePathPart(c.path, c.part, c.replacement), c.want);
  }
}

TEST(ReplacePathPartTest, SliceReplacesEachInOrder) {
  EXPECT_EQ(
      ReplacePathPartSlice({"{RUNDIR}/pd-aggregator/ipc.gob", "127.0.0.1:8034"}, "{RUNDIR}",
                           "/var/run/palimond"),
      (std::vector<std::string>{"/var/run/palimond/pd-aggregator/ipc.gob", "127.0.0.1:8034"}));
  EXPECT_TRUE(ReplacePathPartSlice({}, "{RUNDIR}", "/x").empty());
}

// Repeated slashes, "." and trailing slashes are removed, and ".." removes a preceding name.
// Leading ".." is kept in a relative path but dropped at the root, and empty input gives ".".
TEST(CleanPathTest, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},          {"a/..", "."},          {"/..", "/"},          {"//a//b//", "/a/b"},
      {"./a/./b", "a/b"}, {"../../a", "../../a"}, {"a/../../b", "../b"}, {"/a/b/../../..", "/"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

}  // namespace
}  // namespace pd::log
