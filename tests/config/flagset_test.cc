/*
 * Tests FlagSet, the command-line parser underneath the registry. Options bind variables through
 * BindVariable or a custom Value, and Parse applies arguments until the first non-option, which it
 * leaves in Args(). Visit walks only the options marked set, VisitAll walks every option, both in
 * byte order of names. The cases fix the accepted syntax, each error text, which options count as
 * set, and how SaveBookkeeping and RestoreBookkeeping roll back set marks and leftover arguments
 * without touching variables.
 */
#include "config/flagset.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace pd::config {
namespace {

// A bool-like value that refuses everything, to reach the "-name alone" refusal.
class Stubborn final : public Value {
 public:
  // Refuses every value, so both the bare "-stubborn" path and the "=value" path report an error.
  Status Set(std::string_view) override { return Error("not today"); }
  std::string String() const override { return "false"; }
  // Being bool-like lets "-stubborn" appear without a value, which triggers the bare-flag refusal.
  bool IsBoolFlag() const override { return true; }
};

struct Options {
  bool b = false;
  int n = 0;
  std::string s = "def";
  Stubborn stubborn;
  // Declared after the variables, so they exist when the constructor binds them.
  FlagSet set{"prog"};
  Options() {
    set.Var(BindVariable(&b, "b"), "b", "a bool");
    set.Var(BindVariable(&n, "n"), "n", "an int");
    set.Var(BindVariable(&s, "s"), "s", "a string");
    set.Var(&stubborn, "stubborn", "refuses");
  }
  // Names of the options marked set, collected through Visit.
  std::vector<std::string> Set() const {
    std::vector<std::string> names;
    set.Visit([&](const Flag& f) { names.push_back(f.Name); });
    return names;
  }
};

TEST(FlagSetTest, CommandLineSyntax) {
  struct Case {
    std::vector<std::string> args;
    bool b;
    int n;
    std::string s;
    std::vector<std::string> rest;
  };
  // "-b false" leaves "false" as an argument, since a bool only takes a value after '='. A
  // non-bool takes the next argument even if it starts with '-'. The first non-option, a lone "-",
  // or "--" ends parsing; only the first "--" is dropped.
  for (const Case& c : std::vector<Case>{
           {{"-b"}, true, 0, "def", {}},
           {{"--b"}, true, 0, "def", {}},
           {{"-b=false"}, false, 0, "def", {}},
           {{"-b", "false"}, true, 0, "def", {"false"}},
           {{"-n", "5"}, false, 5, "def", {}},
           {{"--n=0x10"}, false, 16, "def", {}},
           {{"-n", "-5"}, false, -5, "def", {}},
           {{"-n=1", "-n=2"}, false, 2, "def", {}},
           {{"-s", "-b"}, false, 0, "-b", {}},
           {{"-s="}, false, 0, "", {}},
           {{"-s=a=b"}, false, 0, "a=b", {}},
           {{"arg", "-b"}, false, 0, "def", {"arg", "-b"}},
           {{"-b", "-", "-n=1"}, true, 0, "def", {"-", "-n=1"}},
           {{"--", "-b"}, false, 0, "def", {"-b"}},
           {{"-n=3", "--", "--", "x"}, false, 3, "def", {"--", "x"}},
           {{}, false, 0, "def", {}},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Options o;
    Status parsed = o.set.Parse(c.args);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(o.b, c.b);
    EXPECT_EQ(o.n, c.n);
    EXPECT_EQ(o.s, c.s);
    EXPECT_EQ(o.set.Args(), c.rest);
    EXPECT_TRUE(o.set.Parsed());
  }
}

TEST(FlagSetTest, CommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // This set has no built-in help, so -help is unknown. The newline is quoted in escaped form.
  for (const Case& c : std::vector<Case>{
           {{"---b"}, "bad flag syntax: ---b"},
           {{"-=x"}, "bad flag syntax: -=x"},
           {{"--=x"}, "bad flag syntax: --=x"},
           {{"-x"}, "flag provided but not defined: -x"},
           {{"--x=1"}, "flag provided but not defined: -x"},
           {{"-b", "-help"}, "flag provided but not defined: -help"},
           {{"-n"}, "flag needs an argument: -n"},
           {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
           {{"-n=99999999999"}, "invalid value \"99999999999\" for flag -n: value out of range"},
           {{"-b=maybe"}, "invalid boolean value \"maybe\" for -b: parse error"},
           {{"-b=\n"}, "invalid boolean value \"\\n\" for -b: parse error"},
           {{"-stubborn"}, "invalid boolean flag stubborn: not today"},
           {{"-stubborn=1"}, "invalid boolean value \"1\" for -stubborn: not today"},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Options o;
    Status parsed = o.set.Parse(c.args);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message(), c.error);
  }
}

TEST(FlagSetTest, RefusedCommandLineValuesKeepTheirKind) {
  Options o;
  Status parsed = o.set.Parse({"-n=99999999999"});
  ASSERT_FALSE(parsed.ok());
  // The error keeps its kind, and n is left at 2147483647 even though the parse failed and n is
  // not marked set.
  EXPECT_TRUE(parsed.error().Is(ErrorKind::kRange));
  EXPECT_EQ(o.n, 2147483647);
  EXPECT_TRUE(o.Set().empty());
}

TEST(FlagSetTest, OnlyParsedOptionsCountAsSet) {
  Options o;
  // Parsing stops at "rest", so -n=1 is never applied.
  ASSERT_TRUE(o.set.Parse({"-s", "x", "-b", "rest", "-n=1"}).ok());
  EXPECT_EQ(o.Set(), (std::vector<std::string>{"b", "s"}));
  EXPECT_EQ(o.n, 0);
}

TEST(FlagSetTest, SetByNameHasThreeOutcomes) {
  Options o;
  // Set by name has three outcomes: unknown name, refused value, or stored value.
  Status unknown = o.set.Set("nope", "1");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "no such flag -nope");

  Status refused = o.set.Set("n", "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "parse error");
  // A refused value does not mark the option as set.
  EXPECT_FALSE(o.set.IsSet("n"));

  ASSERT_TRUE(o.set.Set("n", "7").ok());
  EXPECT_TRUE(o.set.IsSet("n"));
  EXPECT_EQ(o.n, 7);
}

TEST(FlagSetTest, VisitsInByteOrderOfNames) {
  bool x = false;
  FlagSet set("order");
  for (const char* name : {"b", "B", "a-b", "a", "_", "ab"}) {
    set.Var(BindVariable(&x, name), name, "");
  }
  std::vector<std::string> all;
  set.VisitAll([&](const Flag& f) { all.push_back(f.Name); });
  // 'B' and '_' sort before lowercase letters, and "a-b" sorts before "ab" because '-' is below
  // 'b'.
  EXPECT_EQ(all, (std::vector<std::string>{"B", "_", "a", "a-b", "ab", "b"}));
  ASSERT_TRUE(set.Parse({"-b", "-a", "-B"}).ok());
  std::vector<std::string> visited;
  set.Visit([&](const Flag& f) { visited.push_back(f.Name); });
  EXPECT_EQ(visited, (std::vector<std::string>{"B", "a", "b"}));
}

TEST(FlagSetTest, DefaultIsThePrintedValueAtDeclaration) {
  std::chrono::nanoseconds d = std::chrono::seconds(90);
  FlagSet set("defaults");
  set.Var(BindVariable(&d, "d"), "d", "a duration");
  d = std::chrono::seconds(1);
  // DefValue is the print at declaration, so 90s gives "1m30s" while the variable now prints "1s".
  EXPECT_EQ(set.Lookup("d")->DefValue, "1m30s");
  EXPECT_EQ(set.Lookup("d")->value->String(), "1s");
  EXPECT_EQ(set.Lookup("d")->Usage, "a duration");
  EXPECT_EQ(set.Lookup("e"), nullptr);
}

TEST(FlagSetTest, BadDeclarationsPanic) {
  Options o;
  int other = 0;
  try {
    o.set.Var(BindVariable(&other, "n"), "n", "again");
    ADD_FAILURE() << "no panic";
  } catch (const Panic& p) {
    // The message includes the set's name, "prog".
    EXPECT_STREQ(p.what(), "prog flag redefined: n");
  }
  // A name starting with '-' or containing '=' is refused, since the parser could not reach it.
  EXPECT_THROW(o.set.Var(BindVariable(&other, "-x"), "-x", ""), Panic);
  EXPECT_THROW(o.set.Var(BindVariable(&other, "x=y"), "x=y", ""), Panic);
  // The failed redeclaration leaves the first option's usage in place.
  EXPECT_EQ(o.set.Lookup("n")->Usage, "an int");
}

TEST(FlagSetTest, BookkeepingRestores) {
  Options o;
  ASSERT_TRUE(o.set.Parse({"-b", "rest"}).ok());
  // The snapshot holds "b" as set and "rest" as the leftover arguments.
  FlagSet::Bookkeeping saved = o.set.SaveBookkeeping();
  ASSERT_TRUE(o.set.Parse({"-n=4"}).ok());
  ASSERT_TRUE(o.set.Set("s", "x").ok());
  EXPECT_EQ(o.Set(), (std::vector<std::string>{"b", "n", "s"}));
  o.set.RestoreBookkeeping(saved);
  // Restoring drops the later marks for n and s and brings back the leftover arguments from the
  // first parse.
  EXPECT_EQ(o.Set(), (std::vector<std::string>{"b"}));
  EXPECT_EQ(o.set.Args(), (std::vector<std::string>{"rest"}));
  EXPECT_EQ(o.n, 4);  // the variables keep what was stored
}

}  // namespace
}  // namespace pd::config
