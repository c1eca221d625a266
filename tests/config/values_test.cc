/*
 * Tests BindVariable, which wraps a pointer to a typed variable in a value object offering Set,
 * String and IsBoolFlag. It also tests the StringSlice and bundle value types. CheckKind runs each
 * text through a freshly bound variable and compares the error message and the printed value
 * afterwards. The printed values show what refusals leave behind: a parse error leaves the zero
 * value, and an out-of-range number leaves the nearest limit. Enums and single-field structs bind
 * as the kind beneath them, and other types make BindVariable throw Panic naming the option.
 */
#include "config/values.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace pd::config {
namespace {

using namespace std::chrono_literals;

// The error holds the exact message expected from Set.
struct Case {
  std::string text;
  std::string error;  // empty: accepted
  std::string after;  // what the variable prints afterwards
};

// Every case starts from a variable holding a non-zero value, so a refusal that leaves the old
// value behind (instead of the zero value or the limit) shows.
template <class T>
void CheckKind(T start, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE("text " + c.text);
    // A fresh copy for each case, so a value left by one case cannot hide a wrong result in the
    // next.
    T variable = start;
    auto value = BindVariable(&variable, "opt");
    Status set = value->Set(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(set.ok()) << set.error().message();
    } else {
      ASSERT_FALSE(set.ok());
      EXPECT_EQ(set.error().message(), c.error);
    }
    EXPECT_EQ(value->String(), c.after);
  }
}

// Only the listed spellings are accepted. Mixed case like "tRUE", leading blanks, the empty string
// and other numbers are all parse errors.
TEST(ValuesTest, Bool) {
  std::vector<Case> cases;
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) cases.push_back({t, "", "true"});
  for (const char* t : {"0", "f", "F", "FALSE", "false", "False"})
    cases.push_back({t, "", "false"});
  for (const char* t : {"yes", "", "tRUE", " true", "2"})
    cases.push_back({t, "parse error", "false"});
  CheckKind(true, cases);
  bool b = false;
  // A bool variable reports itself as a bool flag. An int does not.
  EXPECT_TRUE(BindVariable(&b, "b")->IsBoolFlag());
  int i = 0;
  EXPECT_FALSE(BindVariable(&i, "i")->IsBoolFlag());
}

// Accepted prefixes are 0x, 0o, 0b and a bare leading 0 for octal, so "08" fails. Single
// underscores may follow a prefix or sit between digits, but a double one fails. Overflow leaves
// the limit on its own side: 2147483648 leaves 2147483647.
TEST(ValuesTest, Int) {
  CheckKind<int>(7, {
                        {"42", "", "42"},
                        {"-42", "", "-42"},
                        {"+5", "", "5"},
                        {"0x1f", "", "31"},
                        {"0o17", "", "15"},
                        {"017", "", "15"},
                        {"0b101", "", "5"},
                        {"0x_1f", "", "31"},
                        {"2147483647", "", "2147483647"},
                        {"2147483648", "value out of range", "2147483647"},
                        {"-2147483649", "value out of range", "-2147483648"},
                        {"abc", "parse error", "0"},
                        {"", "parse error", "0"},
                        {"1_000", "", "1000"},
                        {"1__0", "parse error", "0"},
                        {"08", "parse error", "0"},
                        {"1.5", "parse error", "0"},
                    });
}

TEST(ValuesTest, Int64) {
  CheckKind<int64_t>(7, {
                            {"9223372036854775807", "", "9223372036854775807"},
                            {"-9223372036854775808", "", "-9223372036854775808"},
                            {"9223372036854775808", "value out of range", "9223372036854775807"},
                            {"-9223372036854775809", "value out of range", "-9223372036854775808"},
                            {"0x", "parse error", "0"},
                        });
}

// A minus sign is a parse error for unsigned kinds, even "-0", rather than an out-of-range value.
TEST(ValuesTest, Uint) {
  CheckKind<unsigned>(7, {
                             {"4294967295", "", "4294967295"},
                             {"0xff", "", "255"},
                             {"4294967296", "value out of range", "4294967295"},
                             {"-1", "parse error", "0"},
                             {"x", "parse error", "0"},
                         });
  CheckKind<uint64_t>(7, {
                             {"18446744073709551615", "", "18446744073709551615"},
                             {"18446744073709551616", "value out of range", "18446744073709551615"},
                             {"-0", "parse error", "0"},
                         });
}

// Printing switches to exponent form for large and small magnitudes: 1e6 prints as "1e+06" and
// 0.00001 as "1e-05", but 100000 stays plain. Overflow stores the signed infinity and reports out
// of range.
TEST(ValuesTest, Float64) {
  CheckKind<double>(7, {
                           {"1.5", "", "1.5"},
                           {"1e6", "", "1e+06"},
                           {"100000", "", "100000"},
                           {"0.00001", "", "1e-05"},
                           {"-2.5E3", "", "-2500"},
                           {"1e400", "value out of range", "+Inf"},
                           {"-1e400", "value out of range", "-Inf"},
                           {"one", "parse error", "0"},
                           {"", "parse error", "0"},
                       });
}

// Output is normalised: 90s prints as "1m30s" and 1.5h as "1h30m0s". A bare number is accepted
// only when it is 0, and "d" is not a unit. Overflow is reported as a parse error rather than a
// range error, and it leaves 0s.
TEST(ValuesTest, Duration) {
  CheckKind<std::chrono::nanoseconds>(7s, {
                                              {"1m30s", "", "1m30s"},
                                              {"90s", "", "1m30s"},
                                              {"1.5h", "", "1h30m0s"},
                                              {"100ms", "", "100ms"},
                                              {"2us", "", "2µs"},
                                              {"0", "", "0s"},
                                              {"10", "parse error", "0s"},
                                              {"1d", "parse error", "0s"},
                                              {"", "parse error", "0s"},
                                              {"9999999999h", "parse error", "0s"},
                                          });
}

TEST(ValuesTest, String) { CheckKind<std::string>("old", {{"", "", ""}, {"a b=c", "", "a b=c"}}); }

// Empty pieces are dropped and blanks inside pieces are kept. A text with no non-empty piece is
// refused, and the refusal still empties the list that held "old".
TEST(ValuesTest, StringSlice) {
  struct SliceCase {
    std::string text;
    std::string error;
    std::vector<std::string> items;
  };
  for (const SliceCase& c : std::vector<SliceCase>{
           {"a,b,c", "", {"a", "b", "c"}},
           {",a,,b,", "", {"a", "b"}},
           {" a , b", "", {" a ", " b"}},
           {"", "empty list", {}},
           {",,,", "empty list", {}},
       }) {
    SCOPED_TRACE(c.text);
    StringSlice slice({"old"});
    Status set = slice.Set(c.text);
    EXPECT_EQ(set.ok() ? "" : set.error().message(), c.error);
    EXPECT_EQ(slice.items(), c.items);
  }
  StringSlice joined({"x", "y"});
  EXPECT_EQ(joined.String(), "x,y");
  // An empty slice prints as the empty string, not a single empty item.
  EXPECT_EQ(StringSlice().String(), "");
}

// Each preset lists "key=value" entries. The split is at the first "=", so name=a=b gives name
// "a=b", and a bare key means "true". Until a preset is chosen, String is empty and Values has
// nothing.
TEST(ValuesTest, BundleSelectsPresets) {
  bundle b({{"fast", {"interval=1s", "verbose", "name=a=b"}}, {"none", {}}});
  EXPECT_EQ(b.String(), "");
  EXPECT_TRUE(b.Values().empty());
  ASSERT_TRUE(b.Set("fast").ok());
  EXPECT_EQ(b.String(), "fast");
  EXPECT_EQ(b.Values(), (std::map<std::string, std::string>{
                            {"interval", "1s"}, {"verbose", "true"}, {"name", "a=b"}}));
  // A name not in the presets is refused and leaves the earlier choice in place.
  Status refused = b.Set("slow");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "invalid bundle value slow");
  EXPECT_EQ(b.String(), "fast");
}

// Mode and Flagged rest on kinds BindVariable accepts, int64 and bool. Small rests on uint8, which
// the panic test shows is refused.
enum class Mode : int64_t { kOff = 0, kOn = 3 };
enum Small : uint8_t { kSmallA };
enum class Flagged : bool { kNo, kYes };
struct Port {
  int value;
};
struct Label {
  std::string value;
};
struct PortName {
  Port value;
};

// An enum class is set and printed as its underlying integer or bool. For the bool-based enum, "t"
// gives kYes.
TEST(ValuesTest, EnumsAndNamedTypesBindAsTheirKind) {
  Mode mode = Mode::kOn;
  auto mode_value = BindVariable(&mode, "mode");
  EXPECT_EQ(mode_value->String(), "3");
  ASSERT_TRUE(mode_value->Set("0x10").ok());
  EXPECT_EQ(static_cast<int64_t>(mode), 16);

  Flagged flagged = Flagged::kNo;
  auto flagged_value = BindVariable(&flagged, "flagged");
  EXPECT_TRUE(flagged_value->IsBoolFlag());
  ASSERT_TRUE(flagged_value->Set("t").ok());
  EXPECT_EQ(flagged, Flagged::kYes);

  Port port{6379};
  auto port_value = BindVariable(&port, "port");
  EXPECT_EQ(port_value->String(), "6379");
  // Port binds as its int field, so the int range applies and the out-of-range text leaves INT_MAX
  // in place.
  EXPECT_EQ(port_value->Set("99999999999").error().message(), "value out of range");
  EXPECT_EQ(port.value, 2147483647);

  Label label{"x"};
  ASSERT_TRUE(BindVariable(&label, "label")->Set("y").ok());
  EXPECT_EQ(label.value, "y");

  // Single-field structs unwrap through more than one level: PortName to Port to int.
  PortName nested{{1}};
  EXPECT_EQ(BindVariable(&nested, "nested")->String(), "1");
}

// Passes only when BindVariable throws Panic with this exact message. Returning normally records a
// failure.
template <class T>
void ExpectUnsupported(T* variable) {
  try {
    (void)BindVariable(variable, "odd-one");
    ADD_FAILURE() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "variable type not supported for option odd-one");
  }
}

// Types refused include float, 16-bit and char integers, an enum on uint8, a vector of strings and
// a chrono duration other than nanoseconds.
TEST(ValuesTest, UnsupportedTypesPanicWithTheOptionName) {
  float f = 0;
  int16_t narrow = 0;
  char c = 0;
  Small small = kSmallA;
  std::vector<std::string> list;
  std::chrono::seconds seconds{};
  ExpectUnsupported(&f);
  ExpectUnsupported(&narrow);
  ExpectUnsupported(&c);
  ExpectUnsupported(&small);
  ExpectUnsupported(&list);
  ExpectUnsupported(&seconds);
  // A null pointer is refused with Panic as well, here without checking the message.
  EXPECT_THROW((void)BindVariable(static_cast<int*>(nullptr), "nil"), Panic);
}

}  // namespace
}  // namespace pd::config
