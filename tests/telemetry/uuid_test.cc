/*
 * Checks that Rand gives lowercase hex with two characters per requested byte, 32 by default, and
 * that 100 calls all differ.
 */
#include "telemetry/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace pd::uuid {
namespace {

bool IsLowerHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(Rand, LowerHexOfTheRequestedBytes) {
  std::string id = Rand();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_TRUE(IsLowerHex(id)) << id;
  EXPECT_EQ(Rand(4).size(), 8u);
  // Zero bytes give an empty string.
  EXPECT_EQ(Rand(0), "");
}

TEST(Rand, FreshEveryTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(Rand());
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace pd::uuid
