/*
 * Builds, sends and reads one JSON API request. Make compresses the body with Gzip, builds the URL
 * with BuildURL, copies the headers from Settings and hands the request to the transport through
 * Send. Send first derives an error from a redirect or an error status (AnswerError), then decodes
 * the JSON answer through the request's decoder (ReadAnswer, Decode, ParseAnswer), or logs an
 * answer that no decoder took. A read-only Settings turns every write into a made-up 200 reply
 * before anything is compressed. Endpoint is a separate holder of the base URI and version,
 * guarded by a mutex.
 */
#include "net/apirequest.h"

#include <fmt/format.h>
#include <zlib.h>

#include <cctype>
#include <climits>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "net/xnet.h"

namespace pd::apirequest {

namespace {

// Only this many leading bytes of an unclaimed body reach the warning, so a large answer cannot
// flood the log.
constexpr std::size_t kShownPayloadBytes = 50;

// A redirect status counts only when a Location header comes with it; a 302 without Location falls
// through to AnswerError's status check and becomes a kHTTPStatus error.
bool IsRedirect(const ApiResponse& r) {
  switch (r.status_code) {
    case 301:
    case 302:
    case 303:
    case 307:
    case 308:
      return !r.Header("Location").empty();
    default:
      return false;
  }
}

// The error the answer itself carries: a redirect refused, or a status above 299.
Status AnswerError(const Settings& s, const xnet::HttpRequest& req, const ApiResponse& r) {
  // Redirects are never followed: the error carries the method, the quoted URL and the client's
  // own text, and it keeps the status code for callers.
  if (IsRedirect(r)) {
    return Error(fmt::format("{} {}: {}", xnet::OperationName(req.method), text::Quote(req.url),
                             s.redirect_error),
                 ErrorKind::kURL, r.status_code);
  }
  // Any code up to 299, 1xx included, is success; a 3xx that IsRedirect rejected is reported like
  // a 4xx or 5xx.
  if (r.status_code <= 299) return {};
  std::string message = "HTTP Status Code: " + r.status;
  // req.body here is the compressed body, so a 120-byte gzip body with status text "404 Not Found"
  // gives "HTTP Status Code: 404 Not Found [sending 120 bytes]".
  if (s.status_error_counts_bytes) message += fmt::format(" [sending {} bytes]", req.body.size());
  return Error(std::move(message), ErrorKind::kHTTPStatus, r.status_code);
}

bool ShouldDecode(const Request& req, const ApiResponse& r) {
  // An unknown length (no value) is not equal to 0, so such answers are still decoded; only an
  // explicit zero length or a HEAD skips decoding.
  return req.decode && r.content_length != 0 && req.method != "HEAD";
}

Status Decode(const Request& req, const ApiResponse& r) {
  Result<std::optional<nlohmann::json>> answer = ParseAnswer(r.body, r.content_length);
  if (!answer) return answer.error();
  // A body of only blanks that announced no positive length yields no value, and the decoder is
  // then not called at all.
  if (!answer->has_value()) return {};
  return req.decode(**answer);
}

// Decodes what the operation asked for; reports an answer that nobody took.
Status ReadAnswer(const Settings& s, const Request& req, const ApiResponse& r, Status error) {
  if (ShouldDecode(req, r)) {
    Status decoded = Decode(req, r);
    // Decoding runs even after a status error so the value may be partly filled, but the status
    // error wins over a decoding error.
    return error.ok() ? decoded : error;
  }
  // The warning is logged only when there is no other error; on an error status the body is the
  // error's payload and is not reported.
  if (error.ok() && s.log && !r.body.empty())
    s.log(UnexpectedPayload(req.method, req.path, r.body));
  return error;
}

Reply Send(const Settings& s, const Request& req, const xnet::HttpRequest& http) {
  Result<ApiResponse> answer = xnet::Do(http);
  // A transport failure is the only case where the reply carries no response.
  if (!answer) return {std::nullopt, answer.error()};
  Status error = ReadAnswer(s, req, *answer, AnswerError(s, http, *answer));
  return {std::move(answer).value(), std::move(error)};
}

Error InvalidAnswer(const nlohmann::json::exception& e) {
  // nlohmann's texts begin with an id in brackets that means nothing to an operator.
  const std::string_view what = e.what();
  // Everything up to and including the first "] " is dropped, so "[x] parse error" becomes "parse
  // error"; text without "] " is kept whole.
  const std::size_t id_end = what.find("] ");
  const std::string_view detail = id_end == std::string_view::npos ? what : what.substr(id_end + 2);
  return Error(fmt::format("invalid JSON answer: {}", detail), ErrorKind::kProtocol);
}

// The dry-run answer has no headers and an empty body, and the request's decoder is never run, so
// a ValueReply keeps its default value.
Reply DryRunReply() {
  ApiResponse r;
  r.status_code = 200;
  r.status = "200 OK";
  return {std::move(r), {}};
}

}  // namespace

void Endpoint::SetBaseURI(std::string uri) {
  std::lock_guard lock(mu_);
  base_uri_ = std::move(uri);
}

std::string Endpoint::BaseURI() const {
  std::lock_guard lock(mu_);
  return base_uri_;
}

void Endpoint::SetAPIVersion(std::string version) {
  std::lock_guard lock(mu_);
  api_version_ = std::move(version);
}

std::string Endpoint::APIVersion() const {
  std::lock_guard lock(mu_);
  return api_version_;
}

xnet::Headers FixedHeaders(std::string_view token, std::string_view user_agent) {
  return {
      {"Accept", "application/json"},          {"Authorization", fmt::format("Bearer {}", token)},
      {"Cache-Control", "no-cache, no-store"}, {"Pragma", "no-cache"},
      {"User-Agent", std::string(user_agent)},
  };
}

Outcome Make(const Settings& s, const Request& req) {
  // Any method other than GET or HEAD is answered by DryRunReply before compression, which is why
  // bytes_sent stays empty for it.
  if (s.read_only && req.method != "GET" && req.method != "HEAD") return {DryRunReply(), {}};
  Result<std::string> body = Gzip(req.json, s.compression_level);
  // A body that cannot be compressed gives neither a response nor a byte count.
  if (!body) return {{std::nullopt, body.error()}, {}};

  xnet::HttpRequest http;
  http.method = std::string(req.method);
  http.url = BuildURL(s.base_uri, s.api_version, req.path, req.query);
  // The client's fixed headers come first and the two body headers are appended after them.
  http.headers = s.headers;
  http.headers.emplace_back("Content-Type", "application/json");
  http.headers.emplace_back("Content-Encoding", "gzip");
  http.body = std::move(body).value();
  http.timeout = s.timeout;
  // No answer is taken beyond this size, so none is kept beyond it either.
  http.max_body_bytes = kMaxAnswerBytes;
  // The compressed size is recorded whether or not the transport then succeeds.
  const uint64_t bytes = http.body.size();
  return {Send(s, req, http), bytes};
}

std::string BuildURL(std::string_view base, std::string_view version, std::string_view path,
                     const Query& query) {
  std::string url = fmt::format("{}/{}{}", base, version, path);
  char separator = '?';
  for (const auto& [key, value] : query) {
    url += separator;
    url += QueryEscape(key);
    url += '=';
    url += QueryEscape(value);
    separator = '&';
  }
  return url;
}

std::string PathEscape(std::string_view s) {
  return xnet::PercentEncode(s, xnet::PercentEncoding::kComponent);
}

std::string QueryEscape(std::string_view s) {
  return xnet::PercentEncode(s, xnet::PercentEncoding::kQuery);
}

std::string FirstSegment(std::string_view path) {
  if (path.size() <= 1 || path[0] != '/') return "_";
  // With no second "/", find returns npos and npos - 1 takes the rest: "/events" gives "events",
  // "/hosts/7" gives "hosts" and "//x" gives an empty segment, hence "_".
  const std::string_view segment = path.substr(1, path.find('/', 1) - 1);
  return segment.empty() ? "_" : std::string(segment);
}

Result<std::string> Gzip(std::string_view data, int level) {
  int strategy = Z_DEFAULT_STRATEGY;
  // -2 is not a zlib level: it becomes the default level with the Huffman-only strategy.
  if (level == -2) {
    level = Z_DEFAULT_COMPRESSION;
    strategy = Z_HUFFMAN_ONLY;
  } else if (level < -1 || level > 9) {
    return Error(fmt::format("gzip: invalid compression level: {}", level));
  }
  // This bound keeps data.size() and deflateBound's larger result within the uInt casts below.
  if (data.size() > UINT_MAX / 2) return Error("gzip: body too large to compress");
  z_stream zs{};
  // 15 window bits plus 16: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, strategy) != Z_OK) {
    return Error(fmt::format("gzip: cannot create a compressor at level {}", level));
  }
  // The buffer is sized by deflateBound so that a single deflate call with Z_FINISH can finish; it
  // is then cut to total_out.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  // The compressor is released before rc is checked, so its memory is freed on both the failing
  // and the succeeding path.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Error(fmt::format("gzip: compression failed ({})", rc));
  return out;
}

Result<std::optional<nlohmann::json>> ParseAnswer(std::string_view body,
                                                  std::optional<uint64_t> announced_length) {
  if (body.size() > kMaxAnswerBytes) {
    return Error(fmt::format("answer of {} bytes is larger than the {} bytes a client reads",
                             body.size(), kMaxAnswerBytes),
                 ErrorKind::kProtocol);
  }
  // Blank text that announced a positive length is reported as "EOF": for example an empty body
  // with a length of 10.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    if (announced_length.value_or(0) > 0) return Error("EOF", ErrorKind::kEOF);
    return std::optional<nlohmann::json>();
  }
  // nlohmann stops at a NUL byte as if the text ended there; JSON never holds one.
  if (const std::size_t nul = body.find('\0'); nul != std::string_view::npos) {
    return Error(fmt::format("invalid JSON answer: NUL byte at offset {}", nul),
                 ErrorKind::kProtocol);
  }
  // Counted before parsing: a parser told to discard deep values still walks and stacks them.
  if (text::JSONNestingDepth(body, kMaxAnswerDepth) > kMaxAnswerDepth) {
    return Error(fmt::format("invalid JSON answer: nested deeper than {}", kMaxAnswerDepth),
                 ErrorKind::kProtocol);
  }
  try {
    return std::optional<nlohmann::json>(nlohmann::json::parse(body));
  } catch (const nlohmann::json::parse_error& e) {
    // e.byte counts from 1: past the last byte means the text ended inside a value.
    if (e.byte > body.size()) return Error("unexpected EOF", ErrorKind::kEOF);
    return InvalidAnswer(e);
  } catch (const nlohmann::json::exception& e) {
    return InvalidAnswer(e);  // a number out of range
  }
}

std::string UnexpectedPayload(std::string_view method, std::string_view path,
                              std::string_view body) {
  // The reported size is the whole body's size, while only the first kShownPayloadBytes bytes are
  // shown.
  std::string shown(body.substr(0, kShownPayloadBytes));
  for (char& c : shown) {
    // Where char is signed, bytes above 127 are negative and caught by c < 32; where unsigned, by
    // c > 126; so "ok\n" is shown as "ok.".
    if (c < 32 || c > 126) c = '.';
  }
  return fmt::format("{} {} unexpected payload[{}] {}", method, path, body.size(),
                     text::Quote(shown));
}

}  // namespace pd::apirequest
