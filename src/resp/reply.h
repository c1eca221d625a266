// Redis replies as values, and the helpers that turn them into text.
//
// A `Reply` is one RESP2 reply of any kind: nil, simple string, server error, integer, bulk
// string or array. `Response` is what a command gives back: a reply and, separately, an error,
// because a pipelined command can succeed while an earlier reply in the same round trip was a
// server error. `String` and `Strings` are what the samplers use to read INFO and CONFIG GET.
// Values only; no thread-safety concerns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pd::redis {

enum class ReplyType : uint8_t { kNil, kStatus, kError, kInteger, kBulk, kArray };

struct Reply {
  ReplyType type = ReplyType::kNil;
  int64_t integer = 0;          // kInteger
  std::string str;              // kStatus and kError text, kBulk bytes
  std::vector<Reply> elements;  // kArray

  static Reply Nil() { return Reply{}; }
  static Reply Status(std::string_view s) {
    return Reply{ReplyType::kStatus, 0, std::string(s), {}};
  }
  static Reply ErrorReply(std::string_view s) {
    return Reply{ReplyType::kError, 0, std::string(s), {}};
  }
  static Reply Integer(int64_t v) { return Reply{ReplyType::kInteger, v, {}, {}}; }
  static Reply Bulk(std::string_view s) { return Reply{ReplyType::kBulk, 0, std::string(s), {}}; }
  static Reply Array(std::vector<Reply> e) { return Reply{ReplyType::kArray, 0, {}, std::move(e)}; }

  bool operator==(const Reply&) const = default;
};

// The name messages print for "%T" of a reply: "<nil>", "string", "redis.Error", "int64",
// "[]uint8", "[]interface {}".
std::string_view TypeName(const Reply& r);

// A server error reply as an error value (kind kServerReply, text exactly the server's line).
Error ServerError(std::string_view text);

// A reply and an error; both may be set (see above).
struct Response {
  Reply reply;
  std::optional<Error> err;

  bool ok() const { return !err.has_value(); }
};

// Text of a bulk or simple-string reply. An incoming error is given back unchanged; nil gives
// "kvwire: nil returned"; a server error reply is given back as the error.
Result<std::string> String(const Response& r);
// The same, taking the text out of a response that is done with (an INFO reply is kilobytes).
Result<std::string> String(Response&& r);

// Texts of an array reply of bulk or simple strings; nil elements give empty texts. On an element
// of another kind the error comes with the texts converted so far, so this is not a Result.
struct StringsResult {
  std::vector<std::string> values;
  std::optional<Error> err;

  bool ok() const { return !err.has_value(); }
};
StringsResult Strings(const Response& r);

}  // namespace pd::redis
