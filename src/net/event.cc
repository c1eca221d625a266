/*
 * Writes an Event as one JSON object through the json_text helpers, reads one back with
 * nlohmann::json, and formats one for log lines. AppendJSON emits the members in a fixed order and
 * relies on AppendJSONKey to place commas after the opening brace; ToJSON only wraps it in a fresh
 * string. EventFromJSON rejects NUL bytes, parses the whole text, requires an object, then passes
 * each non-null member to ReadMember, which routes by key to typed readers. Those readers report
 * only the key and the JSON kind, so no input text reaches an error.
 */
#include "net/event.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/text.h"
#include "net/json_text.h"

namespace pd::apiclient {

// "start", "host" and "alert" are written raw as bare numbers, while "digest" goes through
// AppendJSONField, so 42 is written as the quoted string "42".
void AppendJSON(std::string& out, const Event& e) {
  out += '{';
  AppendJSONRaw(out, "start", std::to_string(e.Start));
  AppendJSONField(out, "uuid", e.UUID);
  AppendJSONRaw(out, "host", std::to_string(e.Host));
  AppendJSONField(out, "type", e.Type);
  if (!e.Category.empty()) AppendJSONField(out, "category", e.Category);
  AppendJSONField(out, "group", e.Group);
  AppendJSONField(out, "metric", e.Metric);
  // AppendJSONFloat writes null for NaN or an infinity, so a non-finite duration or score still
  // yields valid JSON.
  AppendJSONKey(out, "duration");
  AppendJSONFloat(out, e.Duration);
  AppendJSONField(out, "level", e.Level);
  AppendJSONKey(out, "score");
  AppendJSONFloat(out, e.Score);
  AppendJSONField(out, "digest", std::to_string(e.Digest));
  AppendJSONField(out, "message", e.Message);
  AppendJSONField(out, "meta", e.Meta);
  // Optional members are left out at their defaults, so reading the output back restores the same
  // values.
  if (!e.Action.empty()) AppendJSONField(out, "action", e.Action);
  if (e.Alert != 0) AppendJSONRaw(out, "alert", std::to_string(e.Alert));
  if (e.Internal) AppendJSONRaw(out, "internal", "true");
  if (e.Resolved) AppendJSONRaw(out, "resolved", "true");
  out += '}';
}

std::string ToJSON(const Event& event) {
  std::string out;
  AppendJSON(out, event);
  return out;
}

namespace {

using nlohmann::json;

// The message carries the quoted key and the JSON type name, never the value itself.
Error WrongType(std::string_view key, std::string_view want, const json& got) {
  return Error(
      fmt::format("event field {}: want {}, got {}", text::Quote(key), want, got.type_name()),
      ErrorKind::kSyntax);
}

Result<void> ReadText(std::string_view key, const json& v, std::string& out) {
  if (!v.is_string()) return WrongType(key, "string", v);
  out = v.get<std::string>();
  return {};
}

Result<void> ReadFlag(std::string_view key, const json& v, bool& out) {
  if (!v.is_boolean()) return WrongType(key, "boolean", v);
  out = v.get<bool>();
  return {};
}

Result<void> ReadFloat(std::string_view key, const json& v, double& out) {
  if (!v.is_number()) return WrongType(key, "number", v);
  out = v.get<double>();
  return {};
}

template <class T>
Result<void> ReadUnsigned(std::string_view key, const json& v, T& out) {
  // is_number_unsigned rejects negative and fractional numbers before get<uint64_t> runs; the
  // range check then fits T. For uint32_t Start, 4294967296 fails as "unsigned 32-bit integer".
  if (!v.is_number_unsigned() || v.get<uint64_t>() > std::numeric_limits<T>::max()) {
    return WrongType(key, fmt::format("unsigned {}-bit integer", 8 * sizeof(T)), v);
  }
  out = static_cast<T>(v.get<uint64_t>());
  return {};
}

// "digest" travels as a decimal number inside a string; a bare number is taken as well.
Result<void> ReadDigest(const json& v, uint64_t& out) {
  // A bare number is read as a full uint64_t; a string goes through text::ParseUint, and its
  // failure gets a fixed message so the string is not echoed.
  if (!v.is_string()) return ReadUnsigned("digest", v, out);
  Result<uint64_t> n = text::ParseUint(v.get<std::string>());
  if (!n) return Error("event field \"digest\": not a decimal number", ErrorKind::kSyntax);
  out = *n;
  return {};
}

Result<void> ReadMember(std::string_view key, const json& v, Event& e) {
  const std::string_view k = key;
  if (k == "start") return ReadUnsigned(key, v, e.Start);
  if (k == "uuid") return ReadText(key, v, e.UUID);
  if (k == "host") return ReadUnsigned(key, v, e.Host);
  if (k == "type") return ReadText(key, v, e.Type);
  if (k == "category") return ReadText(key, v, e.Category);
  if (k == "group") return ReadText(key, v, e.Group);
  if (k == "metric") return ReadText(key, v, e.Metric);
  if (k == "duration") return ReadFloat(key, v, e.Duration);
  if (k == "level") return ReadText(key, v, e.Level);
  if (k == "score") return ReadFloat(key, v, e.Score);
  if (k == "digest") return ReadDigest(v, e.Digest);
  if (k == "message") return ReadText(key, v, e.Message);
  if (k == "meta") return ReadText(key, v, e.Meta);
  if (k == "action") return ReadText(key, v, e.Action);
  if (k == "alert") return ReadUnsigned(key, v, e.Alert);
  if (k == "internal") return ReadFlag(key, v, e.Internal);
  if (k == "resolved") return ReadFlag(key, v, e.Resolved);
  // Unknown keys end here with success, so they are skipped without error.
  return {};
}

}  // namespace

Result<Event> EventFromJSON(std::string_view text) {
  // nlohmann stops at a NUL byte as if the text ended there; JSON never holds one.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    // Only the offset is reported, e.g. "a\0b" gives offset 1.
    return Error(fmt::format("invalid JSON: NUL byte at offset {}", nul), ErrorKind::kSyntax);
  }
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::parse_error& e) {
    // The library's own message quotes the bytes it read last; only the offset is kept.
    if (e.byte > text.size()) return Error("unexpected end of JSON input", ErrorKind::kEOF);
    return Error(fmt::format("invalid JSON at byte {}", e.byte), ErrorKind::kSyntax);
  } catch (const json::exception&) {
    // Any other library exception is reported with a fixed text, so nothing from the input appears
    // in it.
    return Error("invalid JSON: a number out of range", ErrorKind::kSyntax);
  }
  if (!doc.is_object()) {
    return Error(fmt::format("want a JSON object, got {}", doc.type_name()), ErrorKind::kSyntax);
  }
  Event event;
  for (const auto& [key, value] : doc.items()) {
    // A null leaves the field at its default, just as an absent key does.
    if (value.is_null()) continue;
    Result<void> read = ReadMember(key, value, event);
    // Reading stops at the first bad member and discards the partly filled event.
    if (!read) return read.error();
  }
  return event;
}

// Text fields are quoted with text::Quote and numbers are printed bare; the doubled braces are
// literal braces in fmt.
std::string FormatEvent(const Event& e) {
  return fmt::format(
      "apiclient.Event{{Start:{}, UUID:{}, Host:{}, Type:{}, Category:{}, Group:{}, Metric:{}, "
      "Duration:{}, Level:{}, Score:{}, Digest:{}, Message:{}, Meta:{}, Action:{}, Alert:{}, "
      "Internal:{}, Resolved:{}}}",
      e.Start, text::Quote(e.UUID), e.Host, text::Quote(e.Type), text::Quote(e.Category),
      text::Quote(e.Group), text::Quote(e.Metric), text::FormatFloatG(e.Duration),
      text::Quote(e.Level), text::FormatFloatG(e.Score), e.Digest, text::Quote(e.Message),
      text::Quote(e.Meta), text::Quote(e.Action), e.Alert, text::FormatBool(e.Internal),
      text::FormatBool(e.Resolved));
}

}  // namespace pd::apiclient
