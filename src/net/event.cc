#include "net/event.h"

#include <cmath>
#include <string_view>

#include "base/text.h"
#include "net/json_text.h"

namespace pd::apiclient {

namespace {

void AppendFloat(std::string& out, double v) {
  out += std::isfinite(v) ? text::FormatFloatJSON(v) : "null";
}

void AppendKey(std::string& out, std::string_view key) {
  if (out.back() != '{') out += ',';
  out += '"';
  out += key;
  out += "\":";
}

// A number or literal written as it is.
void AppendRaw(std::string& out, std::string_view key, std::string_view json) {
  AppendKey(out, key);
  out += json;
}

void AppendStringField(std::string& out, std::string_view key, std::string_view value) {
  AppendKey(out, key);
  AppendJSONString(out, value);
}

}  // namespace

void AppendJSON(std::string& out, const Event& e) {
  out += '{';
  AppendRaw(out, "start", std::to_string(e.Start));
  AppendStringField(out, "uuid", e.UUID);
  AppendRaw(out, "host", std::to_string(e.Host));
  AppendStringField(out, "type", e.Type);
  if (!e.Category.empty()) AppendStringField(out, "category", e.Category);
  AppendStringField(out, "group", e.Group);
  AppendStringField(out, "metric", e.Metric);
  AppendKey(out, "duration");
  AppendFloat(out, e.Duration);
  AppendStringField(out, "level", e.Level);
  AppendKey(out, "score");
  AppendFloat(out, e.Score);
  AppendStringField(out, "digest", std::to_string(e.Digest));
  AppendStringField(out, "message", e.Message);
  AppendStringField(out, "meta", e.Meta);
  if (!e.Action.empty()) AppendStringField(out, "action", e.Action);
  if (e.Alert != 0) AppendRaw(out, "alert", std::to_string(e.Alert));
  if (e.Internal) AppendRaw(out, "internal", "true");
  if (e.Resolved) AppendRaw(out, "resolved", "true");
  out += '}';
}

std::string ToJSON(const Event& event) {
  std::string out;
  AppendJSON(out, event);
  return out;
}

}  // namespace pd::apiclient
