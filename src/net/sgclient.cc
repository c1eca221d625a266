/*
 * Encodes gateway query samples into the JSON request body and decodes the gateway's answer into a
 * SaveSamplesResponse, using the shared apirequest machinery for the HTTP side. Package holds one
 * process-wide Endpoint. Each Client constructor copies its base URI and version, so SetBaseURI
 * and SetAPIVersion only affect clients made after them. SaveSamples builds the whole body before
 * any request, so a bad plan fails without traffic. The decoder from ResponseInto writes straight
 * into the SaveSamplesResponse that SaveSamples then returns.
 */
#include "net/sgclient.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "net/api_records.h"
#include "net/json_text.h"

namespace pd::sgclient {

namespace {

apirequest::Endpoint& Package() {
  // Built on the first call, under C++ thread-safe static initialisation, and never destroyed, so
  // it stays usable for every Client and for any code that runs at exit.
  static auto* endpoint = new apirequest::Endpoint("https://127.0.0.1:1237", "v1");  // never freed
  return *endpoint;
}

// An empty plan becomes null. Otherwise the text is rewritten in compact form, and a text that is
// not valid JSON returns the failure of AppendCompactJSON unchanged.
Status AppendJSON(std::string& out, const RawJsonString& raw) {
  if (raw.json.empty()) {
    out += "null";
    return {};
  }
  return apiclient::AppendCompactJSON(out, raw.json);
}

// Keys go in the order text, plan, planErrMsg, then pdsgId only when set. On a plan failure it
// returns with the object left open; the caller discards that body.
Status AppendJSON(std::string& out, const QuerySample& s) {
  out += "{\"text\":";
  apiclient::AppendJSONString(out, s.Text);
  out += ",\"plan\":";
  if (Status plan = AppendJSON(out, s.Plan); !plan) return plan;
  out += ",\"planErrMsg\":";
  apiclient::AppendJSONString(out, s.PlanErrMsg);
  if (!s.PdSgID.empty()) {
    out += ",\"pdsgId\":";
    apiclient::AppendJSONString(out, s.PdSgID);
  }
  out += '}';
  return {};
}

// An absent or null key leaves `out` untouched, so the field keeps its default of 0. A non-integer
// number such as 1.5 is reported as a "fraction"; any other kind is reported by its JSON type
// name.
Status IntegerField(const nlohmann::json& answer, const char* key, int64_t& out) {
  const auto it = answer.find(key);
  if (it == answer.end() || it->is_null()) return {};
  if (!it->is_number_integer()) {
    return Error(fmt::format("answer field \"{}\" is a JSON {}, not an integer", key,
                             it->is_number() ? "fraction" : it->type_name()),
                 ErrorKind::kProtocol);
  }
  out = it->is_number_unsigned() ? static_cast<int64_t>(it->get<uint64_t>()) : it->get<int64_t>();
  return {};
}

// Ids are appended in answer order. The first item that is not a string stops the loop with its
// index, and items before it stay in `out`: ["a",1] fails at item 1 with "a" already pushed.
Status SampleIdsField(const nlohmann::json& answer, std::vector<std::string>& out) {
  const auto it = answer.find("hashes");
  if (it == answer.end() || it->is_null()) return {};
  if (!it->is_array()) {
    return Error(fmt::format("answer field \"hashes\" is a JSON {}, not a list", it->type_name()),
                 ErrorKind::kProtocol);
  }
  for (std::size_t i = 0; i < it->size(); ++i) {
    const nlohmann::json& id = (*it)[i];
    if (!id.is_string()) {
      return Error(fmt::format("answer field \"hashes\" item {} is a JSON {}, not a text", i,
                               id.type_name()),
                   ErrorKind::kProtocol);
    }
    out.push_back(id.get<std::string>());
  }
  return {};
}

// The lambda keeps a reference to `out`, so that object must live until the request completes;
// SaveSamples keeps it as a local across Make. A null answer is accepted and leaves every field at
// its default.
apirequest::Decoder ResponseInto(SaveSamplesResponse& out) {
  return [&out](const nlohmann::json& answer) -> Status {
    if (answer.is_null()) return {};
    if (!answer.is_object()) {
      return Error(fmt::format("answer is a JSON {}, not an object", answer.type_name()),
                   ErrorKind::kProtocol);
    }
    // The braced list runs all four decoders, left to right, before the loop starts. Every field
    // is filled where it can be, and the first failure in this order is the one returned.
    for (Status s :
         {SampleIdsField(answer, out.SampleIds), IntegerField(answer, "known", out.Known),
          IntegerField(answer, "queued", out.Queued),
          IntegerField(answer, "overload", out.Overload)}) {
      if (!s) return s;
    }
    return {};
  };
}

}  // namespace

void SetBaseURI(std::string uri) { Package().SetBaseURI(std::move(uri)); }
std::string BaseURI() { return Package().BaseURI(); }
void SetAPIVersion(std::string version) { Package().SetAPIVersion(std::move(version)); }
std::string APIVersion() { return Package().APIVersion(); }

// An empty span writes null, not []. A failing sample is named by its zero-based index, so a bad
// plan in the third sample reads "query sample 2 plan".
Status AppendJSON(std::string& out, std::span<const QuerySample> samples) {
  if (samples.empty()) {
    out += "null";
    return {};
  }
  out += '[';
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (i > 0) out += ',';
    if (Status s = AppendJSON(out, samples[i]); !s) {
      return s.error().Wrap(fmt::format("query sample {} plan", i));
    }
  }
  out += ']';
  return {};
}

// The base URI and version are copied here, so later SetBaseURI or SetAPIVersion calls do not
// reach this client.
Client::Client(std::string_view token) {
  settings_.base_uri = BaseURI();
  settings_.api_version = APIVersion();
  settings_.headers = apirequest::FixedHeaders(token, kUserAgent);
  settings_.redirect_error = "sg-client does not follow HTTP redirects";
  settings_.status_error_counts_bytes = false;
}

// If encoding fails, the reply is empty and carries only the error, and nothing is sent. Otherwise
// `saved` holds whatever the decoder managed to fill in, even when decoding stopped partway.
ValueReply<SaveSamplesResponse> QueriesService::SaveSamples(
    std::span<const QuerySample> samples) const {
  std::string body;
  if (Status encoded = AppendJSON(body, samples); !encoded)
    return {{std::nullopt, encoded.error()}};
  SaveSamplesResponse saved;
  apirequest::Outcome outcome = apirequest::Make(
      client_.settings_, {"POST", "/queries/samples", {}, body, ResponseInto(saved)});
  return {std::move(outcome.reply), std::move(saved)};
}

}  // namespace pd::sgclient
