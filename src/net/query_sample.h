// The query sample: one query the sniffer saw, as it arrives on the sniffer link and as the API
// receives it. This module reads samples from the sniffer's stream (gob.h) and writes them in the
// API's JSON form; the intake, the forwarder and the API client pass them along.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/gob.h"

namespace pd::apiclient {

struct RuleResult {
  std::string Id;
  std::string Message;
  bool operator==(const RuleResult&) const = default;
};

struct ExplainError {
  int64_t Code = 0;
  std::string CodeStr;
  std::string Message;
  bool operator==(const ExplainError&) const = default;
};

struct QuerySample {
  uint64_t Query = 0;  // the query id
  std::string Database;
  std::string User;
  std::string Origin;
  std::string ApplicationName;
  uint64_t Host = 0;
  uint32_t Ts = 0;  // Unix seconds
  double Latency = 0;
  std::string Text;  // the query text, a byte string; empty is written as null
  bool Truncated = false;
  std::string SampleError;
  uint32_t SampleWarnings = 0;
  // Normally text; the sniffer may send a value of another kind, which is forwarded as its JSON
  // equivalent. Absent: no plan.
  std::optional<gob::Value> Plan;
  std::vector<RuleResult> FailedRules;  // empty is written as null
  std::optional<apiclient::ExplainError> ExplainError;
  std::string ConnectionId;
  std::map<std::string, std::string> Internal;  // values are byte strings; never sent to the API
  std::string TextEmptyReason;

  bool operator==(const QuerySample&) const = default;
};

// Reads the next sample from a sniffer stream. Fields are matched by name; fields this record does
// not know are skipped and fields the stream leaves out keep their zero value. Errors: the
// decoder's (including "EOF" at the clean end of the stream), and kind kProtocol for a value that
// is not a record or a field of the wrong kind or range, e.g. "query sample field Ts: value
// 4294967296 out of range for a 32-bit unsigned integer". The decoder stays usable after a field
// error: the next value is the next sample.
Result<QuerySample> ReadQuerySample(gob::Decoder& decoder);

// The sample as one JSON object: keys in the API's order, "<", ">" and "&" escaped as \u003c,
// \u003e, \u0026, byte strings in Base64.
std::string ToJSON(const QuerySample& sample);
// Appends the same to `out`, for bodies that list many samples.
void AppendJSON(std::string& out, const QuerySample& sample);

}  // namespace pd::apiclient
