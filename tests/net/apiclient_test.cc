// The API client's pure parts: the records' JSON, the gateway's records, and the request steps
// that need no network (URLs, escaping, statistics keys, gzip, answer parsing, the payload
// warning). Requests over the network are in apiclient_integration_test.cc.
#include "net/apiclient.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "net/api_records.h"
#include "net/apirequest.h"
#include "net/query_sample.h"
#include "net/sgclient.h"

namespace pd::apiclient {
namespace {

// Writes one record through AppendJSON into a new string. The assert list writer, which can fail,
// is called directly where its status is checked.
template <class T>
std::string JSONOf(const T& record) {
  std::string out;
  AppendJSON(out, record);
  return out;
}

TEST(RecordsJSON, CheckInBody) {
  AgentStatus s{42, "1.2.3", 1700000000, "<sha&>", 1700000060, {}};
  EXPECT_EQ(JSONOf(s), R"({"pid":42,"version":"1.2.3","started":1700000000,)"
                       R"("sha":"\u003csha\u0026\u003e","ts":1700000060,"tasks":null})");
  s.Tasks = {{"getStatus", "ok", "", 1}, {"checkin", "error", "dial failed", 2}};
  EXPECT_EQ(JSONOf(s), R"({"pid":42,"version":"1.2.3","started":1700000000,)"
                       R"("sha":"\u003csha\u0026\u003e","ts":1700000060,"tasks":[)"
                       R"({"name":"getStatus","status":"ok","event":"","ts":1},)"
                       R"({"name":"checkin","status":"error","event":"dial failed","ts":2}]})");
}

// Attributes are written with sorted keys and left out entirely when empty; an empty feature list
// is null.
TEST(RecordsJSON, FeaturesListWithAttributesSortedAndLeftOutWhenEmpty) {
  std::vector<AgentFeature> features = {
      {"query-samples", "Query samples", "on", "ok", "x", {{"b", "2"}, {"a", "1"}}, 7},
      {"variables", "", "off", "", "", {}, 8},
  };
  EXPECT_EQ(JSONOf(std::span<const AgentFeature>(features)),
            R"([{"name":"query-samples","description":"Query samples","state":"on",)"
            R"("severity":"ok","extra":"x","attributes":{"a":"1","b":"2"},"ts":7},)"
            R"({"name":"variables","description":"","state":"off","severity":"","extra":"",)"
            R"("ts":8}])");
  EXPECT_EQ(JSONOf(std::span<const AgentFeature>()), "null");
}

// An empty Elems is written as null. An empty source is left out, and "sensitive" appears only
// when true. The record writer keeps a sensitive value as given ("t").
TEST(RecordsJSON, ConfigurationReportUnderElems) {
  ConfigData config;
  EXPECT_EQ(JSONOf(config), R"({"Elems":null})");
  config.Elems["api-token"] = {"t", "env", true};
  config.Elems["binding"] = {std::nullopt, "", false};
  config.Elems["aggr-uri"] = {"", "default", false};
  EXPECT_EQ(JSONOf(config), R"({"Elems":{"aggr-uri":{"value":"","source":"default"},)"
                            R"("api-token":{"value":"t","source":"env","sensitive":true},)"
                            R"("binding":{"value":null}}})");
}

// Empty lists are null; text maps come out in key order, and an empty map is null.
TEST(RecordsJSON, TagsAndTextMaps) {
  EXPECT_EQ(JSONOf(TagsPayload{}), R"({"additions":null,"removals":null})");
  EXPECT_EQ(JSONOf(TagsPayload{{{"env", "prod"}}, {"old", "x<y"}}),
            R"({"additions":[{"key":"env","value":"prod"}],"removals":["old","x\u003cy"]})");
  const std::map<std::string, std::string> vars = {{"maxmemory", "0"}, {"appendonly", "no"}};
  EXPECT_EQ(JSONOf(vars), R"({"appendonly":"no","maxmemory":"0"})");
  EXPECT_EQ(JSONOf(std::map<std::string, std::string>()), "null");
}

TEST(RecordsJSON, QuerySampleListWithoutFailedRules) {
  std::vector<QuerySample> samples(2);
  samples[0].Query = 1;
  samples[0].Text = "GET k";
  samples[1].Query = 2;
  const std::string json = JSONOf(std::span<const QuerySample>(samples));
  EXPECT_EQ(json.front(), '[');
  // A list is its items' own ToJSON texts joined by commas inside brackets.
  EXPECT_EQ(json, "[" + ToJSON(samples[0]) + "," + ToJSON(samples[1]) + "]");
  EXPECT_NE(json.find(R"("text":"R0VUIGs=")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("FailedRules":null)"), std::string::npos) << json;
  EXPECT_EQ(JSONOf(std::span<const QuerySample>()), "null");
}

TEST(RecordsJSON, AssertsWithRawObjects) {
  // With ObjectsID 0 and empty Objects, both "objectsID" and "objects" are left out.
  Assert a{1, 7, 3, 100, 90, true, 1, 2, "c", "m", "high", 0, ""};
  std::vector<Assert> asserts = {a};
  std::string out;
  ASSERT_TRUE(AppendJSON(out, std::span<const Assert>(asserts)).ok());
  EXPECT_EQ(out, R"([{"id":1,"host":7,"assertType":3,"checkTs":100,"lastSeen":90,"passed":true,)"
                 R"("suppressed":1,"userSuppressed":2,"condition":"c","message":"m",)"
                 R"("severity":"high"}])");

  asserts[0].ObjectsID = 9;
  // Raw objects are compacted and their markup is escaped before they are added to the output.
  asserts[0].Objects = "[ {\"k\": \"<v>\"} ]";
  out.clear();
  ASSERT_TRUE(AppendJSON(out, std::span<const Assert>(asserts)).ok());
  EXPECT_NE(out.find(R"("objectsID":9,"objects":[{"k":"\u003cv\u003e"}]})"), std::string::npos)
      << out;

  asserts[0].Objects = "{\"k\":";
  out.clear();
  Status bad = AppendJSON(out, std::span<const Assert>(asserts));
  ASSERT_FALSE(bad.ok());
  // The number in the message is the assert's id, 1, not its position, 0.
  EXPECT_EQ(bad.error().message(), "assert 1 objects: not a valid JSON value");
}

TEST(RecordsJSON, CompactJSONKeepsStringsAndEscapesMarkup) {
  struct Case {
    std::string raw;
    std::string want;  // empty: refused
  };
  const Case cases[] = {
      {" { \"a b\" : [1, 2.50 ,true,null] }\n", R"({"a b":[1,2.50,true,null]})"},
      {R"("x \" <&> \\")", R"("x \" \u003c\u0026\u003e \\")"},
      {"\"\xe2\x80\xa8 \xe2\x80\xa9 \xe2\x80\xaa\"", "\"\\u2028 \\u2029 \xe2\x80\xaa\""},
      {R"({"\"":"}"})", R"({"\"":"}"})"},
      {"", ""},
      {"   ", ""},
      {"{", ""},
      {"1 2", ""},
      {"{'a':1}", ""},
      {"[1,]", ""},
      {"\"\xff\"", ""},
      {std::string("\"\"\0U\"\xff\0\0\"\"", 10), ""},  // a NUL ends nlohmann's input early
      {std::string("{}\0", 3), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    // Starting from "x" checks that the writer appends, and that a refusal leaves what was already
    // there untouched.
    std::string out = "x";
    Status s = AppendCompactJSON(out, c.raw);
    if (c.want.empty()) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().kind(), ErrorKind::kSyntax);
      EXPECT_EQ(out, "x");
    } else {
      ASSERT_TRUE(s.ok());
      EXPECT_EQ(out, "x" + c.want);
    }
  }
}

TEST(GatewayRecordsJSON, PlansAreWrittenUnquotedOrNull) {
  // A plan is raw JSON written without quotes, an empty plan is null, and an empty pdsgId is left
  // out.
  std::vector<sgclient::QuerySample> samples = {
      {"SELECT 1", {}, "", ""},
      {"GET <k>", {"{\"Plan\": {\"Node Type\": \"Seq Scan\"}}"}, "none", "id-1"},
  };
  std::string out;
  ASSERT_TRUE(sgclient::AppendJSON(out, samples).ok());
  EXPECT_EQ(out, R"([{"text":"SELECT 1","plan":null,"planErrMsg":""},)"
                 R"({"text":"GET \u003ck\u003e","plan":{"Plan":{"Node Type":"Seq Scan"}},)"
                 R"("planErrMsg":"none","pdsgId":"id-1"}])");

  samples[1].Plan.json = "not json";
  out.clear();
  Status bad = sgclient::AppendJSON(out, samples);
  ASSERT_FALSE(bad.ok());
  // Here the number is the sample's position in the list.
  EXPECT_EQ(bad.error().message(), "query sample 1 plan: not a valid JSON value");
}

}  // namespace
}  // namespace pd::apiclient

namespace pd::apirequest {
namespace {

using namespace std::string_literals;

TEST(RequestSteps, URLs) {
  EXPECT_EQ(BuildURL("https://h/api", "v2", "/events", {}), "https://h/api/v2/events");
  EXPECT_EQ(BuildURL("https://h/api", "v2", "/hosts/7/credentials", {{"type", "redis"}}),
            "https://h/api/v2/hosts/7/credentials?type=redis");
  // Query parameters are sorted by key and escaped, with '+' for spaces and %XX for '&', '=' and
  // '/'.
  EXPECT_EQ(BuildURL("http://h", "v1", "/x", {{"z", "1"}, {"a b", "c&d=e/f"}}),
            "http://h/v1/x?a+b=c%26d%3De%2Ff&z=1");
}

// Letters, digits and "-_.~" pass through unchanged; every other byte, '/' included, becomes an
// uppercase %XX.
TEST(RequestSteps, EscapingKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(PathEscape("pd-redis-metrics_1.0~x"), "pd-redis-metrics_1.0~x");
  EXPECT_EQ(PathEscape("a b/../c?d#e%"), "a%20b%2F..%2Fc%3Fd%23e%25");
  EXPECT_EQ(PathEscape("\xc3\xa9\n"), "%C3%A9%0A");
  EXPECT_EQ(QueryEscape("a b&c"), "a+b%26c");
}

TEST(RequestSteps, StatisticsKeyIsTheFirstPathSegment) {
  const std::pair<std::string, std::string> cases[] = {
      {"/events", "events"},
      {"/hosts/7/agents/pd-redis-metrics/checkin", "hosts"},
      {"/queries/samples", "queries"},
      {"", "_"},
      {"/", "_"},
      {"//x", "_"},
      {"events", "_"},
  };
  // The key is the text between the leading slash and the next one; a path without a leading slash
  // or with an empty first segment falls back to "_".
  for (const auto& [path, key] : cases) EXPECT_EQ(FirstSegment(path), key) << path;
}

std::string Gunzip(const std::string& gz) {
  z_stream zs{};
  // Adding 16 to the window bits tells zlib to expect a gzip header and trailer, not a zlib one.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  // One inflate call into a 1 MiB buffer is enough for the bodies these tests use.
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

TEST(RequestSteps, GzipAtEveryLevel) {
  std::string body;
  // About 70 KB of repeated text, so that any real compression shrinks it well below a tenth.
  for (int i = 0; i < 2000; ++i) body += R"({"name":"getStatus","status":"ok"},)";
  for (int level : {-2, -1, 0, 1, 9}) {
    SCOPED_TRACE(level);
    Result<std::string> gz = Gzip(body, level);
    ASSERT_TRUE(gz.ok());
    EXPECT_EQ(gz->substr(0, 2), "\x1f\x8b");
    EXPECT_EQ(Gunzip(*gz), body);
    // Levels 0 and -2 are only checked for a round trip, not for size.
    if (level > 0 || level == -1) {
      EXPECT_LT(gz->size(), body.size() / 10);
    }
  }
  EXPECT_EQ(Gunzip(*Gzip("", -1)), "");
  // -3 and 10 lie outside the accepted range, and the message names the level.
  for (int level : {-3, 10}) {
    Result<std::string> gz = Gzip(body, level);
    ASSERT_FALSE(gz.ok());
    EXPECT_EQ(gz.error().message(), "gzip: invalid compression level: " + std::to_string(level));
  }
}

TEST(RequestSteps, AnswerParsing) {
  struct Case {
    std::string body;
    std::optional<uint64_t> announced;
    std::string error;  // empty: parses
    bool has_value;
  };
  // `announced` is the length the answer declared, if any. Whitespace alone gives no value when no
  // length was declared, but "EOF" when 2 bytes were; a body cut off inside a value gives
  // "unexpected EOF".
  const Case cases[] = {
      {R"({"host":"h"})", 12, "", true},
      {" null\n", std::nullopt, "", true},
      {"", std::nullopt, "", false},
      {"", 0, "", false},
      {" \r\n", std::nullopt, "", false},
      {"  ", 2, "EOF", false},
      {R"({"host":)", 8, "unexpected EOF", false},
      {R"({"host":"h)", std::nullopt, "unexpected EOF", false},
      {"[1,", std::nullopt, "unexpected EOF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto parsed = ParseAnswer(c.body, c.announced);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.ok()) << parsed.error().message();
      EXPECT_EQ(parsed->has_value(), c.has_value);
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().message(), c.error);
      EXPECT_EQ(parsed.error().kind(), ErrorKind::kEOF);
    }
  }
  for (std::string bad :
       {"<html>"s, R"({"a":1} x)"s, "{\"a\":\"\xff\"}"s, "[1,]"s, "{}\0x"s, "[2E555555555]"s}) {
    SCOPED_TRACE(bad);
    auto parsed = ParseAnswer(bad, bad.size());
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().kind(), ErrorKind::kProtocol);
    EXPECT_TRUE(parsed.error().message().starts_with("invalid JSON answer: "))
        << parsed.error().message();
  }
  // One byte over the 16777216-byte limit is refused, with the size in the message, before any
  // parsing.
  auto huge = ParseAnswer(std::string(kMaxAnswerBytes + 1, ' '), std::nullopt);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().message(),
            "answer of 16777217 bytes is larger than the 16777216 bytes a client reads");
}

TEST(RequestSteps, AnswersNestedDeeperThanTheLimitAreRefusedBeforeTheyCostMemory) {
  auto nested = [](std::size_t depth, const std::string& inner) {
    std::string s;
    // Levels alternate between {"k": and [, and the closing loop mirrors them, so depth n nests n
    // containers.
    for (std::size_t i = 0; i < depth; ++i) s += i % 2 ? "[" : R"({"k":)";
    s += inner;
    for (std::size_t i = depth; i > 0; --i) s += (i - 1) % 2 ? "]" : "}";
    return s;
  };
  // Brackets inside strings, escaped quotes included, do not count.
  auto at_limit = ParseAnswer(nested(kMaxAnswerDepth, R"("[[{\"[[")"), std::nullopt);
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().message();
  EXPECT_TRUE(at_limit->has_value());

  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  // These three go one level over the limit, add 4 million open brackets, and fill the full 16 MiB
  // with balanced brackets. All get the same refusal.
  for (const std::string& deep :
       {nested(kMaxAnswerDepth + 1, "1"), std::string(4'000'000, '['),
        std::string(kMaxAnswerBytes / 2, '[') + std::string(kMaxAnswerBytes / 2, ']')}) {
    SCOPED_TRACE(deep.substr(0, 40));
    auto parsed = ParseAnswer(deep, deep.size());
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message(), "invalid JSON answer: nested deeper than 32");
    EXPECT_EQ(parsed.error().kind(), ErrorKind::kProtocol);
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  // On Linux ru_maxrss is in kilobytes, so 64 * 1024 means 64 MB of peak growth across the three
  // refusals.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "peak grew by more than 64 MB";
}

TEST(RequestSteps, UnexpectedPayloadShowsTheFirst50PrintableBytes) {
  EXPECT_EQ(UnexpectedPayload("POST", "/events", "ok"),
            R"(POST /events unexpected payload[2] "ok")");
  // The first 22 bytes hold a newline, a tab, quotes, a backslash, 0x7f and three bytes of 0x80 or
  // above; 58 'z' bring the total to 80.
  std::string body = "line1\nline2\t\"q\" \\ \x7f\x80\xc3\xa9";
  body += std::string(80 - body.size(), 'z');
  ASSERT_EQ(body.size(), 80u);
  // Each of the four non-printable bytes and the control characters become '.', while quotes and
  // backslashes are escaped. The first 50 bytes are shown, which is 22 plus 28 'z', and [80] gives
  // the full length.
  EXPECT_EQ(UnexpectedPayload("PUT", "/hosts/7/tags", body),
            R"(PUT /hosts/7/tags unexpected payload[80] "line1.line2.\"q\" \\ ....)" +
                std::string(50 - 22, 'z') + "\"");
}

}  // namespace
}  // namespace pd::apirequest
