// Request signing for the cloud provider's HTTP APIs (AWS Signature Version 4, HMAC-SHA256). The
// parameter-store client signs each request with it before handing it to the transport; the
// pieces (canonical request, string to sign, signature) are exposed so that a receiver can check a
// request it recorded. Pure functions over texts; thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http.h"

namespace pd::sigv4 {

// Keys that sign requests. The secret key and the session token are secrets: nothing here puts
// them in an error text.
struct Credentials {
  std::string AccessKeyId;
  std::string SecretAccessKey;
  std::string SessionToken;  // empty for long-term keys
};

// Where a signature is valid: one region of one service ("us-east-1", "ssm").
struct Scope {
  std::string region;
  std::string service;
};

// The parts of a request that the signature covers.
struct Request {
  std::string method;
  std::string path;       // as it appears in the URL, still percent-encoded; empty means "/"
  std::string query;      // as it appears in the URL, without the "?"
  xnet::Headers headers;  // every one of them is signed; X-Amz-Date among them
  std::string body;
};

inline constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// "20150830T123600Z" for X-Amz-Date.
std::string AmzDate(std::chrono::system_clock::time_point t);

// The canonical form that the signature digests: method, URI, query, headers, signed header list
// and the body's SHA-256, one per line.
std::string CanonicalRequest(const Request& request);
// "host;x-amz-date": the lower-case header names in byte order, without repeats.
std::string SignedHeaders(const xnet::Headers& headers);
// "20150830/us-east-1/service/aws4_request".
std::string CredentialScope(std::string_view date, const Scope& scope);
std::string StringToSign(std::string_view amz_date, std::string_view credential_scope,
                         std::string_view canonical_request);
std::array<uint8_t, 32> SigningKey(std::string_view secret_access_key, std::string_view date,
                                   const Scope& scope);

// The Authorization header value for a request that carries its X-Amz-Date header; an error when
// that header is missing or malformed.
Result<std::string> Authorization(const Request& request, const Credentials& credentials,
                                  const Scope& scope);

// Adds Host, X-Amz-Date, X-Amz-Security-Token (with a session token) and Authorization to the
// request, signing all headers it then carries and its body. An error when the URL does not parse.
Status Sign(xnet::HttpRequest& request, const Credentials& credentials, const Scope& scope,
            std::chrono::system_clock::time_point now);

}  // namespace pd::sigv4
