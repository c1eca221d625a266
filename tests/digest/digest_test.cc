#include "digest/digest.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace pd::digest {
namespace {

// A case without text checks comments only. Limit is the scan limit applied just before that case.
struct Case {
  std::string query;
  std::string comments;                  // expected comment text
  std::optional<std::string> text = {};  // expected working text, where a decision shows in it
  int64_t limit = 65000;
};

class DigestTest : public ::testing::Test {
 protected:
  // Reset on both sides, because an ASSERT failing mid-test would otherwise leave a changed
  // setting behind.
  void SetUp() override { ResetSettings(); }
  void TearDown() override { ResetSettings(); }

  static void ResetSettings() {
    SetScanLimit(65000);
    ASSERT_TRUE(SetColumnStripRegexp("", {}).ok());
    ASSERT_TRUE(SetPreserveLiteralRegexp("").ok());
  }

  static void RunTable(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE("query: " + c.query + " limit " + std::to_string(c.limit));
      SetScanLimit(c.limit);
      // Digest writes into the buffer, so each case gets its own copy sized exactly to the query.
      std::vector<char> buf(c.query.begin(), c.query.end());
      const DigestResult got = Digest(buf, kCollectComments);
      EXPECT_EQ(got.comments, c.comments);
      if (c.text) {
        EXPECT_EQ(std::string(got.text), *c.text);
      }
    }
  }
};

TEST_F(DigestTest, BlockComments) {
  RunTable({
      {"select 1 /* a */ from t /* b */", "/*  a  b */", "select ? from t"},
      {"/* lead */ select 1", "/*  lead */", "select ?"},
      {"select /* a */1", "/*  a */", "select ?"},
      {"select 1 /*a*/ /*b*/", "/* a b */", "select ?"},
      {"select /**/ 1", "", "select ?"},
      {"select 1 /* abc", "/*  abc */", "select ?"},
      // Comments do not nest: the first "*/" ends it and the rest is text.
      {"/* a /* b */ c */", "/*  a /* b */", "c */"},
      {"/*/ x */ select", "/* / x */", "select"},
      {"", ""},
      {" \t\n ", ""},
      // Every byte up to 0x20, and 0xA0, is whitespace; a run becomes one blank.
      {std::string("select\xa0\t\0 1 /* c */\x01", 20), "/*  c */", "select ?"},
  });
}

TEST_F(DigestTest, StrayCloseAndLineComments) {
  RunTable({
      {"select a */ b", "", "select a */ b"},
      {"select 1 -- /* x */", "", "select ?"},
      {"select 1 --/* x */", "/*  x */", "select ? --"},
      {"select 1 -- c\nfrom t /* d */", "/*  d */", "select ? from t"},
      {"select 1 --\t/* x */\n/* y */", "/*  y */", "select ?"},
      {"select a--b /* c */", "/*  c */", "select a--b"},
  });
}

// Single-quoted literals hide comment markers, whether they are escaped with a backslash, doubled,
// or ended by an even run of backslashes. An unterminated literal hides everything after it. Hex
// and bit literals such as x'..' and B'..' count as literals too.
TEST_F(DigestTest, LiteralsHideComments) {
  RunTable({
      {"select '/* x */'", "", "select ?"},
      {"select 'it\\'s /* no */' /* yes */", "/*  yes */", "select ?"},
      {"select 'it''s /* no */' /* yes */", "/*  yes */", "select ?"},
      {"select 'a' '/* no */' /* yes */", "/*  yes */", "select ?"},
      {"select 'a\\\\' /* yes */", "/*  yes */", "select ?"},
      {"select 'a\\\\\\' /* no */' /* yes */", "/*  yes */", "select ?"},
      {"select 'abc /* no */", "", "select ?"},
      {"select x'0a/*' /* yes */", "/*  yes */", "select ?"},
      {"select B'01' /* yes */", "/*  yes */", "select ?"},
      // Double quotes are ordinary characters outside lists...
      {"select \"/* x */\"", "/*  x */", "select \"\""},
      {"select \"a '/* x */\" /* y */", "", "select \"a ?"},
      // ...and quote a value inside them, with the single quote as the alternative quote.
      {"select * from t where a in (\"x\" '/* no */') /* yes */", "/*  yes */",
       "select * from t where a in (?)"},
      {"insert into t values (\"a\" '/* no */', 1) /* yes */", "/*  yes */",
       "insert into t values (?)"},
  });
}

// A minus sign joins the number only after a blank with no word before it. So "a -1" keeps no "-"
// while "1 -1" does. A word that starts with a digit becomes "?", and digit runs inside names are
// replaced. "null" survives only after "is" or on its own, and operators lose the blanks around
// them.
TEST_F(DigestTest, NumbersAndWords) {
  RunTable({
      {"select -1", "", "select ?"},
      {"select a-1", "", "select a-?"},
      {"select 1 -1", "", "select ? -?"},
      {"select a - 1", "", "select a - ?"},
      {"select a -1", "", "select a ?"},
      {"select 1.5e-3, .5, 0x1F, 0b101, 5.", "", "select ?, ?, ?, ?, ?"},
      {"select t.5, t .5", "", "select t.?, t ?"},
      {"select 12abc, 1e", "", "select ?, ?"},
      {"select 0xZZ", "", "select ?xzz"},
      {"SELECT user123, abc1, x_deadbeef1, md5, x_AB1 FROM Tbl", "",
       "select user?, ?, x_?, md?, x_? from tbl"},
      {"select a.b , c . d", "", "select a.b , c.d"},
      {"select * from t where a = null and b is null and c=true and d = FALSE", "",
       "select * from t where a=? and b is null and c=? and d=?"},
      {"select null, true", "", "select null, ?"},
      {"select a != 1, b <= 2, c := 3", "", "select a!=?, b<=?, c:=?"},
  });
}

// Here the limit is 20, and the table also shows how far a comment may run past it.
TEST_F(DigestTest, ScanLimit) {
  const std::string late = "select " + std::string(23, 'a') + "/* late */";
  const std::string long_comment = "select 1, /*" + std::string(100, 'x') + " */";
  // The cut keeps whole words only, so "tablename_long", which crosses byte 20, is dropped.
  RunTable({
      {"select abc from tablename_long", "", "select abc from", 20},
      {"select abc from t where x = 1", "", "select abc from t", 20},
      {late, "", std::nullopt, 20},
      // The comment starts before the scan end and runs on to the cut at 20 + 63 bytes.
      {long_comment, "/* " + std::string(71, 'x') + " */", std::nullopt, 20},
      // "--" or "/*" cut by the scan end.
      {"select 1 --/* x */", "", std::nullopt, 11},
      {"select 1 --/* x */", "", std::nullopt, 12},
      {"select 1 --/* x */", "", std::nullopt, 13},
      {"select 1 --/* x */", "/*  x */", std::nullopt, 14},
      {"select 1 /* x */", "", "select ? /", 10},
      {"select 1 /* x */", "", "select ?", 11},
      {"select 1 /* x */", "/*  x */", "select ?", 12},
  });
}

// Zero, negative values and anything above 65000 all become 65000. Values from 1 to 65000 are kept
// as given.
TEST_F(DigestTest, ScanLimitSetting) {
  for (auto [given, want] : std::vector<std::pair<int64_t, int64_t>>{
           {-1, 65000}, {0, 65000}, {1, 1}, {100, 100}, {65000, 65000}, {70000, 65000}}) {
    SetScanLimit(given);
    EXPECT_EQ(ScanLimit(), want) << given;
  }
}

// A parenthesised select is scanned on its own and its text lowercased. The blank after "(" is
// dropped. Its comments come first, in the order met.
TEST_F(DigestTest, Subqueries) {
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "(select ";
  deep += "1 /* deep */";
  RunTable({
      {"select * from (select a from t /* in */) x /* out */", "/*  in  out */",
       "select * from (select a from t) x"},
      {"select * from ( SELECT a from t) x", "", "select * from (select a from t) x"},
      // The subquery has a scan end of its own; its text is cut to whole words.
      {"select * from (select abc /* in */ from t) /* out */", "/*  in */",
       "select * from (select abc", 25},
      {"select * from t where id in (select id from u /* sub */) and b = 1 /* after */",
       "/*  sub  after */", "select * from t where id in (select id from u) and b=?"},
      {"select * from t where id in (1, select) /* c */", "/*  c */"},
      {deep, "/*  deep */"},
  });
}

// After ";", the rest is digested as the next statement, and the texts are joined with "; ". A
// separator followed only by blanks adds no statement.
TEST_F(DigestTest, Statements) {
  RunTable({
      {"select 1; /* c */ select 2", "/*  c */", "select ?; select ?"},
      {"select 1;/* c */", "/*  c */", "select ?"},
      {"select 123; select 4567 /* c */", "/*  c */", "select ?; select ?"},
      // The next statement is the unread rest only, not the bytes freed behind it.
      {"select 123; /* abc", "/*  abc */", "select ?"},
      {"select 1; ", "", "select ?"},
      {"select 1;  ", "", "select ?"},
      {"select 1 from (select 22; select 3 /* c */) /* d */", "/*  c  d */"},
  });
}

// Identical repeated groups are cut to two copies: four "(a=?)" become two. Blanks just inside a
// group's parentheses are dropped.
TEST_F(DigestTest, GroupsRepeat) {
  RunTable({
      {"select * from t where (a=1) or (a=2) or (a=3) or (a=4)", "",
       "select * from t where (a=?) or (a=?)"},
      {"select * from t where (a=1 and (b=2)) /* c */", "/*  c */",
       "select * from t where (a=? and (b=?))"},
      {"select * from t where ( a = 1 ) or (b=2)", "", "select * from t where (a=?) or (b=?)"},
  });
}

// An IN list of literals collapses to "(?)". A comment inside a list leaves "( )". Names in a list
// keep only their stable part, and NULL vanishes.
TEST_F(DigestTest, InLists) {
  RunTable({
      {"select * from t where id in (1, /* c */ 2)", "/*  c */", "select * from t where id in ( )"},
      {"select * from t where id in (1,2,3)", "", "select * from t where id in (?)"},
      {"select * from t where id IN(1, -2, 3.5)", "", "select * from t where id in(?)"},
      {"select * from t where name in (user1234, abc, NULL)", "",
       "select * from t where name in (user?,abc,)"},
      {"select * from t where a in ('x', 'y') /* c */", "/*  c */",
       "select * from t where a in (?)"},
      {"select * from t where a in ('/* no */', /* yes */ 'b')", "/*  yes */"},
      {"select * from t where x in (a.b, 2)", "", "select * from t where x in (a.b, ?)"},
      // Names keep their stable part only.
      {"select * from t where k in (x_1, ab, abc1, deadbeef, name_ff00, status, user_abcdef)", "",
       "select * from t where k in (x?,ab,,,nam?,status,user?)"},
      {"select * from t where x in (1 + 2)", "", "select * from t where x in (+)"},
      // Not an IN list: "in" must follow a non-word character.
      {"select * from t where xin (1,2)", "", "select * from t where xin (?,?)"},
  });
}

// A VALUES list collapses to one "(?)" however many rows it has, but an empty "()" is kept. A call
// ending in "field(" collapses its arguments the same way, and a trailing lone "/" is dropped.
TEST_F(DigestTest, ValuesAndFieldLists) {
  RunTable({
      {"insert into t values ('/* no */', /* yes */ 1)", "/*  yes */", "insert into t values ( ?)"},
      {"insert into t values (1,2),(3,4) on duplicate key update a=1", "",
       "insert into t values (?) on duplicate key update a=?"},
      {"insert into t values (1), (2) /* c */", "/*  c */", "insert into t values (?)"},
      {"insert into t VALUES(1, 'a/*b', \"c*/\") /* d */", "/*  d */", "insert into t values(?)"},
      {"insert into t values () /* c */", "/*  c */", "insert into t values ()"},
      {"select * from t order by field(id, 3, 1) /* c */", "/*  c */",
       "select * from t order by field(?)"},
      {"select * from t order by myfield(id, 3)", "", "select * from t order by myfield(?)"},
      {"insert into t values (1) /", "", "insert into t values (?)"},
  });
}

// Under the insert verb, a match of the working text turns the column list into "(...)", or a SET
// into "set <columns>". It also stops collecting comments after the match. The check also applies
// to REPLACE statements, as the "^replace into t" case below shows.
TEST_F(DigestTest, InsertStopRule) {
  ASSERT_TRUE(SetColumnStripRegexp("^insert into t", {"insert"}).ok());
  RunTable({
      {"insert into t (a) values (1) /* c */", "", "insert into t (...)"},
      {"replace into t (a) values (1) /* c */", "/*  c */"},
      {"/* lead */ insert into t (a) values (1) /* c */", "/*  lead */", "insert into t (...)"},
      {"insert into t set a = 1 /* c */", "", "insert into t set <columns>"},
      {"insert into t set a=1; /* c */", "", "insert into t set <columns>"},
      {"select 1 /* c */", "/*  c */"},
      // A stop inside a subquery ends every scan; the end of an INSERT ... SET ends only its own.
      {"select * from (select 1; insert into t (a) values (1)) /* c */", ""},
      {"select * from (select 1; insert into t set a=1) /* c */", "/*  c */"},
  });
  // With "^replace into t" under the insert verb, the REPLACE statement is stopped. The INSERT no
  // longer matches and keeps its normal text.
  ASSERT_TRUE(SetColumnStripRegexp("^replace into t", {"insert"}).ok());
  RunTable({
      {"replace into t (a) values (1) /* c */", ""},
      {"insert into t (a) values (1) /* c */", "/*  c */", "insert into t (a) values (?)"},
  });
  // Without a match at "set" the rule is off for the rest of the statement, even where the
  // working text would match later.
  ASSERT_TRUE(SetColumnStripRegexp("a=\\(", {"insert"}).ok());
  RunTable({
      {"insert into x set a = (1) /* c */", "/*  c */"},
      {"insert into x (a = (1) /* c */", ""},
  });
  // An empty regexp turns the rule off for the verb.
  ASSERT_TRUE(SetColumnStripRegexp("", {"insert"}).ok());
  RunTable({{"insert into t (a) values (1) /* c */", "/*  c */"}});
}

// "*" preserves every word from "?" replacement, but words are still lowercased. A pattern
// preserves only the words it matches, so "xuser1" still becomes "xuser?". A pattern that fails to
// compile leaves no preservation in force, not even the previous pattern.
TEST_F(DigestTest, ProtectedWords) {
  ASSERT_TRUE(SetPreserveLiteralRegexp("*").ok());
  RunTable({{"select User123 from t1$x", "", "select user123 from t1$x"}});
  ASSERT_TRUE(SetPreserveLiteralRegexp("(?i)user[0-9]+").ok());
  RunTable({{"select User123, abc1, xuser1", "", "select user123, ?, xuser?"}});
  ASSERT_FALSE(SetPreserveLiteralRegexp("(").ok());
  RunTable({{"select User123", "", "select user?"}});
}

// With flags 0, comments are skipped but the text is rewritten all the same. A flag bit Digest
// does not know makes it throw Panic.
TEST_F(DigestTest, CommentsOnlyWhenAsked) {
  std::string query = "select 1 /* c */";
  const DigestResult got = Digest(std::span<char>(query.data(), query.size()), 0);
  EXPECT_EQ(got.comments, "");
  EXPECT_EQ(got.text, "select ?");
  EXPECT_THROW((void)Digest(std::span<char>(query.data(), query.size()), kCollectComments | 1),
               Panic);
}

// Verbs are handled in order until the first bad one, and names are case-sensitive. So "a+" is
// stored for insert before "Select" is refused. An empty verb list means insert, select and
// update.
TEST_F(DigestTest, ColumnStripRegexpSetter) {
  Status st = SetColumnStripRegexp("x", {"delete"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "unsupported verb: delete");

  st = SetColumnStripRegexp("a+", {"insert", "Select"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "unsupported verb: Select");
  EXPECT_EQ(ColumnStripRegexp("insert"), "a+");
  EXPECT_EQ(ColumnStripRegexp("select"), "");

  ASSERT_TRUE(SetColumnStripRegexp("b", {}).ok());
  for (const char* verb : {"insert", "select", "update"}) EXPECT_EQ(ColumnStripRegexp(verb), "b");

  // A compile error clears the verb it was meant for and stops there.
  st = SetColumnStripRegexp("(", {});
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("missing )"), std::string::npos) << st.error().message();
  EXPECT_EQ(ColumnStripRegexp("insert"), "");
  EXPECT_EQ(ColumnStripRegexp("select"), "b");

  // Setting an empty regexp clears each listed verb's entry.
  ASSERT_TRUE(SetColumnStripRegexp("", {"select", "update"}).ok());
  EXPECT_EQ(ColumnStripRegexp("select"), "");
  EXPECT_EQ(ColumnStripRegexp("update"), "");
}

// Stopwords are stored as given. For the tag lists, empty names are dropped and duplicates merged,
// and a list left empty reads back as nullopt rather than an empty set.
TEST_F(DigestTest, StoredSettings) {
  SetStopwords({"limit", "order"});
  EXPECT_EQ(Stopwords(), (std::vector<std::string>{"limit", "order"}));
  SetStopwords({});
  EXPECT_TRUE(Stopwords().empty());

  SetAllowlistedTags({"", "db", "user", "db"});
  EXPECT_EQ(AllowlistedTags(), (std::set<std::string>{"db", "user"}));
  SetAllowlistedTags({""});
  EXPECT_EQ(AllowlistedTags(), std::nullopt);
  SetDenylistedTags({"origin"});
  EXPECT_EQ(DenylistedTags(), (std::set<std::string>{"origin"}));
  SetDenylistedTags({});
  EXPECT_EQ(DenylistedTags(), std::nullopt);
}

// The flag holds two characters, defaulting to "= ". One character is padded with a blank, an
// empty text gives two blanks, and more than two are refused, leaving the old value in place.
TEST(DelimitersFlagTest, SetAndString) {
  delimitersFlag flag;
  EXPECT_EQ(flag.String(), "= ");
  const Status refused = flag.Set("abc");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "too many delimiters provided");
  EXPECT_EQ(flag.String(), "= ");
  for (auto [given, want] : std::vector<std::pair<std::string, std::string>>{
           {"=", "= "}, {":", ": "}, {"", "  "}, {":;", ":;"}}) {
    ASSERT_TRUE(flag.Set(given).ok());
    EXPECT_EQ(flag.String(), want);
  }
}

// Scans share only the settings, which they read: several threads scanning their own buffers
// get what one thread gets.
TEST_F(DigestTest, ConcurrentScansAgree) {
  const std::vector<std::string> queries = {
      "select 1 /* a */ from t /* b */",
      "select * from (select a from t /* in */) x where id in (1, /* c */ 2)",
      "insert into t values ('/* no */', /* yes */ 1), (2, 3)",
      "select 1; /* next */ select 'x' -- /* no */"};
  std::vector<std::string> want;
  // The expected comments come from one thread first. Each call gets a copy of the query because
  // Digest rewrites its buffer.
  for (std::string q : queries) want.push_back(Digest(q, kCollectComments).comments);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        for (size_t i = 0; i < queries.size(); ++i) {
          std::string q = queries[i];
          EXPECT_EQ(Digest(q, kCollectComments).comments, want[i]);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
}

// Whatever the bytes, the scan stays inside the buffer (the buffer is exactly the input, so the
// sanitizer build catches any stray access), writes a text no longer than the input and collects
// no more comment text than the input holds.
TEST_F(DigestTest, BadInputStaysBounded) {
  static const char* const kPieces[] = {
      "/*",   "*/", "--",     " ",      "\n",     "'",   "\"", "\\",   "(",        ")",
      ";",    ",",  "select", "SELECT", "insert", "set", "in", "in (", "values (", "field(",
      "null", "=",  "!=",     "1",      "-",      "+",   ".",  "0x",   "x'",       "b'",
      "abc1", "_",  "$",      "\xa0",   "\xff",   "?",   "`",  "<",    ">"};
  // A fixed seed makes every round repeat the same inputs, so a failure can be replayed from its
  // traced query.
  std::mt19937 rng(20240601);
  const char* const kRegexps[] = {"", "insert", "^insert into t", "."};
  for (int round = 0; round < 4000; ++round) {
    std::string query;
    // Up to 59 pieces, each either a raw random byte (one time in four) or a fragment chosen to
    // hit comment, literal, list and statement handling.
    const int pieces = static_cast<int>(rng() % 60);
    for (int i = 0; i < pieces; ++i) {
      if (rng() % 4 == 0) {
        query.push_back(static_cast<char>(rng() % 256));
      } else {
        query += kPieces[rng() % std::size(kPieces)];
      }
    }
    // Each round draws new settings, mostly tiny limits from 1 to 40, so cuts fall inside markers
    // and literals.
    SetScanLimit(rng() % 3 == 0 ? 65000 : static_cast<int64_t>(1 + rng() % 40));
    ASSERT_TRUE(SetColumnStripRegexp(kRegexps[rng() % std::size(kRegexps)], {"insert"}).ok());
    ASSERT_TRUE(SetPreserveLiteralRegexp(rng() % 5 == 0 ? "*" : "").ok());
    SCOPED_TRACE(query);
    std::vector<char> buf(query.begin(), query.end());
    const DigestResult got = Digest(buf, kCollectComments);
    EXPECT_LE(got.text.size(), buf.size());
    EXPECT_LE(got.comments.size(), query.size() + 5);
    if (!got.comments.empty()) {
      EXPECT_EQ(got.comments.substr(0, 3), "/* ");
      EXPECT_EQ(got.comments.substr(got.comments.size() - 2), "*/");
    }
  }
}

}  // namespace
}  // namespace pd::digest
