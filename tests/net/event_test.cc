/*
 * Pins the exact bytes of the Event wire format. ToJSON and AppendJSON write one object in a fixed
 * key order, EventFromJSON reads it back, and FormatEvent prints a debug form. The tests cover
 * keys dropped at zero values, text escaping and invalid UTF-8, number forms, and decode errors
 * that report positions without echoing the input.
 */
#include "net/event.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace pd::apiclient {
namespace {

// Every field set, the numbers at their largest.
Event FullEvent() {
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
  // Host holds the same largest 64-bit value, so the expected text shows host written as a bare
  // number but digest as a quoted decimal string.
  e.Digest = 18446744073709551615ull;
  e.Message = "m";
  e.Meta = "x";
  e.Action = "a";
  e.Alert = 7;
  e.Internal = true;
  e.Resolved = true;
  return e;
}

TEST(EventJSON, EveryFieldInTheServiceOrder) {
  Event e = FullEvent();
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
  // Only category, action, alert, internal and resolved vanish at empty, zero or false. The other
  // keys are written even when empty, and digest 0 still prints as "0".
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
    // Cuts the value out between the message key and the ,"meta" key, which relies on meta always
    // being written right after message.
    const size_t at = json.find(key) + key.size();
    EXPECT_EQ(json.substr(at, json.find(R"(,"meta")") - at), c.out);
  }
}

TEST(EventJSON, NumbersInTheirShortestFormAndNonFiniteAsNull) {
  Event e;
  // 1e21 switches to exponent form as 1e+21 while 0.1 stays 0.1. NaN and the infinities, which
  // JSON cannot hold, both become null.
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

TEST(EventFromJSON, ReadsWhatToJSONWrites) {
  Event e = FullEvent();
  e.Metric = "<&>\u2028";
  e.Duration = 0.1;
  e.Message = "line\nbreak";
  Result<Event> back = EventFromJSON(ToJSON(e) + "\n");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, e);

  // Unknown keys with any value are skipped and null is accepted for score. Digest may also come
  // as a bare number, though ToJSON always quotes it.
  Result<Event> other = EventFromJSON(R"({"start":5,"digest":12,"score":null,"extra":[1]})");
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(other->Start, 5u);
  EXPECT_EQ(other->Digest, 12u) << "a bare number is taken too";
}

TEST(EventFromJSON, ErrorsNeverQuoteTheInput) {
  struct Case {
    std::string input;
    std::string error;
  };
  // Exact message equality proves no SECRET text reaches an error. The object {"uuid":"a"} is 12
  // bytes, so the S after the space is byte 14 counting from 1. The NUL follows 15 bytes and is
  // reported at offset 15, counting from 0.
  const Case cases[] = {
      {"SECRET-root:x:0:0", "invalid JSON at byte 1"},
      {R"({"uuid":"SECRET")", "unexpected end of JSON input"},
      {R"({"uuid":"a"} SECRET)", "invalid JSON at byte 14"},
      {std::string("{\"uuid\":\"SECRET\0\"}", 18), "invalid JSON: NUL byte at offset 15"},
      {R"(["SECRET"])", "want a JSON object, got array"},
      {R"({"start":-1})", R"(event field "start": want unsigned 32-bit integer, got number)"},
      {R"({"start":4294967296})",
       R"(event field "start": want unsigned 32-bit integer, got number)"},
      {R"({"uuid":["SECRET"]})", R"(event field "uuid": want string, got array)"},
      {R"({"digest":"SECRET"})", R"(event field "digest": not a decimal number)"},
      {R"({"resolved":"SECRET"})", R"(event field "resolved": want boolean, got string)"},
      {R"({"score":"SECRET"})", R"(event field "score": want number, got string)"},
  };
  for (const Case& c : cases) {
    Result<Event> got = EventFromJSON(c.input);
    ASSERT_FALSE(got) << c.input;
    EXPECT_EQ(got.error().message(), c.error) << c.input;
  }
}

TEST(FormatEvent, FieldNamesAndQuotedTexts) {
  Event e;
  e.Start = 1700000000;
  e.UUID = "u1";
  e.Host = 42;
  e.Type = "Fault";
  e.Score = 0.5;
  e.Message = "a \"b\"";
  EXPECT_EQ(FormatEvent(e),
            R"(apiclient.Event{Start:1700000000, UUID:"u1", Host:42, Type:"Fault", Category:"", )"
            R"(Group:"", Metric:"", Duration:0, Level:"", Score:0.5, Digest:0, )"
            R"(Message:"a \"b\"", Meta:"", Action:"", Alert:0, Internal:false, Resolved:false})");
}

}  // namespace
}  // namespace pd::apiclient
