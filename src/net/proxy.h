// Proxy selection for the outbound HTTP transport: which connections go through a SOCKS5 proxy,
// which through an HTTP(S) proxy and which go direct.
//
// The transport's HTTP library speaks the SOCKS5 and CONNECT protocols itself; this module decides
// per destination what it must do. A `Dialer` here therefore answers, for one destination, with a
// `Route` (direct, or through a SOCKS5 proxy at an address with credentials) instead of a socket,
// and applies the checks that come before any byte goes out (network, port, name length). The
// failures the library reports from the proxy's replies become the texts operators know through
// Socks5Error.
//
// FromURL and FromEnvironment build dialers from "socks5://" settings and the SOCKS environment
// variables; PerHost sends destinations that match its bypass rules direct. EnvironmentRule is the
// HTTP_PROXY / HTTPS_PROXY / NO_PROXY rule of HTTP clients. All of them are immutable once built
// and thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/xnet.h"

namespace pd::proxy {

struct Auth {
  std::string User;
  std::string Password;
};

// How one connection is made: direct when `socks5_addr` is empty, else through the SOCKS5 proxy
// at that host:port, which resolves the destination name itself. `auth` is offered to the proxy
// only when present.
struct Route {
  std::string socks5_addr;
  std::optional<Auth> auth;

  bool direct() const { return socks5_addr.empty(); }
};

class Dialer {
 public:
  virtual ~Dialer() = default;
  // The route to `address` (host:port) over `network` ("tcp", ...), or why there is none.
  virtual Result<Route> Dial(std::string_view network, std::string_view address) const = 0;
};

// The dialer that connects directly; FromEnvironment returns this very object when no SOCKS
// variable applies.
std::shared_ptr<const Dialer> Direct();

// A dialer through the SOCKS5 proxy `url` names ("socks5://user:pass@host:port" or "socks://";
// port 1080 when none is given), which is reached directly. Errors: "proxy: invalid URL",
// "proxy: invalid Host H", "proxy: invalid port in H", "proxy: unknown scheme: S".
Result<std::shared_ptr<const Dialer>> FromURL(const xnet::URL* url);

// Reads an environment variable; "" when unset. The default reads the process environment.
using Getenv = std::function<std::string(const std::string& name)>;
std::string OsGetenv(const std::string& name);

// The dialer of the first of SOCKS_SERVER, ALL_PROXY, all_proxy that holds a usable SOCKS URL (a
// bare host:port counts as one), with the bypass rules of NO_PROXY (or no_proxy); Direct()
// otherwise. Unusable values are skipped silently.
std::shared_ptr<const Dialer> FromEnvironment(const Getenv& getenv = OsGetenv);

// Chooses `bypass` for destinations that match one of its rules, `def` for all others.
class PerHost : public Dialer {
 public:
  PerHost(std::shared_ptr<const Dialer> def, std::shared_ptr<const Dialer> bypass);

  // Comma-separated rules: address ranges (10.0.0.0/8), IP addresses, zones (*.corp.internal,
  // .corp.internal) and exact host names; blanks around items and empty items are ignored.
  void AddFromString(std::string_view rules);

  Result<Route> Dial(std::string_view network, std::string_view address) const override;

  // True when `host` (a name or an IP address, without port) matches a bypass rule.
  bool Bypasses(std::string_view host) const;

 private:
  struct Network {
    xnet::IP ip;
    int prefix_bits;
  };
  std::shared_ptr<const Dialer> def_;
  std::shared_ptr<const Dialer> bypass_;
  std::vector<Network> bypass_networks_;
  std::vector<xnet::IP> bypass_ips_;
  std::vector<std::string> bypass_zones_;  // each begins with "."
  std::vector<std::string> bypass_hosts_;
};

// An HTTP(S) or SOCKS5 proxy for one request: the proxy URL without its user information (safe to
// print) and the credentials it carried.
struct Endpoint {
  std::string scheme;  // "http", "https" or "socks5h"
  std::string host;    // host:port, default port filled in
  std::optional<Auth> auth;
};

// The environment rule of HTTP clients: http URLs use HTTP_PROXY (or http_proxy), https URLs
// HTTPS_PROXY (or https_proxy); destinations listed in NO_PROXY (or no_proxy: "*", names that also
// match their subdomains, ".zone" and "*.zone" for subdomains only, IP addresses, ranges, each
// optionally with ":port") and loopback destinations go direct. A value without a scheme means
// "http://".
class EnvironmentRule {
 public:
  explicit EnvironmentRule(const Getenv& getenv = OsGetenv);

  // The proxy for a request to `scheme`://`host`:`port`; none for direct; an error when the
  // variable holds no usable proxy.
  Result<std::optional<Endpoint>> ProxyFor(std::string_view scheme, std::string_view host,
                                           std::string_view port) const;

 private:
  bool UseProxy(std::string_view host, std::string_view port) const;

  struct Matcher {
    std::optional<xnet::IP> ip;
    std::optional<std::pair<xnet::IP, int>> network;
    std::string domain;  // begins with "."
    bool match_host = false;
    std::string port;  // "" matches every port
  };
  std::string http_proxy_, https_proxy_;
  bool all_direct_ = false;
  std::vector<Matcher> no_proxy_;
};

// The proxy URL text as an HTTP(S) or SOCKS5 proxy for EnvironmentRule and the "http", "https"
// settings: user information taken out, default port filled in.
Result<Endpoint> EndpointFromURL(const xnet::URL& url);

// The failure codes of the HTTP library's SOCKS5 client (CURLINFO_PROXY_ERROR), as the texts the
// agent reports for a proxy at `addr`. `detail` is the library's own wording, used for failures
// that have no text of their own.
Error Socks5Error(long curl_proxy_code, std::string_view addr, std::string_view detail);

}  // namespace pd::proxy
