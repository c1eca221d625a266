/*
 * Implements Client and its services: each service method builds the request path and body, then
 * passes an apirequest::Request to Client::makeRequest, which sends it with apirequest::Make under
 * the client's settings and counts it. Process-wide state is a never-destroyed Endpoint holding
 * the base URI and API version, read once when a client is built, and a list of live clients for
 * the package-level GetStats. The list lock is always taken before a client's statsMux_, and
 * makeRequest takes only the latter, so the two locks are never taken in opposite order.
 */
#include "net/apiclient.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "base/text.h"
#include "net/json_text.h"

namespace pd::apiclient {

namespace {

using apirequest::PathEscape;
using apirequest::Request;

apirequest::Endpoint& Package() {
  static auto* endpoint = new apirequest::Endpoint(kDefaultBaseURI, "v2");  // never destroyed
  return *endpoint;
}

// Every client alive, for the package-level GetStats.
struct ClientList {
  std::mutex mu;
  std::vector<const Client*> clients;  // guarded by mu
};

ClientList& Clients() {
  static auto* list = new ClientList;  // never destroyed: clients may outlive statics
  return *list;
}

// Host 42 with rest "/checkin" gives "/hosts/42/agents/<agent escaped as a path element>/checkin";
// `rest` is appended as given.
std::string AgentPath(uint64_t host_id, std::string_view agent, std::string_view rest) {
  return fmt::format("/hosts/{}/agents/{}{}", host_id, PathEscape(agent), rest);
}

// ToBody is used only for the overloads that cannot fail; PostAsserts builds its body itself so
// that it keeps the Status.
template <class T>
std::string ToBody(const T& record) {
  std::string body;
  AppendJSON(body, record);
  return body;
}

std::string Base64JSONString(std::string_view bytes) {
  std::string out;
  AppendJSONBase64(out, bytes);
  return out;
}

// Fills `out` from an answer that must be an object of texts; null values count as empty texts
// and a null answer leaves `out` empty.
apirequest::Decoder StringMapInto(StringMap& out) {
  // The decoder holds a reference to `out`, so each caller keeps the map as a local until
  // makeRequest has returned. If a value is neither text nor null, the error is returned and any
  // entries decoded before it stay in `out`.
  return [&out](const nlohmann::json& answer) -> Status {
    if (answer.is_null()) return {};
    if (!answer.is_object()) {
      return Error(fmt::format("answer is a JSON {}, not an object of texts", answer.type_name()),
                   ErrorKind::kProtocol);
    }
    for (const auto& [key, value] : answer.items()) {
      if (!value.is_string() && !value.is_null()) {
        return Error(fmt::format("answer value of {} is a JSON {}, not a text", text::Quote(key),
                                 value.type_name()),
                     ErrorKind::kProtocol);
      }
      out[key] = value.is_null() ? "" : value.get<std::string>();
    }
    return {};
  };
}

// MaskSecrets works on a copy, leaving the caller's report untouched. Only a present, non-empty
// value is replaced: "secret-key" with "abc" is sent as "secret", while an empty or absent value
// is sent as it is.
ConfigData MaskSecrets(ConfigData config) {
  for (auto& [name, elem] : config.Elems) {
    if (name.starts_with("secret-") && elem.Value && !elem.Value->empty()) elem.Value = "secret";
  }
  return config;
}

const Error& EmptyHostType() {
  static const Error error("empty host type");
  return error;
}

}  // namespace

void SetBaseURI(std::string uri) { Package().SetBaseURI(std::move(uri)); }
std::string BaseURI() { return Package().BaseURI(); }
void SetAPIVersion(std::string version) { Package().SetAPIVersion(std::move(version)); }
std::string APIVersion() { return Package().APIVersion(); }

// ---- Client ----

Client::Client(std::string_view token) {
  // Base URI and version are copied here, so SetBaseURI and SetAPIVersion reach only clients
  // created afterwards.
  settings_.base_uri = BaseURI();
  settings_.api_version = APIVersion();
  settings_.headers = apirequest::FixedHeaders(token, kUserAgent);
  settings_.redirect_error = "api-client does not follow HTTP redirects";
  settings_.status_error_counts_bytes = true;
  std::lock_guard lock(Clients().mu);
  Clients().clients.push_back(this);
}

Client::~Client() {
  std::lock_guard lock(Clients().mu);
  // Because the erase happens under the list lock, a package-level GetStats either finishes with
  // this client before the destructor goes on or never sees it. The members, statsMux_ among them,
  // are destroyed only after this body.
  std::erase(Clients().clients, this);
}

Stats Client::GetStats() const {
  std::lock_guard lock(statsMux_);
  // The total is the sum of the per-segment bytes: segments holding 300 and 50 give 350.
  Stats stats{requestCount_, 0, bytesSent_};
  for (const auto& [segment, bytes] : bytesSent_) stats.bytes += bytes;
  return stats;
}

Reply Client::makeRequest(const Request& request) {
  apirequest::Outcome outcome = apirequest::Make(settings_, request);
  // Only an outcome that reports a byte count is counted. A counted request with 0 body bytes adds
  // no zero entry to the per-segment map.
  if (outcome.bytes_sent) {
    std::lock_guard lock(statsMux_);
    ++requestCount_;
    if (*outcome.bytes_sent != 0) {
      bytesSent_[apirequest::FirstSegment(request.path)] += *outcome.bytes_sent;
    }
  }
  return std::move(outcome.reply);
}

Stats GetStats() {
  Stats total;
  std::lock_guard lock(Clients().mu);
  // Counts and per-segment bytes are summed across clients. Each client's snapshot is taken
  // separately, so the total does not reflect one instant across all clients.
  for (const Client* client : Clients().clients) {
    Stats one = client->GetStats();
    total.requests += one.requests;
    total.bytes += one.bytes;
    for (const auto& [segment, bytes] : one.bytes_by_segment) {
      total.bytes_by_segment[segment] += bytes;
    }
  }
  return total;
}

// ---- AgentsService ----

Reply AgentsService::CheckIn(uint64_t host_id, std::string_view agent,
                             const AgentStatus& status) const {
  const std::string path = AgentPath(host_id, agent, "/checkin");
  return client_.makeRequest({"POST", path, {}, ToBody(status), {}});
}

Reply AgentsService::PublishFeatures(uint64_t host_id, std::string_view agent,
                                     const std::vector<AgentFeature>& features) const {
  const std::string path = AgentPath(host_id, agent, "/features");
  return client_.makeRequest({"POST", path, {}, ToBody(std::span(features)), {}});
}

ValueReply<StringMap> AgentsService::GetConfig(uint64_t host_id, std::string_view agent) const {
  const std::string path = AgentPath(host_id, agent, "/config");
  StringMap config;
  Reply reply = client_.makeRequest({"GET", path, {}, "{}", StringMapInto(config)});
  return {std::move(reply), std::move(config)};
}

Reply AgentsService::ReportConfig(uint64_t host_id, std::string_view agent,
                                  const ConfigData& config) const {
  const std::string path = AgentPath(host_id, agent, "/config/current");
  StringMap discarded;
  // The answer must still be an object of texts, or the reply carries a protocol error; its
  // contents are then dropped.
  return client_.makeRequest(
      {"PUT", path, {{"version", "1"}}, ToBody(MaskSecrets(config)), StringMapInto(discarded)});
}

Reply AgentsService::SendProfile(uint64_t host_id, std::string_view agent, std::string_view profile,
                                 std::string_view bytes) const {
  const std::string path = AgentPath(host_id, agent, "/profiles/" + PathEscape(profile));
  return client_.makeRequest({"POST", path, {}, Base64JSONString(bytes), {}});
}

// ---- AssertsService, EventsService, QueriesService ----

Reply AssertsService::PostAsserts(const std::vector<Assert>& asserts) const {
  std::string body;
  if (Status encoded = AppendJSON(body, std::span(asserts)); !encoded) {
    // An encoding failure returns the error without making a request, so nothing is sent or
    // counted.
    return {std::nullopt, encoded.error()};
  }
  return client_.makeRequest({"POST", "/asserts/asserts", {}, body, {}});
}

Reply EventsService::Create(Event event) const {
  // `event` is taken by value, so setting the default group never changes the caller's event.
  if (event.Group.empty()) event.Group = "system";
  return client_.makeRequest({"POST", "/events", {}, ToJSON(event), {}});
}

Reply QueriesService::PostSamples(std::span<const QuerySample> samples) const {
  return client_.makeRequest({"POST", "/queries/samples", {}, ToBody(samples), {}});
}

// ---- HostsService ----

ValueReply<StringMap> HostsService::GetCredentials(uint64_t host_id,
                                                   std::string_view host_type) const {
  // The empty type is checked before any request, so nothing is sent or counted.
  if (host_type.empty()) return {{std::nullopt, EmptyHostType()}};
  const std::string path = fmt::format("/hosts/{}/credentials", host_id);
  StringMap credentials;
  Reply reply = client_.makeRequest(
      {"GET", path, {{"type", std::string(host_type)}}, "{}", StringMapInto(credentials)});
  return {std::move(reply), std::move(credentials)};
}

Reply HostsService::SetCredentials(uint64_t host_id, std::string_view host_type,
                                   const StringMap& credentials) const {
  if (host_type.empty()) return {std::nullopt, EmptyHostType()};
  const std::string path = fmt::format("/hosts/{}/credentials", host_id);
  return client_.makeRequest(
      {"PUT", path, {{"type", std::string(host_type)}}, ToBody(credentials), {}});
}

Reply HostsService::ReportVariables(uint64_t host_id, const StringMap& variables) const {
  const std::string path = fmt::format("/hosts/{}/variables", host_id);
  return client_.makeRequest({"PUT", path, {}, ToBody(variables), {}});
}

Reply HostsService::ModifyTags(uint64_t host_id, std::vector<Tag> additions,
                               std::vector<std::string> removals) const {
  const std::string path = fmt::format("/hosts/{}/tags", host_id);
  const TagsPayload payload{std::move(additions), std::move(removals)};
  return client_.makeRequest({"PUT", path, {}, ToBody(payload), {}});
}

}  // namespace pd::apiclient
