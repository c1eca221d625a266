// The client of the security gateway: when one is configured, query texts and plans go to the
// gateway instead of the API, and the API receives only the identifiers the gateway returns. It
// makes requests as the API client does (apirequest.h): fixed headers, gzip-compressed JSON
// bodies, no redirects, dry run, error statuses as errors; it keeps no traffic statistics and has
// one operation.
//
// Thread-safe once its settings are made; one Client is shared by the sample forwarding tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/apirequest.h"

namespace pd::sgclient {

using apirequest::ApiResponse;
using apirequest::Logger;
using apirequest::Reply;
using apirequest::ValueReply;

// Process-wide settings, read when a client is created: the base of request URLs (the
// "security-gateway" option; "https://127.0.0.1:1237" when never set) and the path element
// after it ("v1").
void SetBaseURI(std::string uri);
std::string BaseURI();
void SetAPIVersion(std::string version);
std::string APIVersion();

inline constexpr std::string_view kUserAgent = "palimond-cpp-sg-client/v0.1";

// A text that already is JSON (a query plan). Written in compact form, not quoted; empty is
// written as null; a text that is not valid JSON fails the request before anything is sent.
struct RawJsonString {
  std::string json;

  bool operator==(const RawJsonString&) const = default;
};

// A query sample as the gateway keeps it.
struct QuerySample {
  std::string Text;
  RawJsonString Plan;
  std::string PlanErrMsg;
  std::string PdSgID;  // left out when empty

  bool operator==(const QuerySample&) const = default;
};

// The gateway's answer: one identifier per sample saved, in the order sent.
struct SaveSamplesResponse {
  std::vector<std::string> SampleIds;
  int64_t Known = 0;
  int64_t Queued = 0;
  int64_t Overload = 0;

  bool operator==(const SaveSamplesResponse&) const = default;
};

// The request body: a JSON list of the samples (null when empty). An error names the sample whose
// plan is not valid JSON.
Status AppendJSON(std::string& out, std::span<const QuerySample> samples);

class Client;

class QueriesService {
 public:
  explicit QueriesService(Client& client) : client_(client) {}
  ValueReply<SaveSamplesResponse> SaveSamples(std::span<const QuerySample> samples) const;

 private:
  Client& client_;
};

class Client {
 public:
  // The agent passes an empty token: the gateway is local and its requests carry "Bearer ".
  explicit Client(std::string_view token);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void SetReadOnly(bool read_only) { settings_.read_only = read_only; }
  void SetCompressionLevel(int level) { settings_.compression_level = level; }
  void SetTimeout(std::chrono::milliseconds timeout) { settings_.timeout = timeout; }
  void SetLogger(Logger log) { settings_.log = std::move(log); }

  QueriesService Queries{*this};

 private:
  friend class QueriesService;
  apirequest::Settings settings_;
};

inline std::unique_ptr<Client> NewClient(std::string_view token) {
  return std::make_unique<Client>(token);
}

}  // namespace pd::sgclient
