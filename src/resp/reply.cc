/*
 * Turns Response values into text results: an error already in the response is returned first.
 * Then the reply's type picks the outcome: its text, the nil error, a server error made from the
 * reply's line, or a type error naming the type through TypeName.
 */
#include "resp/reply.h"

#include <fmt/format.h>

#include <utility>

namespace pd::redis {

namespace {

const Error kNilReturned("kvwire: nil returned", ErrorKind::kGeneric);

}  // namespace

std::string_view TypeName(const Reply& r) {
  switch (r.type) {
    case ReplyType::kNil:
      return "<nil>";
    case ReplyType::kStatus:
      return "string";
    case ReplyType::kError:
      return "redis.Error";
    case ReplyType::kInteger:
      return "int64";
    case ReplyType::kBulk:
      return "[]uint8";
    case ReplyType::kArray:
      return "[]interface {}";
  }
  // Reached only for a type value outside the enumeration.
  return "<nil>";
}

Error ServerError(std::string_view text) {
  return Error(std::string(text), ErrorKind::kServerReply);
}

Result<std::string> String(const Response& r) {
  if (r.err) return *r.err;
  switch (r.reply.type) {
    case ReplyType::kBulk:
    case ReplyType::kStatus:
      return r.reply.str;
    case ReplyType::kNil:
      return kNilReturned;
    case ReplyType::kError:
      return ServerError(r.reply.str);
    default:
      return Error(
          fmt::format("kvwire: unexpected type for String, got type {}", TypeName(r.reply)));
  }
}

// Moves the text out for the two success types; every other case goes to the const overload, so
// errors are built in one place.
Result<std::string> String(Response&& r) {
  if (!r.err && (r.reply.type == ReplyType::kBulk || r.reply.type == ReplyType::kStatus)) {
    return std::move(r.reply.str);
  }
  return String(std::as_const(r));
}

StringsResult Strings(const Response& r) {
  if (r.err) return {{}, *r.err};
  switch (r.reply.type) {
    case ReplyType::kArray:
      break;
    case ReplyType::kNil:
      return {{}, kNilReturned};
    case ReplyType::kError:
      return {{}, ServerError(r.reply.str)};
    default:
      return {{},
              Error(fmt::format("kvwire: unexpected type for {}, got type {}", "Strings",
                                TypeName(r.reply)))};
  }
  StringsResult out;
  out.values.reserve(r.reply.elements.size());
  for (const Reply& e : r.reply.elements) {
    // A nil element and an empty bulk string both give an empty text.
    if (e.type == ReplyType::kNil) {
      out.values.emplace_back();
    } else if (e.type == ReplyType::kBulk || e.type == ReplyType::kStatus) {
      out.values.push_back(e.str);
    } else {
      // The texts converted so far stay in out.values.
      out.err = Error(
          fmt::format("kvwire: unexpected element type for Strings, got type {}", TypeName(e)));
      return out;
    }
  }
  return out;
}

}  // namespace pd::redis
