/*
 * Checks the binding text parser and the comparisons built on it. ParseBindings turns text into an
 * optional bindings value, String renders it back, and Contains and Equal compare two optional
 * values. Every case goes through ParseBindings first, so a failed parse reaches the other
 * functions as std::nullopt.
 */
#include "host/bindings.h"

#include <gtest/gtest.h>

#include <string>

namespace pd::ps {
namespace {

TEST(ParseBindingsTest, TextFormsRoundTrip) {
  struct Case {
    std::string in;
    std::string want;  // String() of the result; empty: none
    size_t addresses;
  };
  // The wanted text is the rendered form, not the input. "0" comes back as "[::]" and a bare "::1"
  // host gets brackets. A malformed item, an unbalanced parenthesis, an empty list or a trailing
  // comma gives no result at all.
  const Case cases[] = {
      {"127.0.0.1:6379", "127.0.0.1:6379", 1},
      {"HN=0123456789ab@(127.0.0.1:6379,[::1]:6379)", "HN=0123456789ab@(127.0.0.1:6379,[::1]:6379)",
       2},
      {"LX=web01@(0:6379)", "LX=web01@([::]:6379)", 1},
      {"0.0.0.0:6379,::1:6380", "0.0.0.0:6379,[::1]:6380", 2},
      {"127.0.0.1:6379,localhost:6379", "", 0},  // one unparsable item spoils all
      {"HN=0123456789ab@127.0.0.1:6379", "", 0},
      {"HN=0123456789ab@(127.0.0.1:6379", "", 0},
      {"@(127.0.0.1:6379)", "", 0},
      {"a@(b@(127.0.0.1:6379))", "", 0},
      {"HN=x@()", "", 0},
      {"HN=x@(,)", "", 0},
      {"127.0.0.1:6379,", "", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto b = ParseBindings(c.in);
    EXPECT_EQ(String(b), c.want);
    // A result exists exactly when the case expects text, so an empty `want` stands for a failed
    // parse.
    EXPECT_EQ(b.has_value(), !c.want.empty());
    if (b) {
      EXPECT_EQ(b->bind().size(), c.addresses);
    }
  }
  // The namespace is the text before "@", and it is empty when the input has no "@(...)" group.
  auto ns = ParseBindings("HN=0123456789ab@(127.0.0.1:6379)");
  ASSERT_TRUE(ns.has_value());
  EXPECT_EQ(ns->ns(), "HN=0123456789ab");
  EXPECT_EQ(ParseBindings("127.0.0.1:6379")->ns(), "");
}

TEST(BindingsTest, ContainsAndEqual) {
  auto process = ParseBindings("HN=0123456789ab@(0.0.0.0:6379,127.0.0.1:6380)");
  struct Case {
    std::string configured;
    bool want;
  };
  // Shorter configured lists pass when each address is one of the process's. A longer list, a
  // different namespace or no namespace never passes.
  const Case cases[] = {
      {"HN=0123456789ab@(127.0.0.1:6380)", true},
      {"HN=0123456789ab@(127.0.0.1:6379)", false},
      {"HN=0123456789ab@(0.0.0.0:6379)", true},
      {"HN=0123456789ab@(0.0.0.0:63)", false},                   // whole addresses, not prefixes
      {"HN=0123456789ab@(127.0.0.1:6380,0.0.0.0:6379)", false},  // same size: exact text
      {"HN=0123456789ab@(0.0.0.0:6379,127.0.0.1:6380)", true},
      {"HN=0123456789ab@(0.0.0.0:6379,127.0.0.1:6380,[::1]:1)", false},
      {"HN=ffffffffffff@(127.0.0.1:6380)", false},
      {"127.0.0.1:6380", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    EXPECT_EQ(Contains(process, ParseBindings(c.configured)), c.want);
  }
  // Two absent values count as contained, but an absent value on only one side never does.
  EXPECT_TRUE(Contains(std::nullopt, std::nullopt));
  EXPECT_FALSE(Contains(process, std::nullopt));
  EXPECT_FALSE(Contains(std::nullopt, process));
  EXPECT_EQ(String(std::nullopt), "");

  // Spellings that String renders alike compare equal, while an added namespace makes two values
  // differ.
  EXPECT_TRUE(Equal(ParseBindings("0:1"), ParseBindings("[::]:1")));
  EXPECT_FALSE(Equal(ParseBindings("0:1"), ParseBindings("HN=a@(0:1)")));
  EXPECT_TRUE(Equal(std::nullopt, std::nullopt));
}

}  // namespace
}  // namespace pd::ps
