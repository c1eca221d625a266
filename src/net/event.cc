#include "net/event.h"

#include <string_view>

#include "base/text.h"
#include "net/json_text.h"

namespace pd::apiclient {

void AppendJSON(std::string& out, const Event& e) {
  out += '{';
  AppendJSONRaw(out, "start", std::to_string(e.Start));
  AppendJSONField(out, "uuid", e.UUID);
  AppendJSONRaw(out, "host", std::to_string(e.Host));
  AppendJSONField(out, "type", e.Type);
  if (!e.Category.empty()) AppendJSONField(out, "category", e.Category);
  AppendJSONField(out, "group", e.Group);
  AppendJSONField(out, "metric", e.Metric);
  AppendJSONKey(out, "duration");
  AppendJSONFloat(out, e.Duration);
  AppendJSONField(out, "level", e.Level);
  AppendJSONKey(out, "score");
  AppendJSONFloat(out, e.Score);
  AppendJSONField(out, "digest", std::to_string(e.Digest));
  AppendJSONField(out, "message", e.Message);
  AppendJSONField(out, "meta", e.Meta);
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

}  // namespace pd::apiclient
