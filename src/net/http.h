// The agent's one outbound HTTP(S) transport. Every request to the API, the security gateway and
// the parameter store goes through Do, which applies the process-wide settings that NetSetup made
// at start-up: the fixed timeouts, the proxy chosen for the request's destination (none, the
// environment, an HTTP(S) proxy or a SOCKS5 proxy with its bypass rules) and the trusted CA roots.
// Before NetSetup, requests go direct with the same timeouts and the operating system's roots.
//
// Redirects are never followed: a 3xx answer comes back as a response for the caller to judge.
// Thread-safe: any task may call Do at any time; each thread keeps its own connections alive
// between its requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace pd::proxy {
class EnvironmentRule;
}

namespace pd::xnet {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // "GET", "POST", "PUT", "HEAD", ...
  std::string url;     // absolute: https://host:port/path?query
  Headers headers;     // sent in this order, one value each
  std::string body;    // sent as is when not empty
  // Overall limit of the request, from the start until the whole answer has been read; the
  // request is cancelled (with the "Cancelling request" lines) when it runs out.
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  // The most answer body bytes kept; a longer body ends the request with an error as soon as it
  // passes the limit, so a hostile server costs at most this much memory.
  std::size_t max_body_bytes = 64 << 20;
};

struct HttpResponse {
  int status_code = 0;
  std::string status;  // code and reason: "404 Not Found"
  Headers headers;     // as received
  std::string body;
  // The announced Content-Length; none when the answer did not announce one.
  std::optional<uint64_t> content_length;

  // The first header of that name, compared without regard to case; empty when absent.
  std::string Header(std::string_view name) const;
};

// Sends one request and reads the whole answer. An error when no answer arrived (connection,
// proxy, TLS, timeout, cancellation), worded `Get "URL": dial tcp ADDR: connect: connection
// refused`, with the documented texts for proxy failures. A failed connection is logged at DEBUG
// ("Dial(true, tcp, ADDR, 30s, 0s) failed: ..."); a request cancelled at its overall limit logs
// the WARN lines "Cancelling request with uri ..." and "Request with uri ... successfully
// cancelled after ...".
Result<HttpResponse> Do(const HttpRequest& request);

// Do with `rule` choosing the request's proxy in place of the process-wide settings, for clients
// that run before NetSetup and follow the proxy environment variables as the platform's own HTTP
// clients do. A rule built from an empty environment sends the request direct.
Result<HttpResponse> DoWithProxyRule(const HttpRequest& request,
                                     const proxy::EnvironmentRule& rule);

// The method as request errors name it before the URL: "Get", "Post", "Head".
std::string OperationName(std::string_view method);

// The process-wide settings, made once at start-up before the first request: `proxy` is the
// "proxy-uri" option ("", "auto", or an http, https, socks5 or socks URL); `override_os_certs`
// trusts only the CA bundle built into the agent; `skip_certs` accepts any server certificate. An
// error for a proxy setting that cannot be used ("unknown scheme ftp", "proxy: invalid port in
// h:0", a URL that does not parse). Calling it again replaces the settings for later requests.
//
// Trust: without `override_os_certs` the operating system's roots are trusted; the environment
// variables SSL_CERT_FILE (a PEM file) and SSL_CERT_DIR (directories separated by ':') replace
// their default locations, as for the other agents of the host. With it, only the bundle is
// trusted, whatever those variables say. Proxy passwords are never logged or put in an error.
Status NetSetup(std::string_view proxy, bool override_os_certs, bool skip_certs);

// The proxy the current settings choose for a request to `url`, without its credentials
// ("socks5h://127.0.0.1:1080", "http://proxy:3128"); "" when the request goes direct. An error
// when no request to `url` can be made (bad URL, unusable proxy variable, SOCKS destination
// checks).
Result<std::string> ProxyFor(const std::string& url);

// The transport's fixed limits, one per phase of a request: `dial` from the start until TCP is up
// to the first hop (the destination or the proxy); `tls_handshake` from then until the request can
// be sent (a proxy's handshake or tunnel, and TLS); `response_header` from the sent request until
// the answer begins. Kept-alive connections idle for `idle` are closed. HttpRequest::timeout
// limits the whole request.
struct TransportTimeouts {
  std::chrono::milliseconds dial = std::chrono::seconds(30);
  std::chrono::milliseconds tls_handshake = std::chrono::seconds(15);
  std::chrono::milliseconds response_header = std::chrono::seconds(30);
  std::chrono::seconds idle = std::chrono::seconds(180);
  // TCP keep-alive probes: three quarters of the dial timeout, in whole seconds (rounded up).
  std::chrono::seconds keep_alive = std::chrono::seconds(23);
};

// Replaces the limits for later requests (tests run them in milliseconds).
void SetTransportTimeouts(const TransportTimeouts& timeouts);

// The CA bundle carried in the agent (PEM): the distribution's Mozilla set of trusted roots on the
// build machine, without any local CA added there.
std::string_view EmbeddedCaBundle();

}  // namespace pd::xnet
