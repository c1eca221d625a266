/*
 * Writes the API records as JSON by appending text to a caller's string, using the key and value
 * helpers of json_text.h. Each record type has an AppendJSON overload, and AppendList and
 * AppendMap pick the element's overload by type, so lists of records, maps of elements and plain
 * strings each share one loop. Only the Assert forms can fail, and only through AppendCompactJSON,
 * which checks a raw JSON text with nlohmann before copying it in compact form.
 */
#include "net/api_records.h"

#include <nlohmann/json.hpp>
#include <string_view>

#include "net/json_text.h"
#include "net/query_sample.h"

namespace pd::apiclient {

namespace {

void AppendJSON(std::string& out, const AgentTaskStatus& task) {
  out += '{';
  AppendJSONField(out, "name", task.Name);
  AppendJSONField(out, "status", task.Status);
  AppendJSONField(out, "event", task.Event);
  AppendJSONRaw(out, "ts", std::to_string(task.Ts));
  out += '}';
}

void AppendJSON(std::string& out, const ConfigElem& elem) {
  out += '{';
  AppendJSONKey(out, "value");
  if (elem.Value) {
    AppendJSONString(out, *elem.Value);
  } else {
    out += "null";
  }
  if (!elem.Source.empty()) AppendJSONField(out, "source", elem.Source);
  if (elem.Sensitive) AppendJSONRaw(out, "sensitive", "true");
  out += '}';
}

void AppendJSON(std::string& out, const Tag& tag) {
  out += '{';
  AppendJSONField(out, "key", tag.Key);
  AppendJSONField(out, "value", tag.Value);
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
    // A comma goes before every item but the first. The last character is '[' only right after the
    // bracket written above, since no complete JSON value ends in '['.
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
      // The backslash and the character after it are copied together, so an escaped quote never
      // ends the string.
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
  AppendJSONRaw(out, "pid", std::to_string(s.Pid));
  AppendJSONField(out, "version", s.Version);
  AppendJSONRaw(out, "started", std::to_string(s.Started));
  AppendJSONField(out, "sha", s.Sha);
  AppendJSONRaw(out, "ts", std::to_string(s.Ts));
  AppendJSONKey(out, "tasks");
  AppendList(out, s.Tasks);
  out += '}';
}

void AppendJSON(std::string& out, const AgentFeature& f) {
  out += '{';
  AppendJSONField(out, "name", f.Name);
  AppendJSONField(out, "description", f.Description);
  AppendJSONField(out, "state", f.State);
  AppendJSONField(out, "severity", f.Severity);
  AppendJSONField(out, "extra", f.StateExtra);
  // The emptiness check is made here because AppendMap would write null for an empty map; this way
  // the key is left out instead.
  if (!f.Attributes.empty()) {
    AppendJSONKey(out, "attributes");
    AppendMap(out, f.Attributes);
  }
  AppendJSONRaw(out, "ts", std::to_string(f.Ts));
  out += '}';
}

void AppendJSON(std::string& out, const ConfigData& config) {
  out += '{';
  AppendJSONKey(out, "Elems");
  AppendMap(out, config.Elems);
  out += '}';
}

void AppendJSON(std::string& out, const TagsPayload& tags) {
  out += '{';
  AppendJSONKey(out, "additions");
  AppendList(out, tags.Additions);
  AppendJSONKey(out, "removals");
  AppendList(out, tags.Removals);
  out += '}';
}

void AppendJSON(std::string& out, const std::map<std::string, std::string>& map) {
  AppendMap(out, map);
}

Status AppendJSON(std::string& out, const Assert& a) {
  out += '{';
  AppendJSONRaw(out, "id", std::to_string(a.ID));
  AppendJSONRaw(out, "host", std::to_string(a.Host));
  AppendJSONRaw(out, "assertType", std::to_string(a.AssertType));
  AppendJSONRaw(out, "checkTs", std::to_string(a.CheckTs));
  AppendJSONRaw(out, "lastSeen", std::to_string(a.LastSeen));
  AppendJSONRaw(out, "passed", a.Passed ? "true" : "false");
  // Suppressed is a uint8_t, which std::to_string promotes to int, so 3 is written as 3, not as a
  // character.
  AppendJSONRaw(out, "suppressed", std::to_string(a.Suppressed));
  AppendJSONRaw(out, "userSuppressed", std::to_string(a.UserSuppressed));
  AppendJSONField(out, "condition", a.Condition);
  AppendJSONField(out, "message", a.Message);
  AppendJSONField(out, "severity", a.Severity);
  if (a.ObjectsID != 0) AppendJSONRaw(out, "objectsID", std::to_string(a.ObjectsID));
  if (!a.Objects.empty()) {
    AppendJSONKey(out, "objects");
    // The raw text goes in unquoted as the value of "objects". On a bad text the error names the
    // assert's ID, and `out` keeps the partial object.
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

// This does not use AppendList, which cannot pass a failure on. The first assert that fails stops
// the list and leaves it unclosed in `out`.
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
