/*
 * Checks the helpers that turn a Response, a reply plus an optional transport error, into text:
 * String for one value and Strings for an array. A transport error outranks the reply, a server
 * error reply becomes an error of kind kServerReply, and the form that takes the response by value
 * must give the same outcome as the copying one.
 */
#include "resp/reply.h"

#include <gtest/gtest.h>

namespace pd::redis {
namespace {

using R = Reply;

TEST(ReplyTest, StringConvertsTextRepliesAndNamesEverythingElse) {
  struct Case {
    Response in;
    std::string want;  // the text, or the error's text
    bool ok;
  } cases[] = {
      {{R::Bulk("a\r\nb"), std::nullopt}, "a\r\nb", true},
      {{R::Status("OK"), std::nullopt}, "OK", true},
      {{R::Nil(), std::nullopt}, "kvwire: nil returned", false},
      {{R::ErrorReply("ERR wrong"), std::nullopt}, "ERR wrong", false},
      {{R::Integer(3), std::nullopt}, "kvwire: unexpected type for String, got type int64", false},
      {{R::Array({}), std::nullopt},
       "kvwire: unexpected type for String, got type []interface {}",
       false},
      {{R::Bulk("x"), Error("dial tcp 127.0.0.1:1: connect: connection refused")},
       "dial tcp 127.0.0.1:1: connect: connection refused",
       false},
  };
  // The Bulk x case with a transport error shows that the error wins even when the reply holds
  // text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Result<std::string> got = String(c.in);
    ASSERT_EQ(got.ok(), c.ok);
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.want);
  }
  // A server error reply is set apart from transport errors by its kind.
  EXPECT_EQ(String({R::ErrorReply("ERR x"), std::nullopt}).error().kind(), ErrorKind::kServerReply);
}

// Taking the text out of a response must not take it where the response is an error.
TEST(ReplyTest, StringOfAResponseDoneWithAgreesWithTheCopyingForm) {
  const Response cases[] = {
      {R::Bulk(std::string(4096, 'i')), std::nullopt},
      {R::Status("OK"), std::nullopt},
      {R::Bulk("partial"), Error("read tcp: i/o timeout", ErrorKind::kTimeout)},
      {R::ErrorReply("ERR x"), std::nullopt},
      {R::Nil(), std::nullopt},
  };
  for (const Response& c : cases) {
    Result<std::string> copied = String(c);
    // Response(c) is a temporary, so this calls the by-value form; its outcome, error kind
    // included, must match the copy's.
    Result<std::string> moved = String(Response(c));
    ASSERT_EQ(moved.ok(), copied.ok());
    if (copied.ok()) {
      EXPECT_EQ(*moved, *copied);
    } else {
      EXPECT_EQ(moved.error().message(), copied.error().message());
      EXPECT_EQ(moved.error().kind(), copied.error().kind());
    }
  }
}

TEST(ReplyTest, StringsConvertsArraysAndStopsAtAForeignElement) {
  // A nil element becomes an empty string, and a status counts as text.
  StringsResult ok = Strings({R::Array({R::Bulk("maxmemory"), R::Nil(), R::Status("s")}), {}});
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.values, (std::vector<std::string>{"maxmemory", "", "s"}));

  StringsResult bad = Strings({R::Array({R::Bulk("a"), R::Integer(1), R::Bulk("b")}), {}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err->message(), "kvwire: unexpected element type for Strings, got type int64");
  // Conversion stops at the integer: values keeps what was converted before it and drops the b
  // after it.
  EXPECT_EQ(bad.values, std::vector<std::string>{"a"});

  struct Case {
    Response in;
    std::string want;
  } cases[] = {
      {{R::Nil(), {}}, "kvwire: nil returned"},
      {{R::ErrorReply("NOAUTH Authentication required."), {}}, "NOAUTH Authentication required."},
      {{R::Bulk("x"), {}}, "kvwire: unexpected type for Strings, got type []uint8"},
      {{R::Status("x"), {}}, "kvwire: unexpected type for Strings, got type string"},
      {{R::Array({}), Error("EOF", ErrorKind::kEOF)}, "EOF"},
  };
  // As with String, the transport error in the last case is returned even though the array is
  // valid.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    StringsResult got = Strings(c.in);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.err->message(), c.want);
  }
}

}  // namespace
}  // namespace pd::redis
