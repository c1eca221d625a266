// One HTTP request on the calling thread's libcurl handles: the transfer side of the outbound
// transport (net/http.h), which decides where a request goes and hands it here.
//
// libcurl runs under one multi handle per thread, driven by a loop of our own so that every phase
// is held to its limit (libcurl alone knows a single connect timeout and an overall one); the
// multi handle keeps the thread's connections alive between requests. Internal to pd_net.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http.h"
#include "net/proxy.h"

namespace pd::xnet {

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// One part of a parsed URL (curl_url_get with `flags`); empty when the URL has none.
std::string UrlPart(CURLU* u, CURLUPart part, unsigned flags = 0);

// The request's URL as libcurl reads it, so that the proxy decision and the transfer see the same
// host.
struct Target {
  CurlUrl handle;
  std::string scheme;       // lower case
  std::string host;         // without brackets
  std::string port;         // the scheme's default when the URL names none
  std::string request_uri;  // path and query
  std::string printable;    // the URL with any password replaced

  std::string HostPort() const;
};

// Errors: `parse "URL": WHY` (kind kURL).
Result<Target> ParseTarget(const std::string& url);

// Where the connection goes first: the destination, or a proxy (HTTP, HTTPS or SOCKS5).
struct Hop {
  std::optional<proxy::Endpoint> proxy;
  bool socks() const { return proxy && proxy->scheme == "socks5h"; }
};

struct Trust {
  bool override_os_certs = false;  // only the embedded bundle
  bool skip_certs = false;         // any certificate, any name
};

// Runs the request on this thread's handles; `generation` names the settings, and handles made
// under other settings are replaced (with their connections) first.
Result<HttpResponse> PerformOnThisThread(const HttpRequest& request, const Target& target,
                                         const Hop& hop, const Trust& trust,
                                         const TransportTimeouts& timeouts, uint64_t generation);

}  // namespace pd::xnet
