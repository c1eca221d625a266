// The API's event record: what the samplers raise (server restarts, configuration changes,
// connection errors, stalls) and the event reporter hands to the events service, and its JSON form
// as the service reads it. A plain value; not synchronised.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pd::apiclient {

struct Event {
  uint32_t Start = 0;  // Unix seconds
  std::string UUID;
  uint64_t Host = 0;
  std::string Type;
  std::string Category;
  std::string Group;
  std::string Metric;
  double Duration = 0;
  std::string Level;
  double Score = 0;
  uint64_t Digest = 0;
  std::string Message;
  std::string Meta;
  std::string Action;
  uint32_t Alert = 0;
  bool Internal = false;
  bool Resolved = false;

  bool operator==(const Event&) const = default;
};

// The event as one JSON object: keys in the service's order; "category" and "action" left out
// when empty, "alert" when 0, "internal" and "resolved" when false; "digest" as a decimal number
// inside a string; "<", ">" and "&" escaped as \u003c, \u003e, \u0026; bytes that are not UTF-8
// written as U+FFFD; a duration or score that is not finite written as null.
std::string ToJSON(const Event& event);
// Appends the same to `out`, for bodies that carry several events.
void AppendJSON(std::string& out, const Event& event);

// Reads one event in that form, as the host's other agents write it into their fault files: unknown
// keys and null values skipped, "digest" as a decimal
// number inside a string (or a bare number). A syntax error names only its byte offset and a wrong
// type only its key and kind, never the input's text, so that the error can be logged whatever the
// input held.
Result<Event> EventFromJSON(std::string_view json);

// The event as a record with its field names and its texts quoted, for log lines:
// apiclient.Event{Start:1700000000, UUID:"...", ..., Resolved:false}.
std::string FormatEvent(const Event& event);

}  // namespace pd::apiclient
