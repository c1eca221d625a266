#include "net/event.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace pd::apiclient {
namespace {

TEST(EventJSON, EveryFieldInTheServiceOrder) {
  Event e;
  e.Start = 4294967295u;
  e.UUID = "0123456789abcdef0123456789abcdef";
  e.Host = 18446744073709551615ull;
  e.Type = "Redis Server Stall";
  e.Category = "stall";
  e.Group = "g";
  e.Metric = "redis.status.total_commands_processed";
  e.Duration = 3;
  e.Level = "warn";
  e.Score = 0.25;
  e.Digest = 18446744073709551615ull;
  e.Message = "m";
  e.Meta = "x";
  e.Action = "a";
  e.Alert = 7;
  e.Internal = true;
  e.Resolved = true;
  EXPECT_EQ(ToJSON(e),
            R"({"start":4294967295,"uuid":"0123456789abcdef0123456789abcdef",)"
            R"("host":18446744073709551615,"type":"Redis Server Stall","category":"stall",)"
            R"("group":"g","metric":"redis.status.total_commands_processed","duration":3,)"
            R"("level":"warn","score":0.25,"digest":"18446744073709551615","message":"m",)"
            R"("meta":"x","action":"a","alert":7,"internal":true,"resolved":true})");
}

TEST(EventJSON, EmptyOptionalFieldsAreLeftOut) {
  Event e;
  e.Type = "Database Configuration Change";
  EXPECT_EQ(ToJSON(e), R"({"start":0,"uuid":"","host":0,"type":"Database Configuration Change",)"
                       R"("group":"","metric":"","duration":0,"level":"","score":0,"digest":"0",)"
                       R"("message":"","meta":""})");
}

TEST(EventJSON, TextsAreEscaped) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"<b>&", R"("\u003cb\u003e\u0026")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
      {"\xc0\xaf\xed\xa0\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},  // overlong, surrogate
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Event e;
    e.Message = c.in;
    const std::string json = ToJSON(e);
    const std::string key = R"("message":)";
    const size_t at = json.find(key) + key.size();
    EXPECT_EQ(json.substr(at, json.find(R"(,"meta")") - at), c.out);
  }
}

TEST(EventJSON, NumbersInTheirShortestFormAndNonFiniteAsNull) {
  Event e;
  e.Duration = 1e21;
  e.Score = std::numeric_limits<double>::quiet_NaN();
  const std::string json = ToJSON(e);
  EXPECT_NE(json.find(R"("duration":1e+21,)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("score":null,)"), std::string::npos) << json;
  e.Duration = 0.1;
  e.Score = -std::numeric_limits<double>::infinity();
  const std::string json2 = ToJSON(e);
  EXPECT_NE(json2.find(R"("duration":0.1,)"), std::string::npos) << json2;
  EXPECT_NE(json2.find(R"("score":null,)"), std::string::npos) << json2;
}

TEST(EventJSON, AppendsAfterExistingText) {
  Event e;
  std::string out = "[";
  AppendJSON(out, e);
  out += ",";
  AppendJSON(out, e);
  EXPECT_EQ(out, "[" + ToJSON(e) + "," + ToJSON(e));
}

}  // namespace
}  // namespace pd::apiclient
