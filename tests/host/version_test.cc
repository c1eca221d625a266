/*
 * Tests NewGeneric, which reads a version from the leading digits and dots of a text and keeps
 * three numeric parts, and the Version's Padded text and Compare order.
 */
#include "host/version.h"

#include <gtest/gtest.h>

#include <string>

namespace pd::version {
namespace {

TEST(NewGenericTest, LeadingDigitsAndDots) {
  // Missing parts become 0, parts past the third are dropped, leading zeros vanish, and anything
  // after the digits and dots, such as "-91-generic" or "+", is ignored.
  const std::pair<std::string, std::string> ok[] = {
      {"4.15.0-91-generic", "4.15.0"},
      {"5.4", "5.4.0"},
      {"6", "6.0.0"},
      {"1.2.3.4", "1.2.3"},
      {"9999.0.1", "9999.0.1"},
      {"3.10.0+", "3.10.0"},
      {"007.01.0", "7.1.0"},
  };
  for (const auto& [in, want] : ok) {
    SCOPED_TRACE(in);
    auto v = NewGeneric(in);
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(v->String(), want);
  }
  // The message quotes only the leading digits and dots, so "v5.4" shows ''. A part over 9999 or
  // too large for its integer type is rejected.
  const std::pair<std::string, std::string> bad[] = {
      {"", "invalid version string ''"},
      {"v5.4", "invalid version string ''"},
      {"5.", "invalid version string '5.'"},
      {"5..1", "invalid version string '5..1'"},
      {"10000.1.1", "invalid version string '10000.1.1'"},
      {"1.99999999999999999999", "invalid version string '1.99999999999999999999'"},
  };
  for (const auto& [in, want] : bad) {
    SCOPED_TRACE(in);
    auto v = NewGeneric(in);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(), want);
  }
}

TEST(VersionTest, PaddedAndNumericComparison) {
  auto v = NewGeneric("4.15.0");
  ASSERT_TRUE(v.ok());
  // Padded with no width or width 0 zero-pads every part to four digits; width 2 pads to two and
  // width 1 leaves the parts as they are.
  EXPECT_EQ(v->Padded(), "0004.0015.0000");
  EXPECT_EQ(v->Padded(0), "0004.0015.0000");
  EXPECT_EQ(v->Padded(2), "04.15.00");
  EXPECT_EQ(v->Padded(1), "4.15.0");

  struct Case {
    std::string a, b;
    int want;
  };
  // Parts compare as numbers, not text: 3.10.0 is above 3.9.9, and "3.0" equals 3.0.0 after
  // padding.
  const Case cases[] = {
      {"3.10.0", "3.9.9", 1}, {"3.0.0", "3.0.0", 0},    {"2.6.32", "3.0.0", -1},
      {"3.0", "3.0.0", 0},    {"10.0.0", "9.99.99", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    // Swapping the operands must negate the result, which checks that the order is antisymmetric.
    EXPECT_EQ(NewGeneric(c.a)->Compare(*NewGeneric(c.b)), c.want);
    EXPECT_EQ(NewGeneric(c.b)->Compare(*NewGeneric(c.a)), -c.want);
  }
}

}  // namespace
}  // namespace pd::version
