/*
 * Checks the stream decoder against recorded fixture streams and hand-built byte streams. A source
 * feeds the Decoder, either from memory in pieces of a chosen size or from a file descriptor. Each
 * Next call returns one Value or the Error that ended the stream, and after an error later calls
 * return that same error. The helpers find where messages end and how many bytes the decoder
 * consumed. With them the tests show that values do not depend on piece size and that decoding
 * stops exactly at a message boundary. Each malformed input is matched to one exact error message.
 */
#include "base/gob.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"

namespace pd::gob {
namespace {

using namespace std::string_literals;

// Fixture paths are built from PD_SOURCE_DIR, so the tests find the files wherever the binary
// runs.
std::string Fixture(const std::string& name) {
  return pd::testing::ReadFile(std::string(PD_SOURCE_DIR) + "/tests/fixtures/gob/" + name);
}

// Every value of a stream, up to the error that ends it.
std::vector<Value> DecodeAll(std::string_view stream, std::size_t chunk, std::string* end) {
  // Callers pass SIZE_MAX to offer the whole stream at once, or 1 to feed one byte per read, and
  // the tests compare these two extremes.
  MemorySource source(stream, chunk);
  Decoder decoder(source);
  std::vector<Value> values;
  for (;;) {
    Result<Value> v = decoder.Next();
    // The loop stops only on an error, so a stream that ends cleanly reports the message EOF,
    // which callers check to tell a clean end from a failure.
    if (!v) {
      *end = v.error().message();
      return values;
    }
    values.push_back(std::move(*v));
  }
}

// Offsets where the stream's messages end, from their byte counts.
std::vector<std::size_t> MessageEnds(std::string_view s) {
  std::vector<std::size_t> ends;
  for (std::size_t pos = 0; pos < s.size();) {
    // A first byte below 0x80 is the count itself; otherwise 256 minus it is the number of
    // big-endian count bytes that follow, e.g. fc 01 00 00 01 gives 256 - 252 = 4 bytes and a
    // count of 0x01000001 = 16777217.
    auto first = static_cast<uint8_t>(s[pos++]);
    uint64_t count = first;
    if (first >= 0x80) {
      count = 0;
      for (int n = 256 - first; n > 0; n--) count = count << 8 | static_cast<uint8_t>(s[pos++]);
    }
    // Skipping the payload leaves pos at the message end, which is the offset recorded.
    pos += count;
    ends.push_back(pos);
  }
  return ends;
}

// How far into the stream the decoder read to return its first n values.
std::size_t ConsumedFor(std::string_view stream, std::size_t n) {
  // Single-byte reads keep the source from handing over bytes the decoder never asked for, so
  // consumed() shows how far decoding really had to go.
  MemorySource source(stream, 1);
  Decoder decoder(source);
  for (std::size_t i = 0; i < n; i++) {
    // ASSERT_ macros only work in functions returning void, so this helper and AsRecord throw
    // instead, and gtest reports the exception as a test failure.
    if (!decoder.Next().ok()) throw std::runtime_error("stream holds fewer values");
  }
  return source.consumed();
}

const Record& AsRecord(const Value& v) {
  const Record* r = v.As<Record>();
  if (r == nullptr) throw std::runtime_error("not a record");
  return *r;
}

TEST(GobDecoder, QuerySampleStreamFromGo) {
  std::string end;
  // The first of the six samples is checked field by field, and the second is the zero sample.
  std::vector<Value> values = DecodeAll(Fixture("samples.gob"), SIZE_MAX, &end);
  EXPECT_EQ(end, "EOF");
  ASSERT_EQ(values.size(), 6u);

  const Record& full = AsRecord(values[0]);
  EXPECT_EQ(full.type_name, "QuerySample");
  std::vector<std::string> names;
  for (const RecordField& f : full.fields) names.push_back(f.name);
  // The record lists every field of its type, in this order.
  EXPECT_EQ(names,
            (std::vector<std::string>{"Query", "Database", "User", "Origin", "ApplicationName",
                                      "Host", "Ts", "Latency", "Text", "Truncated", "SampleError",
                                      "SampleWarnings", "Plan", "FailedRules", "ExplainError",
                                      "ConnectionId", "Internal", "TextEmptyReason"}));
  // Query holds the largest unsigned value, the edge of unsigned integer decoding.
  EXPECT_EQ(*full.Find("Query"), Value(UINT64_MAX));
  EXPECT_EQ(*full.Find("Ts"), Value(uint64_t{1765883532}));
  EXPECT_EQ(*full.Find("Latency"), Value(0.001234));
  // Text carries raw bytes with an embedded NUL and an 0xff, so Bytes is built from an s literal,
  // which keeps the NUL.
  EXPECT_EQ(*full.Find("Text"), Value(Bytes{"SET session:9f <\"blob\"> & more\0\xff"s}));
  EXPECT_EQ(*full.Find("Truncated"), Value(true));
  EXPECT_EQ(*full.Find("Plan"), Value(std::string("EXPLAIN: full scan of keyspace <db0>")));
  const List* rules = full.Find("FailedRules")->As<List>();
  ASSERT_NE(rules, nullptr);
  ASSERT_EQ(rules->size(), 2u);
  // A rule with an empty Message still has that field, decoded as an empty string.
  EXPECT_EQ(AsRecord((*rules)[1]),
            (Record{"RuleResult",
                    {{"Id", std::string("rule-without-message")}, {"Message", std::string()}}}));
  // Nested records are compared whole, including a negative signed integer inside.
  EXPECT_EQ(AsRecord(*full.Find("ExplainError")),
            (Record{"ExplainError",
                    {{"Code", int64_t{-42}},
                     {"CodeStr", std::string("ERR_PLAN")},
                     {"Message", std::string("cannot explain \"MULTI\"")}}}));
  const Map* internal = full.Find("Internal")->As<Map>();
  ASSERT_NE(internal, nullptr);
  EXPECT_EQ(internal->size(), 2u);

  // The zero sample: nothing but the end of the record was sent, so every field is zero.
  const Record& zero = AsRecord(values[1]);
  EXPECT_EQ(*zero.Find("Query"), Value(uint64_t{0}));
  EXPECT_EQ(*zero.Find("Database"), Value(std::string()));
  EXPECT_EQ(*zero.Find("Latency"), Value(0.0));
  EXPECT_EQ(*zero.Find("Truncated"), Value(false));
  // Fields that were not sent and have no scalar zero decode as null, while the scalar fields
  // above get zero values.
  for (const char* absent : {"Text", "Plan", "FailedRules", "ExplainError", "Internal"}) {
    EXPECT_TRUE(zero.Find(absent)->is_null()) << absent;
  }
  // Find gives nullptr only for a name the record's type lacks.
  EXPECT_EQ(zero.Find("Nonexistent"), nullptr);
}

TEST(GobDecoder, ValuesOfEveryKindFromGo) {
  std::string end;
  std::vector<Value> values = DecodeAll(Fixture("kinds.gob"), SIZE_MAX, &end);
  EXPECT_EQ(end, "EOF");
  auto text = [](const char* s) { return Value(std::string(s)); };
  // An empty braced Value stands for a field that decodes as null, as in step(1, {}) and in the
  // zero record below.
  auto step = [](int64_t n, Value notes) {
    return Value(Record{"PlanStep", {{"Step", n}, {"Notes", std::move(notes)}}});
  };
  Value full = Record{"AllKinds",
                      {{"B", true},
                       {"I", int64_t{-128}},
                       {"U", uint64_t{65535}},
                       {"F", 1.5},
                       {"C", List{1.0, -2.0}},
                       {"S", text("s")},
                       {"By", Bytes{"\0\1"s}},
                       {"Arr", List{int64_t{0}, int64_t{5}, int64_t{0}}},
                       {"Sl", List{uint64_t{300}}},
                       {"M", Map{{text("n"), false}}},
                       {"Any", 2.25},
                       {"Rec", step(1, {})},
                       {"Ptr", step(0, List{text("n")})}}};
  // Zero fields are left out, except arrays and records, which always travel.
  Value zero = Record{"AllKinds",
                      {{"B", false},
                       {"I", int64_t{0}},
                       {"U", uint64_t{0}},
                       {"F", 0.0},
                       {"C", List{0.0, 0.0}},
                       {"S", text("")},
                       {"By", {}},
                       {"Arr", List{int64_t{0}, int64_t{0}, int64_t{0}}},
                       {"Sl", {}},
                       {"M", {}},
                       {"Any", {}},
                       {"Rec", step(0, {})},
                       {"Ptr", {}}}};
  // The fixture's values in order: plain top-level values first, then the full and zero records,
  // so one comparison checks them all.
  std::vector<Value> want = {
      int64_t{7},
      text("text"),
      List{int64_t{-1}, int64_t{0}, int64_t{1} << 40},
      Map{{text("yes"), true}},
      full,
      zero,
  };
  EXPECT_EQ(values, want);
}

// A socket may deliver the stream in any pieces; the values must not depend on them.
TEST(GobDecoder, ByteAtATimeGivesTheSameValues) {
  for (const char* name : {"samples.gob", "plans.gob", "evolved.gob", "kinds.gob", "bench.gob"}) {
    SCOPED_TRACE(name);
    std::string stream = Fixture(name);
    std::string end_whole, end_bytes;
    std::vector<Value> whole = DecodeAll(stream, SIZE_MAX, &end_whole);
    // The one-byte run must also end on EOF, not on an error at some piece boundary.
    std::vector<Value> bytes = DecodeAll(stream, 1, &end_bytes);
    EXPECT_FALSE(whole.empty());
    EXPECT_EQ(whole, bytes);
    EXPECT_EQ(end_whole, "EOF");
    EXPECT_EQ(end_bytes, "EOF");
  }
}

// After each value the decoder stops at the end of a message, and it needed that message: the
// stream cut one message earlier gives one value less.
TEST(GobDecoder, ReadsNoFurtherThanEachValue) {
  for (const char* name : {"samples.gob", "plans.gob", "evolved.gob"}) {
    SCOPED_TRACE(name);
    std::string stream = Fixture(name);
    std::vector<std::size_t> ends = MessageEnds(stream);
    std::string end;
    std::size_t values = DecodeAll(stream, SIZE_MAX, &end).size();
    // For each k, the offset reached after k values must be a message end. The stream cut there
    // still yields k values, and cut at the previous message end it yields only k - 1, so the last
    // message was needed.
    for (std::size_t k = 1; k <= values; k++) {
      std::size_t consumed = ConsumedFor(stream, k);
      auto at = std::find(ends.begin(), ends.end(), consumed);
      ASSERT_NE(at, ends.end()) << "value " << k << " ends inside a message";
      // Checked so that at - 1 below points into ends.
      ASSERT_NE(at, ends.begin());
      EXPECT_EQ(DecodeAll(stream.substr(0, consumed), 1, &end).size(), k);
      EXPECT_EQ(end, "EOF");
      EXPECT_EQ(DecodeAll(stream.substr(0, *(at - 1)), 1, &end).size(), k - 1);
    }
  }
}

TEST(GobDecoder, LeavesTheRestOfASocketUnread) {
  std::string stream = Fixture("samples.gob");
  // The offset where the second value ends is measured on a memory source first, to compare with
  // what the socket keeps.
  std::size_t second_end = ConsumedFor(stream, 2);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::thread writer([&] {
    // Seven-byte writes put piece boundaries at offsets unrelated to message ends, so reads over
    // the socket may stop in the middle of a message.
    for (std::size_t off = 0; off < stream.size(); off += 7) {
      std::size_t n = std::min<std::size_t>(7, stream.size() - off);
      ASSERT_EQ(write(fds[1], stream.data() + off, n), static_cast<ssize_t>(n));
    }
    // Shutting down the write side lets the read loop below see end of file instead of blocking.
    shutdown(fds[1], SHUT_WR);
  });
  FdSource source(fds[0]);
  Decoder decoder(source);
  EXPECT_TRUE(decoder.Next().ok());
  EXPECT_TRUE(decoder.Next().ok());
  std::string rest;
  char buf[256];
  // Whatever the decoder left in the socket is read here; it must be exactly the bytes after the
  // second value, so FdSource must not read ahead.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    rest.append(buf, static_cast<std::size_t>(n));
  writer.join();
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(rest, stream.substr(second_end));
}

TEST(GobDecoder, StreamCutInsideASample) {
  std::string end;
  // The first sample decodes, and the cut inside the next one is reported as unexpected EOF, not
  // as the clean EOF.
  std::vector<Value> values = DecodeAll(Fixture("cut.gob"), 1, &end);
  EXPECT_EQ(values.size(), 1u);
  EXPECT_EQ(end, "unexpected EOF");
}

TEST(GobDecoder, ErrorsOfTheSourceAndTheEndAreKept) {
  // A descriptor of -1 makes every read fail with EBADF, and the loop shows the second call
  // repeats the same message and kind.
  FdSource bad(-1);
  Decoder decoder(bad);
  for (int i = 0; i < 2; i++) {
    Result<Value> v = decoder.Next();
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(), "read: bad file descriptor");
    EXPECT_EQ(v.error().kind(), ErrorKind::kIO);
  }
  // An empty stream yields a kEOF error at once.
  MemorySource empty(std::string_view{});
  Decoder at_end(empty);
  Result<Value> v = at_end.Next();
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().kind(), ErrorKind::kEOF);
}

// ---- hand-made streams ----

// One message: its byte count and its bytes.
std::string M(const std::string& payload) {
  // Short payloads take a one-byte count. Longer ones get big-endian count bytes after a byte of
  // 256 minus their number, the form MessageEnds reads back, e.g. 300 bytes become fe 01 2c.
  if (payload.size() < 0x80) return std::string(1, static_cast<char>(payload.size())) + payload;
  std::string count;
  // Each step prepends the low byte, so the most significant byte ends up first.
  for (std::size_t n = payload.size(); n > 0; n >>= 8) count.insert(0, 1, static_cast<char>(n));
  return std::string(1, static_cast<char>(256 - count.size())) + count + payload;
}

// Type id 65 defined as a list of ints named "L" (ids as signed integers: -65 is ff 81, 65 is
// ff 82), then a list value [1, -2].
const std::string kListDef = M("\xff\x81\x02\x01\x01\x01L\x01\xff\x82\x00\x01\x04\x00\x00"s);
// Decodes only after kListDef, which defines the type it refers to.
const std::string kListValue = M("\xff\x82\x00\x02\x02\x03"s);
// Type id 65 defined as a record R{A int}.
const std::string kRecordDef =
    M("\xff\x81\x03\x01\x01\x01R\x01\xff\x82\x00\x01\x01\x01\x01"
      "A\x01\x04\x00\x00\x00"s);
// Type id 65 defined as a list of itself, so values can nest without end.
const std::string kSelfListDef =
    M("\xff\x81\x02\x01\x01\x01T\x01\xff\x82\x00\x01\xff\x82\x00\x00"s);

// Builds one value of the self-listing type nested levels deep; 63 levels decode in
// HandMadeStreams, while 64 exceed the limit in MalformedStreams.
std::string Nested(int levels) {
  std::string v("\xff\x82\x00", 3);
  v += std::string(static_cast<std::size_t>(levels), '\x01');
  v += '\x00';
  return kSelfListDef + M(v);
}

TEST(GobDecoder, HandMadeStreams) {
  std::string end;
  // One definition serves both later values, so defined types persist across messages.
  std::vector<Value> values = DecodeAll(kListDef + kListValue + kListValue, 1, &end);
  EXPECT_EQ(values, (std::vector<Value>(2, List{int64_t{1}, int64_t{-2}})));
  EXPECT_EQ(end, "EOF");
  values = DecodeAll(kRecordDef + M("\xff\x82\x01\x0e\x00"s), 1, &end);
  EXPECT_EQ(values, (std::vector<Value>{Record{"R", {{"A", int64_t{7}}}}}));
  // An interface whose type is defined first: the value goes on in the next message.
  values =
      DecodeAll(M("\x10\x00\x01X"s + kListDef.substr(1)) + M("\xff\x82\x03\x00\x01\x02"s), 1, &end);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0], Value(List{int64_t{1}}));
  // 63 levels stay within the nesting limit.
  values = DecodeAll(Nested(63), SIZE_MAX, &end);
  EXPECT_EQ(values.size(), 1u);
  EXPECT_EQ(end, "EOF");
}

TEST(GobDecoder, MalformedStreams) {
  // The payload really holds 300000 elements, so the failure comes from the element limit and not
  // from running out of bytes.
  std::string many_ints = "\xff\x82\x00\xfd\x04\x93\xe0"s;  // 300000 ints
  many_ints += std::string(300000, '\x02');
  const struct {
    const char* name;
    std::string stream;
    const char* error;
  } cases[] = {
      {"count cut", "\x05", "unexpected EOF"},
      {"payload cut", "\x0a\x04\x00", "unexpected EOF"},
      {"definition without its value", kListDef, "unexpected EOF"},
      {"empty message", "\x00"s, "gob: empty message"},
      {"huge message", "\xfc\x01\x00\x00\x01"s,
       "gob: message of 16777217 bytes exceeds the limit of 16777216 bytes"},
      {"count of nine bytes", "\xf7\x01", "gob: message count of 9 bytes"},
      {"undefined type", M("\xff\x82\x00"s), "gob: undefined type id 65"},
      {"huge type id", M("\xfb\x02\x00\x00\x00\x00"s), "gob: undefined type id 4294967296"},
      {"definition of the lowest id", M("\xf8\xff\xff\xff\xff\xff\xff\xff\xff"s),
       "gob: type definition with id -9223372036854775808 out of range"},
      {"defined twice", kListDef + kListDef, "gob: type id 65 defined twice"},
      {"built-in redefined", M("\x0b\x02\x01\x01\x01L\x01\x0c\x00\x01\x04\x00\x00"s),
       "gob: type id 6 cannot be defined"},
      {"defined as nothing", M("\xff\x81\x00"s), "gob: type id 65 defined as nothing"},
      {"defined as two types", M("\xff\x81\x02\x02\x04\x00\x01\x02\x04\x00\x00"s),
       "gob: type id 65 defined as two types"},
      {"unknown definition field", M("\xff\x81\x08"),
       "gob: field delta 8 out of range in a type definition"},
      {"bytes after a definition", M(kListDef.substr(1) + "\x07"),
       "gob: 1 byte(s) left over after the definition of type id 65"},
      {"bytes after a value", M("\x04\x00\x02\x07"s),
       "gob: 1 byte(s) left over after a value of type id 2"},
      {"delta before a single value", M("\x04\x01\x02"),
       "gob: field delta 1 before a single value"},
      {"text past its message",
       M("\x0c\x00\x05"
         "ab"s),
       "gob: length of 5 bytes exceeds the 2 bytes left"},
      {"integer of nine bytes", M("\x06\x00\xf7"s), "gob: unsigned integer of 9 bytes"},
      {"integer cut", M("\x06\x00\xfe\x01"s), "gob: data ends inside a value"},
      {"count past its message", kListDef + M("\xff\x82\x00\x64"s),
       "gob: count of 100 elements exceeds the 0 bytes left"},
      {"field out of range", kRecordDef + M("\xff\x82\x02\x0e\x00"s),
       "gob: field delta 2 out of range in record R"},
      {"field of undefined type",
       M("\xff\x81\x03\x01\x01\x01R\x01\xff\x82\x00\x01\x01\x01\x01"
         "A\x01\xff\xc6\x00\x00\x00"s) +
           M("\xff\x82\x00"s),
       "gob: undefined type id 99"},
      {"array of the wrong length",
       M("\xff\x81\x01\x01\x01\x01"
         "A\x01\xff\x82\x00\x01\x04\x01\x04\x00\x00"s) +
           M("\xff\x82\x00\x03\x02\x02\x02"s),
       "gob: array A of length 2 holds 3 elements"},
      {"nested too deep", Nested(64), "gob: values nested deeper than 64 levels"},
      {"too many elements", kListDef + M(many_ints), "gob: value holds more than 262144 elements"},
      {"interface cut after its definitions", M("\x10\x00\x01X"s + kListDef.substr(1)),
       "unexpected EOF"},
      {"interface of undefined type", M("\x10\x00\x01X\x7e\x01\x00"s), "gob: undefined type id 63"},
  };
  // Every case is fed one byte per read, so an error cannot depend on how much was buffered.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource source(c.stream, 1);
    Decoder decoder(source);
    Result<Value> v = decoder.Next();
    while (v.ok()) v = decoder.Next();
    EXPECT_EQ(v.error().message(), c.error);
    // A further call must give the same error, so a failed decoder stays failed.
    Result<Value> again = decoder.Next();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), c.error);
  }
}

}  // namespace
}  // namespace pd::gob
