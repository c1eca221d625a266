/*
 * Checks the incremental RESP reader by feeding input in pieces and draining replies after each
 * one. ReadAll is the harness every table test goes through: feed a piece, call Read until the
 * input runs out or fails, and at the end ask MidReply whether a reply was left half read. The
 * tests cover every reply kind, the exact protocol error for each malformation, the line and
 * nesting limits, per-reply byte and element caps, a failure that sticks, and memory that grows
 * with the bytes that arrive rather than with the lengths they declare.
 */
#include "resp/reader.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <string>
#include <vector>

namespace pd::redis {
namespace {

using R = Reply;

// Feeds `input` in pieces of `step` bytes and collects every reply; stops at the first failure.
struct Outcome {
  std::vector<Reply> replies;
  std::string error;  // empty when the input parsed
  // Set from MidReply once all input is fed: true when a reply was started but not finished.
  bool incomplete = false;
};

Outcome ReadAll(std::string_view input, std::size_t step, ReplyLimits limits = {}) {
  Reader reader(limits);
  Outcome out;
  // With step 3, +OK CR LF arrives as +OK and then CR LF; substr clips the last piece at the end
  // of the input.
  for (std::size_t i = 0; i < input.size(); i += step) {
    reader.Feed(input.substr(i, step));
    // Drains every complete reply fed so far before feeding more; kIncomplete ends the inner loop.
    for (;;) {
      Reply r;
      const Reader::State s = reader.Read(r);
      if (s == Reader::State::kReply) {
        out.replies.push_back(std::move(r));
        continue;
      }
      if (s == Reader::State::kFailed) {
        out.error = reader.error()->message();
        return out;
      }
      break;
    }
  }
  out.incomplete = reader.MidReply();
  return out;
}

// Protocol errors carry this prefix and suffix around their text, so the tables give only the
// middle.
std::string Frame(std::string_view what) {
  return "kvwire: " + std::string(what) +
         " (possible server error or unsupported concurrent read by application)";
}

// `depth` arrays of one element, each holding the next.
std::string Nested(std::size_t depth) {
  std::string s;
  // Nested(2) is *1 CR LF *1 CR LF: two open arrays still waiting for one innermost value.
  for (std::size_t i = 0; i < depth; ++i) s += "*1\r\n";
  return s;
}

TEST(ReaderTest, ParsesEveryReplyKindWholeAndByteByByte) {
  const std::string long_bulk(10000, 'x');
  struct Case {
    std::string input;
    Reply want;
  } cases[] = {
      {"+OK\r\n", R::Status("OK")},
      {"+PONG\r\n", R::Status("PONG")},
      {"+\r\n", R::Status("")},
      {"+hello world\r\n", R::Status("hello world")},
      {"-ERR unknown command 'FOO'\r\n", R::ErrorReply("ERR unknown command 'FOO'")},
      {":0\r\n", R::Integer(0)},
      {":-42\r\n", R::Integer(-42)},
      {":9223372036854775807\r\n", R::Integer(INT64_MAX)},
      {":-9223372036854775808\r\n", R::Integer(INT64_MIN)},
      {"$0\r\n\r\n", R::Bulk("")},
      {"$-1\r\n", R::Nil()},
      {"$4\r\na\r\nb\r\n", R::Bulk("a\r\nb")},
      {"$10000\r\n" + long_bulk + "\r\n", R::Bulk(long_bulk)},
      {"*0\r\n", R::Array({})},
      {"*-1\r\n", R::Nil()},
      {"*3\r\n$3\r\nfoo\r\n$-1\r\n:7\r\n", R::Array({R::Bulk("foo"), R::Nil(), R::Integer(7)})},
      {"*2\r\n*1\r\n+a\r\n*2\r\n-E x\r\n*0\r\n",
       R::Array({R::Array({R::Status("a")}), R::Array({R::ErrorReply("E x"), R::Array({})})})},
  };
  for (const Case& c : cases) {
    // Whole, byte by byte and in 3-byte pieces, so splits fall inside headers, inside CR LF and
    // inside bulk payloads.
    for (std::size_t step : {c.input.size(), std::size_t{1}, std::size_t{3}}) {
      SCOPED_TRACE(testing::Message() << c.input.substr(0, 40) << " step " << step);
      Outcome out = ReadAll(c.input, step);
      EXPECT_EQ(out.error, "");
      ASSERT_EQ(out.replies.size(), 1u);
      // The $4 case shows a bulk payload is taken by its length, so a CR LF inside it is data.
      EXPECT_EQ(out.replies[0], c.want);
      EXPECT_FALSE(out.incomplete);
    }
  }
}

TEST(ReaderTest, MalformedInputGivesItsProtocolError) {
  struct Case {
    std::string input;
    std::string what;
  } cases[] = {
      {std::string(4094, 'a') + "\r\n", "long response line"},  // 4096 bytes with CR LF
      {"+" + std::string(5000, 'a'), "long response line"},     // no LF at all
      {"$3\r\nfoo" + std::string(4095, 'z'), "long response line"},
      {"+OK\n", "bad response line terminator"},
      {"\n", "bad response line terminator"},
      {"\r\n", "short response line"},
      {"$3\r\nfoobar\r\n", "bad bulk string format"},
      {"$3\r\nfoo\n", "bad response line terminator"},
      {"?what\r\n", "unexpected response line"},
      {"$\r\n", "malformed length"},
      {"*\r\n", "malformed length"},
      {"$-2\r\n", "illegal bytes in length"},
      {"*1x\r\n", "illegal bytes in length"},
      {"$536870913\r\n", "malformed length"},  // beyond the 512 MiB bulk limit
      {"*99999999999999999999999\r\n", "malformed length"},
      {":\r\n", "malformed integer"},
      {":-\r\n", "malformed integer"},
      {":12a\r\n", "illegal bytes in length"},
      {":9223372036854775808\r\n", "malformed integer"},
      {":-9223372036854775809\r\n", "malformed integer"},
      {Nested(Reader::kMaxDepth + 1) + ":1\r\n", "nesting too deep"},
  };
  for (const Case& c : cases) {
    // The same error whole and byte by byte, with no reply coming out before it.
    for (std::size_t step : {c.input.size(), std::size_t{1}}) {
      SCOPED_TRACE(testing::Message() << c.input.substr(0, 40) << " step " << step);
      Outcome out = ReadAll(c.input, step);
      EXPECT_TRUE(out.replies.empty());
      EXPECT_EQ(out.error, Frame(c.what));
    }
  }
}

TEST(ReaderTest, LinesUpToTheLimitAndNestingUpToTheCapAreAccepted) {
  // Together with the 4096-byte case above, this puts the line limit between 4095 bytes accepted
  // and 4096 refused.
  const std::string text(4092, 'a');  // "+" text CR LF is 4095 bytes
  Outcome line = ReadAll("+" + text + "\r\n", 1);
  ASSERT_EQ(line.replies.size(), 1u);
  EXPECT_EQ(line.replies[0], R::Status(text));

  // kMaxDepth nested arrays are read; one more fails with nesting too deep.
  Outcome deep = ReadAll(Nested(Reader::kMaxDepth) + ":1\r\n", 1);
  EXPECT_EQ(deep.error, "");
  ASSERT_EQ(deep.replies.size(), 1u);
}

TEST(ReaderTest, PipelinedRepliesComeOutInOrderAndAPartialOneWaits) {
  // Pieces of 5 bytes: +OK CR LF, then :1 CR LF $, then 3 CR LF ab; the bulk still lacks one byte
  // and its CR LF, so it stays pending.
  Outcome out = ReadAll("+OK\r\n:1\r\n$3\r\nab", 5);
  ASSERT_EQ(out.replies.size(), 2u);
  EXPECT_EQ(out.replies[0], R::Status("OK"));
  EXPECT_EQ(out.replies[1], R::Integer(1));
  EXPECT_TRUE(out.incomplete);
}

TEST(ReaderTest, AFailedReaderStaysFailed) {
  Reader reader;
  // The bad type byte fails the reader; the valid +OK behind it is never read.
  reader.Feed("?\r\n+OK\r\n");
  Reply r;
  EXPECT_EQ(reader.Read(r), Reader::State::kFailed);
  EXPECT_EQ(reader.Read(r), Reader::State::kFailed);
  EXPECT_EQ(reader.error()->kind(), ErrorKind::kProtocol);
}

TEST(ReaderTest, OneReplyIsCappedInBytesAndElementsAndTheCapsStartOverForTheNext) {
  // The caps apply to one reply at a time: bytes count the whole encoded reply and elements count
  // every value, arrays included.
  const ReplyLimits limits{.max_bytes = 40, .max_elements = 5};
  struct Case {
    std::string input;
    std::string error;  // empty: read whole
  } cases[] = {
      {"$34\r\n" + std::string(34, 'b') + "\r\n", "reply larger than 40 bytes"},  // 41 bytes
      {"$33\r\n" + std::string(33, 'b') + "\r\n", ""},  // exactly 40 bytes
      {"$34\r\n", "reply larger than 40 bytes"},        // refused before the payload comes
      {"+" + std::string(40, 's') + "\r\n", "reply larger than 40 bytes"},
      {"*4\r\n:1\r\n:2\r\n:3\r\n:4\r\n", ""},                               // 5 values
      {"*5\r\n", "reply of more than 5 elements"},                          // refused at the count
      {"*2\r\n*2\r\n:1\r\n:2\r\n*1\r\n", "reply of more than 5 elements"},  // counted when nested
      {"*1\r\n$40\r\n", "reply larger than 40 bytes"},
  };
  // Caps are checked against declared lengths and counts, so refusal comes before the payload or
  // elements arrive. The nested case holds *2, *2, :1, :2 and *1, five values, and the last *1
  // declares a sixth; *1 then $40 needs 4 + 5 + 40 + 2 = 51 bytes.
  for (const Case& c : cases) {
    for (std::size_t step : {c.input.size(), std::size_t{1}}) {
      SCOPED_TRACE(testing::Message() << c.input.substr(0, 20) << " step " << step);
      Outcome out = ReadAll(c.input, step, limits);
      EXPECT_EQ(out.error, c.error.empty() ? "" : Frame(c.error));
      EXPECT_EQ(out.replies.size(), c.error.empty() ? 1u : 0u);
    }
  }
  // Each reply has the whole allowance: three replies of 40 bytes and five values each.
  const std::string full = "*4\r\n$4\r\nabcd\r\n$4\r\nabcd\r\n$4\r\nabcd\r\n:123\r\n";
  // Four values plus the array make five, and the 40 bytes meet the byte cap exactly.
  ASSERT_EQ(full.size(), 40u);
  // Pieces of 7 bytes straddle the reply boundaries; all three pass only if each reply's counts
  // start again from zero.
  Outcome three = ReadAll(full + full + full, 7, limits);
  EXPECT_EQ(three.error, "");
  EXPECT_EQ(three.replies.size(), 3u);
}

// mallinfo2 counts what the C library's allocator holds; the address and thread sanitizers replace
// that allocator, so under them the counts stay still and the test would pass whatever the reader
// allocates. It runs only in builds where it measures.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PD_MALLINFO_MEASURES 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports sanitizers through __has_feature instead of the GCC macros above.
#define PD_MALLINFO_MEASURES 0
#endif
#endif
#ifndef PD_MALLINFO_MEASURES
// No sanitizer detected: mallinfo2 sees the allocations.
#define PD_MALLINFO_MEASURES 1
#endif

TEST(ReaderTest, DeclaredSizesAllocateOnlyWhatArrives) {
  if (!PD_MALLINFO_MEASURES) GTEST_SKIP() << "mallinfo2 does not see a sanitizer's allocator";
  // A bulk at the length limit and an array of a huge count, with only a few bytes behind them.
  for (std::string header : {"$536870912\r\nabc", "*536870912\r\n:1\r\n:2\r\n"}) {
    SCOPED_TRACE(header);
    // uordblks is the bytes the allocator has handed out and not yet freed.
    const std::size_t before = mallinfo2().uordblks;
    // Unlimited caps, so only the handling of the declared length decides how much is allocated.
    Reader reader({.max_bytes = SIZE_MAX, .max_elements = SIZE_MAX});
    reader.Feed(header);
    Reply r;
    // 536870912 is exactly the 512 MiB bulk limit, so the header is accepted and the reader waits
    // for the rest.
    EXPECT_EQ(reader.Read(r), Reader::State::kIncomplete);
    // Growth must stay under 1 MiB, far below the 512 MiB the bulk declares or the room that many
    // array elements would need.
    EXPECT_LT(mallinfo2().uordblks, before + (1u << 20));
  }
}

}  // namespace
}  // namespace pd::redis
