// The client of the remote API: every request the agent makes to it (check-ins, feature states,
// configuration fetch and report, credentials, events, variables, tags, asserts, query samples,
// profiles) goes through one Client. It adds the fixed headers and the bearer token, sends bodies
// as gzip-compressed JSON, refuses redirects, turns error statuses into errors, decodes the JSON
// answers, and counts requests and compressed body bytes per first path segment for the agent's
// self-metrics. In dry-run mode only GET and HEAD requests go out.
//
// Thread-safe: one Client serves all tasks at once. Its settings (SetReadOnly, ...) are made at
// start-up, before it is shared; the counters have their own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/api_records.h"
#include "net/apirequest.h"
#include "net/event.h"
#include "net/query_sample.h"

namespace pd::apiclient {

using apirequest::ApiResponse;
using apirequest::Logger;
using apirequest::Reply;
using apirequest::ValueReply;
using StringMap = std::map<std::string, std::string>;

// The default base of request URLs. A reserved name that resolves nowhere: a token is only ever
// sent to an endpoint somebody configured.
inline constexpr std::string_view kDefaultBaseURI = "https://api.palimond.example/api";

// Process-wide settings, read when a client is created: the base of every request URL (the
// "api-uri" option; kDefaultBaseURI when never set) and the path element after it ("v2").
void SetBaseURI(std::string uri);
std::string BaseURI();
void SetAPIVersion(std::string version);
std::string APIVersion();

// The "User-Agent" of every request.
inline constexpr std::string_view kUserAgent = "palimond-cpp-api-client/v0.2.4";

// Requests made and compressed request body bytes sent, in all and per first path segment.
struct Stats {
  uint64_t requests = 0;
  uint64_t bytes = 0;
  std::map<std::string, uint64_t> bytes_by_segment;

  bool operator==(const Stats&) const = default;
};

class Client;

// The agent's own resources under /hosts/<id>/agents/<name>/.
class AgentsService {
 public:
  explicit AgentsService(Client& client) : client_(client) {}
  Reply CheckIn(uint64_t host_id, std::string_view agent, const AgentStatus& status) const;
  Reply PublishFeatures(uint64_t host_id, std::string_view agent,
                        const std::vector<AgentFeature>& features) const;
  // The configuration the API holds for the agent: option name -> value.
  ValueReply<StringMap> GetConfig(uint64_t host_id, std::string_view agent) const;
  // Sends a copy in which every option named "secret-..." with a value has the value "secret".
  Reply ReportConfig(uint64_t host_id, std::string_view agent, const ConfigData& config) const;
  Reply SendProfile(uint64_t host_id, std::string_view agent, std::string_view profile,
                    std::string_view bytes) const;

 private:
  Client& client_;
};

class AssertsService {
 public:
  explicit AssertsService(Client& client) : client_(client) {}
  Reply PostAsserts(const std::vector<Assert>& asserts) const;

 private:
  Client& client_;
};

class EventsService {
 public:
  explicit EventsService(Client& client) : client_(client) {}
  // Sends the event with the group "system" when it has none.
  Reply Create(Event event) const;

 private:
  Client& client_;
};

class HostsService {
 public:
  explicit HostsService(Client& client) : client_(client) {}
  // How to reach and log in to the monitored server of `host_type` ("redis"). Errors at once with
  // "empty host type" for an empty type. The credential type is the answer's header
  // "X-Pd-Meta-Credential-Type".
  ValueReply<StringMap> GetCredentials(uint64_t host_id, std::string_view host_type) const;
  Reply SetCredentials(uint64_t host_id, std::string_view host_type,
                       const StringMap& credentials) const;
  Reply ReportVariables(uint64_t host_id, const StringMap& variables) const;
  Reply ModifyTags(uint64_t host_id, std::vector<Tag> additions,
                   std::vector<std::string> removals) const;

 private:
  Client& client_;
};

class QueriesService {
 public:
  explicit QueriesService(Client& client) : client_(client) {}
  Reply PostSamples(std::span<const QuerySample> samples) const;

 private:
  Client& client_;
};

class Client {
 public:
  // A client with the bearer `token`, listed for the package-level GetStats until destroyed.
  explicit Client(std::string_view token);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Dry run: requests other than GET and HEAD are answered "200 OK" without being sent.
  void SetReadOnly(bool read_only) { settings_.read_only = read_only; }
  // gzip level of request bodies: -1 (default), 0 to 9, or -2 (Huffman only).
  void SetCompressionLevel(int level) { settings_.compression_level = level; }
  // How long one request may take from sending to the end of the answer; 60 s by default.
  void SetTimeout(std::chrono::milliseconds timeout) { settings_.timeout = timeout; }
  // Receives the warning about answers that an operation did not expect; none by default.
  void SetLogger(Logger log) { settings_.log = std::move(log); }

  Stats GetStats() const;

  AgentsService Agents{*this};
  AssertsService Asserts{*this};
  EventsService Events{*this};
  HostsService Hosts{*this};
  QueriesService Queries{*this};

 private:
  friend class AgentsService;
  friend class AssertsService;
  friend class EventsService;
  friend class HostsService;
  friend class QueriesService;

  Reply makeRequest(const apirequest::Request& request);

  apirequest::Settings settings_;

  mutable std::mutex statsMux_;
  uint64_t requestCount_ = 0;                  // guarded by statsMux_
  std::map<std::string, uint64_t> bytesSent_;  // guarded by statsMux_
};

inline std::unique_ptr<Client> NewClient(std::string_view token) {
  return std::make_unique<Client>(token);
}

// The counters of every client alive, added up.
Stats GetStats();

}  // namespace pd::apiclient
