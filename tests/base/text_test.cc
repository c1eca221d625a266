/*
 * Checks the text helpers: splitting, trimming and case folding on ASCII only, duration formatting
 * and parsing, quoting with escapes, and list and float formatting. It also checks parsing of
 * integers, floats and booleans. Each parser returns a Result whose error message is compared
 * exactly, and the integer tests also check the kind: kSyntax for malformed input and kRange for
 * values that overflow.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pd::text {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(TextTest, AsciiHelpers) {
  using Pieces = std::vector<std::string_view>;
  // Empty pieces are kept, and an empty input gives one empty piece rather than none.
  EXPECT_EQ(Split("a,,b", ","), (Pieces{"a", "", "b"}));
  EXPECT_EQ(Split("", ","), (Pieces{""}));
  // The separator is matched as a whole string, not as a set of characters.
  EXPECT_EQ(Split("h@(a]:1]:2", "]:"), (Pieces{"h@(a", "1", "2"}));
  EXPECT_EQ(Split("no separator", "::"), (Pieces{"no separator"}));

  EXPECT_EQ(TrimSpace(" \t\n\v\f\r x y \r\n"), "x y");
  EXPECT_EQ(TrimSpace(" \t "), "");
  EXPECT_EQ(TrimSpace("\xC2\xA0x"), "\xC2\xA0x");  // only ASCII white space

  EXPECT_EQ(Lower("MiXeD-Case_09\xC3\x84"), "mixed-case_09\xC3\x84");
  EXPECT_TRUE(EqualFold("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFold("Content-Type", "Content-Typ"));
  EXPECT_FALSE(EqualFold("@", "`"));  // differ only in the bit that folds letters
  EXPECT_FALSE(EqualFold("[", "{"));

  // HexValue accepts either letter case and returns -1 for anything else, including the characters
  // just outside the digit and letter ranges.
  const std::pair<char, int> digits[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'F', 15},
                                         {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}};
  for (auto [c, want] : digits) EXPECT_EQ(HexValue(c), want) << c;
}

TEST(TextTest, FormatDuration) {
  // Below one minute the largest fitting unit is used, with a decimal fraction. From a minute up,
  // hours and minutes are spelled out with zero parts kept, as 120s gives 2m0s, and the seconds
  // keep only the digits they need, as in 4h5m6.007s. The most negative int64 has no positive
  // counterpart, yet it must format as shown.
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {2200us, "2.2ms"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {120s, "2m0s"},
      {3600s, "1h0m0s"},
      {4h + 5min + 6s + 7ms, "4h5m6.007s"},
      {-90s, "-1m30s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(TextTest, ParseDuration) {
  // Accepted forms include a bare 0 without a unit, a leading sign, a leading dot, and both us and
  // the micro sign for microseconds.
  struct Case {
    const char* in;
    nanoseconds want;
  } ok[] = {
      {"0", 0ns},        {"1m30s", 90s},
      {"-1.5h", -90min}, {"+5s", 5s},
      {"1h0m0s", 1h},    {".5s", 500ms},
      {"3us", 3us},      {"3\xC2\xB5s", 3us},
      {"2ns", 2ns},      {"1.000000001s", 1000000001ns},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.in);
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
  // Any number other than 0 needs a unit, and a value too large for int64 nanoseconds is reported
  // as an invalid duration.
  struct Bad {
    const char* in;
    const char* err;
  } bad[] = {
      {"", "time: invalid duration \"\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"x1s", "time: invalid duration \"x1s\""},
      {".s", "time: invalid duration \".s\""},
      {"9999999999h", "time: invalid duration \"9999999999h\""},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.in);
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
  }
  // Durations in canonical form survive a parse and format round trip unchanged.
  for (const char* round : {"1m30s", "2m0s", "1h0m0s", "1.5s", "100ms"}) {
    EXPECT_EQ(FormatDuration(*ParseDuration(round)), round);
  }
}

TEST(TextTest, Quote) {
  EXPECT_EQ(Quote(""), "\"\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("tab\there\nnl\r\a\b\f\v"), "\"tab\\there\\nnl\\r\\a\\b\\f\\v\"");
  // Bytes without a short escape, including DEL, become \x followed by two lowercase hex digits.
  EXPECT_EQ(Quote(std::string("\x00\x01\x7f", 3)), "\"\\x00\\x01\\x7f\"");
  EXPECT_EQ(Quote("h\xC3\xA9llo \xE2\x98\xBA"), "\"h\xC3\xA9llo \xE2\x98\xBA\"")
      << "printable UTF-8 kept";
  EXPECT_EQ(Quote("\xff\xc3"), "\"\\xff\\xc3\"") << "invalid UTF-8 as bytes";
  EXPECT_EQ(Quote("\xC2\xA0\xE2\x80\x8B"), "\"\\u00a0\\u200b\"") << "non-printable runes";
}

TEST(TextTest, FormatList) {
  std::vector<std::string> none, two = {"a", "b"};
  // An empty list still prints its brackets.
  EXPECT_EQ(FormatList(none), "[]");
  EXPECT_EQ(FormatList(two), "[a b]");
}

TEST(TextTest, FloatForms) {
  // G writes the shortest digits and switches to exponent form once the decimal exponent is below
  // -4 or 6 and above, so 100000 stays plain and 1e6 does not. F never uses an exponent. JSON
  // keeps 0.00001 plain but writes 1e-7 and 1e+21 with unpadded exponents. 0.1 + 0.2 shows that
  // all three keep every digit needed to round-trip.
  struct Case {
    double v;
    const char* g;
    const char* f;
    const char* json;
  } cases[] = {
      {0, "0", "0", "0"},
      {1000000, "1e+06", "1000000", "1000000"},
      {1234567, "1.234567e+06", "1234567", "1234567"},
      {100000, "100000", "100000", "100000"},
      {0.0001, "0.0001", "0.0001", "0.0001"},
      {0.00001, "1e-05", "0.00001", "0.00001"},
      {1e-7, "1e-07", "0.0000001", "1e-7"},
      {1e21, "1e+21", "1000000000000000000000", "1e+21"},
      {123456.7, "123456.7", "123456.7", "123456.7"},
      {-2.5, "-2.5", "-2.5", "-2.5"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.g);
    EXPECT_EQ(FormatFloatG(c.v), c.g);
    EXPECT_EQ(FormatFloatF(c.v), c.f);
    EXPECT_EQ(FormatFloatJSON(c.v), c.json);
  }
  // Infinity carries an explicit plus sign.
  EXPECT_EQ(FormatFloatG(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(FormatFloatG(std::nan("")), "NaN");
}

TEST(TextTest, ParseIntegers) {
  // Prefixes 0x, 0o and 0b and a bare leading 0 choose the base, so 08 is invalid. Underscores are
  // allowed only singly between digits or after a prefix. bits limits the range, so 2147483648
  // fails with 32.
  struct Case {
    const char* in;
    int bits;
    int64_t want;
    const char* err;  // nullptr: success
  } cases[] = {
      {"42", 64, 42, nullptr},
      {"-42", 64, -42, nullptr},
      {"+7", 64, 7, nullptr},
      {"0x1F", 64, 31, nullptr},
      {"0o17", 64, 15, nullptr},
      {"017", 64, 15, nullptr},
      {"0b101", 64, 5, nullptr},
      {"0", 64, 0, nullptr},
      {"0x_1f", 64, 31, nullptr},
      {"1_000", 64, 1000, nullptr},
      {"1__0", 64, 0, "invalid syntax"},
      {"_1", 64, 0, "invalid syntax"},
      {"08", 64, 0, "invalid syntax"},
      {"0x", 64, 0, "invalid syntax"},
      {"", 64, 0, "invalid syntax"},
      {"12a", 64, 0, "invalid syntax"},
      {" 1", 64, 0, "invalid syntax"},
      {"9223372036854775807", 64, INT64_MAX, nullptr},
      {"-9223372036854775808", 64, INT64_MIN, nullptr},
      {"9223372036854775808", 64, 0, "value out of range"},
      {"2147483648", 32, 0, "value out of range"},
      {"99999999999999999999999", 64, 0, "value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseInt(c.in, c.bits);
    if (c.err == nullptr) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
      // The expected kind follows from the message alone: invalid syntax means kSyntax, and any
      // other failure kRange.
      EXPECT_EQ(r.error().kind(),
                std::string(c.err) == "invalid syntax" ? ErrorKind::kSyntax : ErrorKind::kRange);
    }
  }
  EXPECT_EQ(*ParseUint("18446744073709551615"), UINT64_MAX);
  // A negative number is rejected.
  EXPECT_FALSE(ParseUint("-1"));
  EXPECT_EQ(ParseUint("18446744073709551616").error().kind(), ErrorKind::kRange);
}

TEST(TextTest, ParseFloatAndBool) {
  EXPECT_EQ(*ParseFloat("1e+06"), 1e6);
  EXPECT_EQ(*ParseFloat("-0.5"), -0.5);
  EXPECT_EQ(*ParseFloat(".5"), 0.5);
  // Hex floats need a p exponent: 0x1p-2 parses, while a bare 0x1 is invalid syntax.
  EXPECT_EQ(*ParseFloat("0x1p-2"), 0.25);
  EXPECT_TRUE(std::isinf(*ParseFloat("-Inf")));
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN")));
  for (const char* bad : {"", "1e", "abc", "1.2.3", " 1", "0x1"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ParseFloat(bad).error().message(), "invalid syntax");
  }
  EXPECT_EQ(ParseFloat("1e400").error().kind(), ErrorKind::kRange);

  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  // Only the exact spellings above are accepted, so mixed case such as tRUE fails.
  for (const char* bad : {"yes", "tRUE", "", "2"}) EXPECT_FALSE(ParseBool(bad)) << bad;
}

TEST(TextTest, MapDump) {
  // Keys come out sorted and values quoted, and an empty map prints as a nil map.
  EXPECT_EQ(FormatStringMap({{"port", "1"}, {"host", "a\"b"}}),
            "map[string]string{\"host\":\"a\\\"b\", \"port\":\"1\"}");
  EXPECT_EQ(FormatStringMap({}), "map[string]string(nil)");
}

}  // namespace
}  // namespace pd::text
