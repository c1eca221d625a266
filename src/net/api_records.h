// The API's records that the agent's own modules fill: the check-in body, feature states, the
// configuration report, asserts and tags; and the answer those modules judge a request by. The API
// client writes them as JSON (apiclient.h); the modules that fill them (check-in, features,
// configuration, tags) need only these plain values. The event and query sample records have
// headers of their own (event.h, query_sample.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pd::apiclient {

struct QuerySample;  // query_sample.h

// The API's answer to a request: the HTTP code and the status text ("500 Internal Server Error").
struct HttpAnswer {
  int Code = 0;
  std::string Status;

  bool operator==(const HttpAnswer&) const = default;
};

// One task's line in a check-in.
struct AgentTaskStatus {
  std::string Name;
  std::string Status;
  std::string Event;  // the message given with the last status
  uint32_t Ts = 0;    // Unix seconds of the last change

  bool operator==(const AgentTaskStatus&) const = default;
};

// The check-in body.
struct AgentStatus {
  int Pid = 0;
  std::string Version;
  uint32_t Started = 0;  // Unix seconds
  std::string Sha;
  uint32_t Ts = 0;  // Unix seconds
  std::vector<AgentTaskStatus> Tasks;

  bool operator==(const AgentStatus&) const = default;
};

// One feature's state, as published in the features list.
struct AgentFeature {
  std::string Name;
  std::string Description;
  std::string State;
  std::string Severity;
  std::string StateExtra;
  std::map<std::string, std::string> Attributes;  // left out of the JSON when empty
  uint32_t Ts = 0;                                // Unix seconds

  bool operator==(const AgentFeature&) const = default;
};

// One option in the configuration report.
struct ConfigElem {
  std::optional<std::string> Value;  // absent is written as null
  std::string Source;                // left out when empty
  bool Sensitive = false;            // left out when false

  bool operator==(const ConfigElem&) const = default;
};

// The configuration report: option name -> element, under the key "Elems".
struct ConfigData {
  std::map<std::string, ConfigElem> Elems;

  bool operator==(const ConfigData&) const = default;
};

struct Assert {
  uint64_t ID = 0;
  uint64_t Host = 0;
  uint32_t AssertType = 0;
  uint32_t CheckTs = 0;
  uint32_t LastSeen = 0;
  bool Passed = false;
  uint8_t Suppressed = 0;
  uint32_t UserSuppressed = 0;
  std::string Condition;
  std::string Message;
  std::string Severity;
  uint64_t ObjectsID = 0;  // left out when 0
  std::string Objects;     // raw JSON, written unquoted; left out when empty

  bool operator==(const Assert&) const = default;
};

struct Tag {
  std::string Key;
  std::string Value;

  bool operator==(const Tag&) const = default;
};

struct TagsPayload {
  std::vector<Tag> Additions;         // empty is written as null
  std::vector<std::string> Removals;  // empty is written as null

  bool operator==(const TagsPayload&) const = default;
};

// JSON forms as the API reads them (api_records.cc): keys in the API's order, map keys sorted,
// empty lists and maps written as null, "<", ">" and "&" escaped as \u003c, \u003e, \u0026.
void AppendJSON(std::string& out, const AgentStatus& status);
void AppendJSON(std::string& out, const AgentFeature& feature);
void AppendJSON(std::string& out, const ConfigData& config);
void AppendJSON(std::string& out, const TagsPayload& tags);
void AppendJSON(std::string& out, const std::map<std::string, std::string>& map);
// Fails when `Objects` is not empty and not one valid JSON value; `out` is then unspecified.
Status AppendJSON(std::string& out, const Assert& record);
// The request bodies that are lists: "[...]", or null when empty.
void AppendJSON(std::string& out, std::span<const AgentFeature> features);
void AppendJSON(std::string& out, std::span<const QuerySample> samples);
Status AppendJSON(std::string& out, std::span<const Assert> asserts);

// Appends `raw`, a text that should already be JSON, in compact form: whitespace between tokens
// dropped and "<", ">", "&", U+2028 and U+2029 inside strings escaped as above. An error (kind
// kSyntax) and nothing appended when `raw` is not exactly one valid JSON value, so a peer's text
// can never break the body it is embedded in.
Status AppendCompactJSON(std::string& out, std::string_view raw);

}  // namespace pd::apiclient
