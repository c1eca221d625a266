#include "net/query_sample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "support/support.h"

namespace pd::apiclient {
namespace {

using namespace std::string_literals;

std::string Fixture(const std::string& name) {
  return pd::testing::ReadFile(std::string(PD_SOURCE_DIR) + "/tests/fixtures/gob/" + name);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The JSON of every sample in the stream, up to the error that ends it.
std::vector<std::string> SamplesAsJSON(std::string_view stream, std::string* end) {
  gob::MemorySource source(stream, 1);
  gob::Decoder decoder(source);
  std::vector<std::string> out;
  for (;;) {
    Result<QuerySample> s = ReadQuerySample(decoder);
    if (!s) {
      *end = s.error().message();
      return out;
    }
    out.push_back(ToJSON(*s));
  }
}

// The streams come from Go's encoder, the expected lines from a Go receiver that decoded them and
// wrote each sample with Go's JSON encoder.
TEST(QuerySample, StreamsFromGoGiveTheSameJSONAsAGoReceiver) {
  for (const char* name : {"samples", "plans", "evolved", "bench"}) {
    SCOPED_TRACE(name);
    std::string end;
    std::vector<std::string> got = SamplesAsJSON(Fixture(name + ".gob"s), &end);
    std::vector<std::string> want = Lines(Fixture(name + ".json"s));
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); i++) EXPECT_EQ(got[i], want[i]) << "sample " << i;
    EXPECT_EQ(end, "EOF");
  }
}

TEST(QuerySample, FieldsOfTheFullSample) {
  std::string stream = Fixture("samples.gob");
  gob::MemorySource source(stream);
  gob::Decoder decoder(source);
  Result<QuerySample> s = ReadQuerySample(decoder);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->Query, UINT64_MAX);
  EXPECT_EQ(s->Ts, 1765883532u);
  EXPECT_EQ(s->Text, "SET session:9f <\"blob\"> & more\0\xff"s);
  ASSERT_TRUE(s->Plan.has_value());
  EXPECT_EQ(*s->Plan, gob::Value("EXPLAIN: full scan of keyspace <db0>"s));
  EXPECT_EQ(s->FailedRules, (std::vector<RuleResult>{{"no-keys-star", "KEYS * blocks the server"},
                                                     {"rule-without-message", ""}}));
  EXPECT_EQ(s->ExplainError, (ExplainError{-42, "ERR_PLAN", "cannot explain \"MULTI\""}));
  EXPECT_EQ(s->Internal, (std::map<std::string, std::string>{{"a", "x"}, {"b", "\x01\x02"}}));
}

TEST(QuerySample, CutStreamEndsAfterTheWholeSamples) {
  std::string end;
  std::vector<std::string> got = SamplesAsJSON(Fixture("cut.gob"), &end);
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(end, "unexpected EOF");
}

// One message: its byte count and its bytes (short messages only).
std::string M(const std::string& payload) {
  return std::string(1, static_cast<char>(payload.size())) + payload;
}

// Type id 65 as a record named QuerySample with one field of the given name and type id byte.
std::string OneFieldRecord(const std::string& field, char type_id) {
  return M("\xff\x81\x03\x01\x01\x0bQuerySample\x01\xff\x82\x00\x01\x01\x01"s +
           static_cast<char>(field.size()) + field + "\x01"s + type_id + "\x00\x00\x00"s);
}

TEST(QuerySample, FieldsOfTheWrongKindOrRange) {
  const struct {
    const char* name;
    std::string stream;
    const char* error;
  } cases[] = {
      {"not a record", M("\x04\x00\x0e"s),
       "query sample: stream sends a signed integer, want a record"},
      {"text for the query id", OneFieldRecord("Query", '\x0c') + M("\xff\x82\x01\x01x\x00"s),
       "query sample field Query: stream sends a text, want an unsigned integer"},
      {"timestamp beyond 32 bits",
       OneFieldRecord("Ts", '\x06') + M("\xff\x82\x01\xfb\x01\x00\x00\x00\x00\x00"s),
       "query sample field Ts: value 4294967296 out of range for a 32-bit unsigned integer"},
      {"signed latency", OneFieldRecord("Latency", '\x04') + M("\xff\x82\x01\x02\x00"s),
       "query sample field Latency: stream sends a signed integer, want a float"},
      {"text as bytes", OneFieldRecord("Text", '\x0c') + M("\xff\x82\x01\x01x\x00"s),
       "query sample field Text: stream sends a text, want a byte string"},
      {"rules as a text", OneFieldRecord("FailedRules", '\x0c') + M("\xff\x82\x01\x01x\x00"s),
       "query sample field FailedRules: stream sends a text, want a list"},
      {"explain error as a number",
       OneFieldRecord("ExplainError", '\x04') + M("\xff\x82\x01\x02\x00"s),
       "query sample field ExplainError: explain error: stream sends a signed integer, want a "
       "record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gob::MemorySource source(c.stream);
    gob::Decoder decoder(source);
    Result<QuerySample> s = ReadQuerySample(decoder);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.error);
    EXPECT_EQ(s.error().kind(), ErrorKind::kProtocol);
  }
}

TEST(QuerySample, UnknownFieldsAreSkipped) {
  std::string stream = OneFieldRecord("Comment", '\x0c') + M("\xff\x82\x01\x02hi\x00"s);
  gob::MemorySource source(stream);
  gob::Decoder decoder(source);
  Result<QuerySample> s = ReadQuerySample(decoder);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, QuerySample{});
}

// What a Go receiver cannot show: values no Go sender produces but a hostile stream can.
TEST(QuerySample, JSONOfValuesOutsideGo) {
  QuerySample s;
  s.Latency = std::nan("");
  s.Plan = gob::Map{{gob::Value("k"s), gob::Value(int64_t{1})},
                    {gob::Value("a"s), gob::Value(true)},
                    {gob::Value("k"s), gob::Value(int64_t{2})}};
  s.Text = "<&>";
  EXPECT_EQ(ToJSON(s),
            "{\"query\":\"0\",\"db\":\"\",\"user\":\"\",\"origin\":\"\",\"applicationName\":\"\","
            "\"host\":0,\"ts\":0,\"latency\":null,\"text\":\"PCY+\",\"truncated\":false,"
            "\"plan\":{\"a\":true,\"k\":2},\"FailedRules\":null}");
}

TEST(QuerySample, AppendJSONBuildsLists) {
  QuerySample a;
  a.Query = 1;
  a.TextEmptyReason = "text-disabled";
  QuerySample b;
  b.Query = 2;
  b.FailedRules = {{"r", ""}};
  std::string body = "[";
  AppendJSON(body, a);
  body += ",";
  AppendJSON(body, b);
  body += "]";
  EXPECT_EQ(body,
            "[{\"query\":\"1\",\"db\":\"\",\"user\":\"\",\"origin\":\"\",\"applicationName\":\"\","
            "\"host\":0,\"ts\":0,\"latency\":0,\"text\":null,\"truncated\":false,"
            "\"FailedRules\":null,\"textEmptyReason\":\"text-disabled\"},"
            "{\"query\":\"2\",\"db\":\"\",\"user\":\"\",\"origin\":\"\",\"applicationName\":\"\","
            "\"host\":0,\"ts\":0,\"latency\":0,\"text\":null,\"truncated\":false,"
            "\"FailedRules\":[{\"id\":\"r\"}]}]");
}

}  // namespace
}  // namespace pd::apiclient
