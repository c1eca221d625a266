/*
 * Signs HTTP requests with AWS Signature Version 4. Sign parses the URL with libcurl and appends
 * Host (when absent), X-Amz-Date and an optional security token. It then builds a Request from the
 * URL's path and query plus the full header list, and asks Authorization for the header value.
 * Authorization takes the day from X-Amz-Date, derives the key by chained HMACs over day, region,
 * service and "aws4_request", and signs the string to sign, which hashes CanonicalRequest.
 * CanonicalRequest and SignedHeaders both use CanonicalHeaderList, so header lines and signed
 * names always agree. Headers added after Sign are unsigned.
 */
#include "net/sigv4.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"
#include "net/curl_transfer.h"
#include "net/xnet.h"

namespace pd::sigv4 {

namespace {

// Names are compared case-insensitively, and the first matching header wins.
const std::string* FindHeader(const xnet::Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (text::EqualFold(key, name)) return &value;
  }
  return nullptr;
}

// Undoes %XX escapes; a "%" that starts no valid escape stays as it is.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A high digit is only read when two characters follow the '%'. "a%41b" decodes to "aAb",
    // while a trailing "%4" or a "%zz" is copied through unchanged.
    int hi = s[i] == '%' && i + 2 < s.size() ? text::HexValue(s[i + 1]) : -1;
    int lo = hi >= 0 ? text::HexValue(s[i + 2]) : -1;
    if (lo >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Services other than object storage expect the path as sent (already escaped) escaped once more.
std::string CanonicalUri(std::string_view path) {
  // An empty path is signed as "/".
  return path.empty() ? "/" : xnet::PercentEncode(path, xnet::PercentEncoding::kPath);
}

// name=value pairs, each side decoded and re-encoded, in byte order of name, then value.
std::string CanonicalQuery(std::string_view query) {
  // Items are split on '&' and empty items, as in "a=1&&b=2", are skipped. A name without '=' gets
  // an empty value. Decoding and then encoding each side makes different escapings of the same
  // bytes sign alike.
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    std::size_t eq = item.find('=');
    std::string_view name = item.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? "" : item.substr(eq + 1);
    pairs.emplace_back(
        xnet::PercentEncode(PercentDecode(name), xnet::PercentEncoding::kComponent),
        xnet::PercentEncode(PercentDecode(value), xnet::PercentEncoding::kComponent));
  }
  // Pairs sort by name, then value, in byte order: "b=2&a=1&a=0" becomes "a=0&a=1&b=2".
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += name + '=' + value;
  }
  return out;
}

// Leading and trailing blanks dropped, inner runs of blanks made one space.
std::string TrimValue(std::string_view v) {
  // Only space and tab count as blanks. `blank` is only set once something has been written, so
  // leading blanks vanish, and a trailing run sets it with nothing after it to emit: " a \t b "
  // becomes "a b".
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Lower-case name -> trimmed values joined by ",", in byte order of the names.
std::vector<std::pair<std::string, std::string>> CanonicalHeaderList(const xnet::Headers& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : headers) {
    std::string key = text::Lower(name);
    // A linear search merges repeated names case-insensitively, joining their values with ',' in
    // the order they appear: "X-A: 1" and "x-a: 2" give x-a → "1,2". Names are unique after
    // merging, so the sort orders by name alone.
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == key; });
    if (it == out.end()) {
      out.emplace_back(std::move(key), TrimValue(value));
    } else {
      it->second += ',' + TrimValue(value);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Only the shape is checked: 16 characters, 'T' at index 8, 'Z' last, digits everywhere else.
// Digit ranges such as a month of 13 are not checked.
bool ValidAmzDate(std::string_view d) {
  if (d.size() != 16 || d[8] != 'T' || d[15] != 'Z') return false;
  for (std::size_t i = 0; i < 15; ++i) {
    if (i != 8 && (d[i] < '0' || d[i] > '9')) return false;
  }
  return true;
}

struct UrlParts {
  std::string host;  // with ":port" when the URL names one
  std::string path;
  std::string query;
};

// A failed curl_url allocation throws Panic instead of returning an error. A parse failure comes
// back as a kURL error naming the URL.
Result<UrlParts> ParseUrl(const std::string& url) {
  xnet::CurlUrl handle(curl_url());
  if (!handle) throw Panic("sigv4: out of memory");
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    return Error(fmt::format("sign request: parse {}: {}", url, curl_url_strerror(rc)),
                 ErrorKind::kURL);
  }
  UrlParts parts{xnet::UrlPart(handle.get(), CURLUPART_HOST),
                 xnet::UrlPart(handle.get(), CURLUPART_PATH),
                 xnet::UrlPart(handle.get(), CURLUPART_QUERY)};
  // The port is appended only when UrlPart yields one, so the Host value matches what the URL
  // names.
  std::string port = xnet::UrlPart(handle.get(), CURLUPART_PORT);
  if (!port.empty()) parts.host += ':' + port;
  return parts;
}

}  // namespace

// gmtime_r gives UTC. The 16-character result fits easily in the buffer, and strftime's returned
// count sets the string length.
std::string AmzDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return std::string(buf, n);
}

std::string SignedHeaders(const xnet::Headers& headers) {
  std::string out;
  for (const auto& [name, value] : CanonicalHeaderList(headers)) {
    if (!out.empty()) out += ';';
    out += name;
  }
  return out;
}

// Each header line ends with '\n', and the extra '\n' after the loop leaves the blank line that
// ends the header block. The body is hashed as raw bytes, and an empty body hashes the empty
// string.
std::string CanonicalRequest(const Request& request) {
  std::string out = request.method + '\n';
  out += CanonicalUri(request.path) + '\n';
  out += CanonicalQuery(request.query) + '\n';
  for (const auto& [name, value] : CanonicalHeaderList(request.headers)) {
    out += name + ':' + value + '\n';
  }
  out += '\n';
  out += SignedHeaders(request.headers) + '\n';
  out += crypto::Sha256Hex(request.body);
  return out;
}

// `date` is the eight-digit day taken from X-Amz-Date, not the full timestamp.
std::string CredentialScope(std::string_view date, const Scope& scope) {
  return fmt::format("{}/{}/{}/aws4_request", date, scope.region, scope.service);
}

std::string StringToSign(std::string_view amz_date, std::string_view credential_scope,
                         std::string_view canonical_request) {
  // The four lines are joined with no trailing newline.
  return fmt::format("{}\n{}\n{}\n{}", kAlgorithm, amz_date, credential_scope,
                     crypto::Sha256Hex(canonical_request));
}

// Each step keys an HMAC with the previous 32-byte result. The first key is "AWS4" followed by the
// secret, and the chain then covers day, region, service and "aws4_request".
std::array<uint8_t, 32> SigningKey(std::string_view secret_access_key, std::string_view date,
                                   const Scope& scope) {
  auto step = [](const std::array<uint8_t, 32>& key, std::string_view data) {
    return crypto::HmacSha256(
        std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), data);
  };
  auto key = crypto::HmacSha256("AWS4" + std::string(secret_access_key), date);
  key = step(key, scope.region);
  key = step(key, scope.service);
  return step(key, "aws4_request");
}

Result<std::string> Authorization(const Request& request, const Credentials& credentials,
                                  const Scope& scope) {
  // A missing or malformed X-Amz-Date fails with kSyntax before any hashing.
  const std::string* amz_date = FindHeader(request.headers, "X-Amz-Date");
  if (amz_date == nullptr || !ValidAmzDate(*amz_date)) {
    return Error("sign request: no valid X-Amz-Date header", ErrorKind::kSyntax);
  }
  // The scope's day comes from the same header as the signed timestamp, so the two always agree.
  std::string date = amz_date->substr(0, 8);
  std::string credential_scope = CredentialScope(date, scope);
  auto key = SigningKey(credentials.SecretAccessKey, date, scope);
  auto signature =
      crypto::HmacSha256(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
                         StringToSign(*amz_date, credential_scope, CanonicalRequest(request)));
  return fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", kAlgorithm,
                     credentials.AccessKeyId, credential_scope, SignedHeaders(request.headers),
                     crypto::HexEncode(signature.data(), signature.size()));
}

// The request is only changed after the URL parses. Host is added only when absent, while
// X-Amz-Date and the token header are always appended.
Status Sign(xnet::HttpRequest& request, const Credentials& credentials, const Scope& scope,
            std::chrono::system_clock::time_point now) {
  auto url = ParseUrl(request.url);
  if (!url) return url.error();
  if (FindHeader(request.headers, "Host") == nullptr)
    request.headers.emplace_back("Host", url->host);
  request.headers.emplace_back("X-Amz-Date", AmzDate(now));
  if (!credentials.SessionToken.empty()) {
    request.headers.emplace_back("X-Amz-Security-Token", credentials.SessionToken);
  }
  // The headers are copied after the additions, so Host, date and token are signed. Authorization
  // is appended afterwards, so it is not part of what it signs.
  Request signed_part{request.method, url->path, url->query, request.headers, request.body};
  auto authorization = Authorization(signed_part, credentials, scope);
  if (!authorization) return authorization.error();
  request.headers.emplace_back("Authorization", std::move(*authorization));
  return {};
}

}  // namespace pd::sigv4
