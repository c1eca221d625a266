// How the API client (apiclient.h) and the security gateway client (sgclient.h) make one request:
// the URL from the base, the version, the path and the query; the JSON body compressed with gzip;
// the fixed headers; the dry-run answer; redirects and error statuses turned into errors while the
// response is still returned; the JSON answer decoded; an answer nobody asked for reported through
// the client's logger. The two clients differ only in what `Settings` holds.
//
// Nothing here logs headers or the token: errors carry the method and URL only.
// Thread-safe: Make only reads its arguments and holds no lock while on the network.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http.h"

namespace pd::apirequest {

// The HTTP answer as the operations return it; callers read its code and headers.
using ApiResponse = xnet::HttpResponse;
// Receives the "unexpected payload" warning, formatted; the agent passes its WARN log.
using Logger = std::function<void(const std::string& message)>;
using Query = std::map<std::string, std::string>;
// Turns a JSON answer into the operation's result; the error says what did not fit.
using Decoder = std::function<Status(const nlohmann::json& answer)>;

// What an operation gives back: the response whenever an answer arrived (also together with a
// status or decoding error, so callers can read its code) and the error.
struct [[nodiscard]] Reply {
  std::optional<ApiResponse> response;
  Status error;
};

// An operation with a result: `value` is filled from the answer (possibly partly, when `error`).
template <class T>
struct [[nodiscard]] ValueReply : Reply {
  T value{};
};

// A client's settings, fixed before its first request.
struct Settings {
  std::string base_uri;
  std::string api_version;
  xnet::Headers headers;  // sent first, in this order, with every request
  int compression_level = -1;
  bool read_only = false;  // dry run: only GET and HEAD go out
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  Logger log;  // empty: answers nobody asked for are dropped silently
  // What differs between the clients:
  std::string redirect_error;             // "api-client does not follow HTTP redirects"
  bool status_error_counts_bytes = true;  // "HTTP Status Code: %s [sending %d bytes]"
};

// A client package's process-wide base URI and API version, set at start-up before the package's
// clients are created. Thread-safe.
class Endpoint {
 public:
  Endpoint(std::string_view base_uri, std::string_view api_version)
      : base_uri_(base_uri), api_version_(api_version) {}
  void SetBaseURI(std::string uri);
  std::string BaseURI() const;
  void SetAPIVersion(std::string version);
  std::string APIVersion() const;

 private:
  mutable std::mutex mu_;
  std::string base_uri_;     // guarded by mu_
  std::string api_version_;  // guarded by mu_
};

// The headers every request of a client carries: Accept, Authorization with the bearer token,
// Cache-Control, Pragma and User-Agent.
xnet::Headers FixedHeaders(std::string_view token, std::string_view user_agent);

struct Request {
  std::string_view method;
  std::string_view path;  // "/hosts/7/agents/pd-redis-metrics/checkin"
  Query query;
  std::string_view json;  // the body as compact JSON, compressed before it goes out
  Decoder decode;         // empty: the operation expects no answer
};

struct Outcome {
  Reply reply;
  // The compressed body length, when the request was handed to the transport; none for a dry run
  // and for a body that could not be compressed.
  std::optional<uint64_t> bytes_sent;
};

Outcome Make(const Settings& settings, const Request& request);

// ---- the pure steps, for tests ----

// "<base>/<version><path>" and, for a non-empty query, "?" with the pairs sorted by key, each key
// and value escaped for a query and joined by "&".
std::string BuildURL(std::string_view base, std::string_view version, std::string_view path,
                     const Query& query);
// Percent-escapes everything but letters, digits and "-._~" ("a b/c" -> "a%20b%2Fc"), so a name
// put into a path can never add segments, a query or a fragment.
std::string PathEscape(std::string_view s);
// As a query key or value: the same, with a blank as "+".
std::string QueryEscape(std::string_view s);
// The statistics key of a path: its first segment ("/events" -> "events"), or "_" for "", "/"
// and paths that do not begin with "/".
std::string FirstSegment(std::string_view path);
// `data` as a gzip member at `level` (-1 default, 0 stored, 1-9, -2 Huffman only); other levels
// are an error "gzip: invalid compression level: N".
Result<std::string> Gzip(std::string_view data, int level);
// The answer's JSON value. None when the body holds only blanks and announced no positive length;
// errors: "EOF" for such a body that announced a length, "unexpected EOF" for a value cut short,
// "invalid JSON answer: ..." for anything else that does not parse as exactly one value or nests
// arrays and objects deeper than kMaxAnswerDepth, and a body over kMaxAnswerBytes.
Result<std::optional<nlohmann::json>> ParseAnswer(std::string_view body,
                                                  std::optional<uint64_t> announced_length);
inline constexpr std::size_t kMaxAnswerBytes = 16 << 20;
// No answer of the API or the gateway nests more than a few levels; the bound keeps a hostile
// answer from costing memory in proportion to its nesting.
inline constexpr int kMaxAnswerDepth = 32;
// The warning for an answer body that no result took: "POST /events unexpected payload[2] "ok"",
// showing at most the first 50 bytes with bytes outside printable ASCII as ".".
std::string UnexpectedPayload(std::string_view method, std::string_view path,
                              std::string_view body);

}  // namespace pd::apirequest
