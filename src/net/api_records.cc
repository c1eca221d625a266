#include "net/api_records.h"

#include <nlohmann/json.hpp>
#include <string_view>

#include "net/json_text.h"
#include "net/query_sample.h"

namespace pd::apiclient {

namespace {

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

void AppendJSON(std::string& out, const AgentTaskStatus& task) {
  out += '{';
  AppendStringField(out, "name", task.Name);
  AppendStringField(out, "status", task.Status);
  AppendStringField(out, "event", task.Event);
  AppendRaw(out, "ts", std::to_string(task.Ts));
  out += '}';
}

void AppendJSON(std::string& out, const ConfigElem& elem) {
  out += '{';
  AppendKey(out, "value");
  if (elem.Value) {
    AppendJSONString(out, *elem.Value);
  } else {
    out += "null";
  }
  if (!elem.Source.empty()) AppendStringField(out, "source", elem.Source);
  if (elem.Sensitive) AppendRaw(out, "sensitive", "true");
  out += '}';
}

void AppendJSON(std::string& out, const Tag& tag) {
  out += '{';
  AppendStringField(out, "key", tag.Key);
  AppendStringField(out, "value", tag.Value);
  out += '}';
}

void AppendJSON(std::string& out, const std::string& s) { AppendJSONString(out, s); }

template <class Range>
void AppendList(std::string& out, const Range& items) {
  if (items.empty()) {
    out += "null";
    return;
  }
  out += '[';
  for (const auto& item : items) {
    if (out.back() != '[') out += ',';
    AppendJSON(out, item);
  }
  out += ']';
}

// Map keys come sorted from std::map, as the API's peers write them.
template <class V>
void AppendMap(std::string& out, const std::map<std::string, V>& map) {
  if (map.empty()) {
    out += "null";
    return;
  }
  out += '{';
  for (const auto& [key, value] : map) {
    if (out.back() != '{') out += ',';
    AppendJSONString(out, key);
    out += ':';
    AppendJSON(out, value);
  }
  out += '}';
}

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Copies the string that starts at raw[i] (the opening quote) with the markup characters escaped;
// returns the index after its closing quote. `raw` is valid JSON, so the string is terminated.
std::size_t AppendEscapedString(std::string& out, std::string_view raw, std::size_t i) {
  out += raw[i++];
  while (i < raw.size() && raw[i] != '"') {
    const char c = raw[i];
    if (c == '\\') {
      out += raw.substr(i, 2);
      i += 2;
    } else if (c == '<' || c == '>' || c == '&') {
      out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
      ++i;
    } else if (raw.substr(i, 3) == "\u2028" || raw.substr(i, 3) == "\u2029") {
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 3;
    } else {
      out += c;
      ++i;
    }
  }
  out += '"';
  return i + 1;
}

}  // namespace

void AppendJSON(std::string& out, const AgentStatus& s) {
  out += '{';
  AppendRaw(out, "pid", std::to_string(s.Pid));
  AppendStringField(out, "version", s.Version);
  AppendRaw(out, "started", std::to_string(s.Started));
  AppendStringField(out, "sha", s.Sha);
  AppendRaw(out, "ts", std::to_string(s.Ts));
  AppendKey(out, "tasks");
  AppendList(out, s.Tasks);
  out += '}';
}

void AppendJSON(std::string& out, const AgentFeature& f) {
  out += '{';
  AppendStringField(out, "name", f.Name);
  AppendStringField(out, "description", f.Description);
  AppendStringField(out, "state", f.State);
  AppendStringField(out, "severity", f.Severity);
  AppendStringField(out, "extra", f.StateExtra);
  if (!f.Attributes.empty()) {
    AppendKey(out, "attributes");
    AppendMap(out, f.Attributes);
  }
  AppendRaw(out, "ts", std::to_string(f.Ts));
  out += '}';
}

void AppendJSON(std::string& out, const ConfigData& config) {
  out += '{';
  AppendKey(out, "Elems");
  AppendMap(out, config.Elems);
  out += '}';
}

void AppendJSON(std::string& out, const TagsPayload& tags) {
  out += '{';
  AppendKey(out, "additions");
  AppendList(out, tags.Additions);
  AppendKey(out, "removals");
  AppendList(out, tags.Removals);
  out += '}';
}

void AppendJSON(std::string& out, const std::map<std::string, std::string>& map) {
  AppendMap(out, map);
}

Status AppendJSON(std::string& out, const Assert& a) {
  out += '{';
  AppendRaw(out, "id", std::to_string(a.ID));
  AppendRaw(out, "host", std::to_string(a.Host));
  AppendRaw(out, "assertType", std::to_string(a.AssertType));
  AppendRaw(out, "checkTs", std::to_string(a.CheckTs));
  AppendRaw(out, "lastSeen", std::to_string(a.LastSeen));
  AppendRaw(out, "passed", a.Passed ? "true" : "false");
  AppendRaw(out, "suppressed", std::to_string(a.Suppressed));
  AppendRaw(out, "userSuppressed", std::to_string(a.UserSuppressed));
  AppendStringField(out, "condition", a.Condition);
  AppendStringField(out, "message", a.Message);
  AppendStringField(out, "severity", a.Severity);
  if (a.ObjectsID != 0) AppendRaw(out, "objectsID", std::to_string(a.ObjectsID));
  if (!a.Objects.empty()) {
    AppendKey(out, "objects");
    if (Status s = AppendCompactJSON(out, a.Objects); !s) {
      return s.error().Wrap(fmt::format("assert {} objects", a.ID));
    }
  }
  out += '}';
  return {};
}

void AppendJSON(std::string& out, std::span<const AgentFeature> features) {
  AppendList(out, features);
}

void AppendJSON(std::string& out, std::span<const QuerySample> samples) {
  AppendList(out, samples);
}

Status AppendJSON(std::string& out, std::span<const Assert> asserts) {
  if (asserts.empty()) {
    out += "null";
    return {};
  }
  out += '[';
  for (const Assert& a : asserts) {
    if (out.back() != '[') out += ',';
    if (Status s = AppendJSON(out, a); !s) return s;
  }
  out += ']';
  return {};
}

Status AppendCompactJSON(std::string& out, std::string_view raw) {
  // nlohmann stops at a NUL byte as if the text ended there; JSON never holds one.
  if (raw.find('\0') != std::string_view::npos || !nlohmann::json::accept(raw)) {
    return Error("not a valid JSON value", ErrorKind::kSyntax);
  }
  for (std::size_t i = 0; i < raw.size();) {
    if (raw[i] == '"') {
      i = AppendEscapedString(out, raw, i);
    } else {
      if (!IsJSONSpace(raw[i])) out += raw[i];
      ++i;
    }
  }
  return {};
}

}  // namespace pd::apiclient
