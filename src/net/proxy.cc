#include "net/proxy.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "base/hostport.h"
#include "base/text.h"

namespace pd::proxy {

namespace {

constexpr size_t kMaxSocksField = 255;

class DirectDialer : public Dialer {
 public:
  Result<Route> Dial(std::string_view, std::string_view) const override { return Route{}; }
};

// Go's strconv.Atoi: an optional sign and decimal digits.
std::optional<long> ParseDecimal(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  long v = std::strtol(std::string(digits).c_str(), nullptr, 10);
  return s[0] == '-' ? -v : v;
}

class Socks5 : public Dialer {
 public:
  Socks5(std::string addr, std::optional<Auth> auth) : addr_(std::move(addr)) {
    // The greeting offers user/password authentication only when both fit the protocol's
    // one-byte lengths; otherwise the proxy is asked for no authentication.
    if (auth && !auth->User.empty() && auth->User.size() <= kMaxSocksField &&
        auth->Password.size() <= kMaxSocksField) {
      auth_ = std::move(auth);
    }
  }

  Result<Route> Dial(std::string_view network, std::string_view address) const override {
    if (network != "tcp" && network != "tcp4" && network != "tcp6") {
      return Error(
          fmt::format("proxy: no support for SOCKS5 proxy connections of type {}", network),
          ErrorKind::kNetwork);
    }
    auto hp = SplitHostPort(address);
    if (!hp) return hp.error();
    auto port = ParseDecimal(hp->port);
    if (!port) {
      return Error("proxy: failed to parse port number: " + hp->port, ErrorKind::kURL);
    }
    if (*port < 1 || *port > 0xffff) {
      return Error("proxy: port number out of range: " + hp->port, ErrorKind::kRange);
    }
    if (!xnet::GetIP(hp->host) && hp->host.size() > kMaxSocksField) {
      return Error("proxy: destination hostname too long: " + hp->host, ErrorKind::kURL);
    }
    return Route{addr_, auth_};
  }

 private:
  std::string addr_;
  std::optional<Auth> auth_;
};

// An IP address without brackets, as Go's net.ParseIP reads it.
std::optional<xnet::IP> ParseIP(std::string_view s) {
  if (s.empty() || s[0] == '[') return std::nullopt;
  return xnet::GetIP(s);
}

// An address range in prefix notation (10.0.0.0/8, fd00::/8); IPv4-mapped IPv6 ranges become
// IPv4 ranges.
std::optional<std::pair<xnet::IP, int>> ParseCIDR(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP(s.substr(0, slash));
  std::string_view bits_text = s.substr(slash + 1);
  if (!ip || bits_text.empty() || bits_text.size() > 3 ||
      !std::all_of(bits_text.begin(), bits_text.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int bits = std::atoi(std::string(bits_text).c_str());
  bool v6_text = s.substr(0, slash).find(':') != std::string_view::npos;
  if (v6_text && ip->size == 4) {
    if (bits < 96 || bits > 128) return std::nullopt;
    bits -= 96;
  }
  if (bits > static_cast<int>(ip->size) * 8) return std::nullopt;
  return std::pair{*ip, bits};
}

bool Contains(const xnet::IP& network, int bits, const xnet::IP& ip) {
  if (network.size != ip.size) return false;
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    int mask = bits >= 8 ? 0xff : (0xff << (8 - bits)) & 0xff;
    if ((network.bytes[i] & mask) != (ip.bytes[i] & mask)) return false;
  }
  return true;
}

std::vector<std::string> SplitTrimmed(std::string_view text) {
  std::vector<std::string> out;
  for (size_t start = 0; start <= text.size();) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string item(text::TrimSpace(text.substr(start, comma - start)));
    if (!item.empty()) out.push_back(std::move(item));
    start = comma + 1;
  }
  return out;
}

// The first non-empty of two environment variables.
std::string GetenvAny(const Getenv& getenv, const char* upper, const char* lower) {
  std::string v = getenv(upper);
  return v.empty() ? getenv(lower) : v;
}

std::shared_ptr<const Dialer> fromEnvironment(const Getenv& getenv, const char* name) {
  std::string value = getenv(name);
  if (value.empty()) return nullptr;
  if (value.find("://") == std::string::npos) value = "socks://" + value;
  auto url = xnet::ParseURL(value);
  if (!url) return nullptr;
  auto dialer = FromURL(&*url);
  if (!dialer) return nullptr;
  std::string no_proxy = GetenvAny(getenv, "NO_PROXY", "no_proxy");
  if (no_proxy.empty()) return *dialer;
  auto per_host = std::make_shared<PerHost>(*dialer, Direct());
  per_host->AddFromString(no_proxy);
  return per_host;
}

}  // namespace

std::string OsGetenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

std::shared_ptr<const Dialer> Direct() {
  static const auto direct = std::make_shared<const DirectDialer>();
  return direct;
}

Result<std::shared_ptr<const Dialer>> FromURL(const xnet::URL* url) {
  if (url == nullptr || url->host.empty() || url->scheme.empty()) {
    return Error("proxy: invalid URL", ErrorKind::kURL);
  }
  std::optional<Auth> auth;
  if (url->has_user) auth = Auth{url->user, url->has_password ? url->password : ""};
  std::string addr = url->host;
  if (url->Port().empty()) {
    addr += ":1080";
    if (!SplitHostPort(addr)) return Error("proxy: invalid Host " + url->host, ErrorKind::kURL);
  } else if (auto port = ParseDecimal(url->Port()); !port || *port < 1 || *port > 0xffff) {
    return Error("proxy: invalid port in " + url->host, ErrorKind::kURL);
  }
  if (url->scheme != "socks5" && url->scheme != "socks") {
    return Error("proxy: unknown scheme: " + url->scheme, ErrorKind::kURL);
  }
  return std::shared_ptr<const Dialer>(std::make_shared<Socks5>(std::move(addr), std::move(auth)));
}

std::shared_ptr<const Dialer> FromEnvironment(const Getenv& getenv) {
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    if (auto dialer = fromEnvironment(getenv, name)) return dialer;
  }
  return Direct();
}

PerHost::PerHost(std::shared_ptr<const Dialer> def, std::shared_ptr<const Dialer> bypass)
    : def_(std::move(def)), bypass_(std::move(bypass)) {}

void PerHost::AddFromString(std::string_view rules) {
  for (std::string& item : SplitTrimmed(rules)) {
    if (item.find('/') != std::string::npos) {
      if (auto net = ParseCIDR(item)) bypass_networks_.push_back({net->first, net->second});
      continue;
    }
    if (auto ip = ParseIP(item)) {
      bypass_ips_.push_back(*ip);
      continue;
    }
    bool zone = item.rfind("*.", 0) == 0;
    if (zone) item.erase(0, 1);
    if (item.back() == '.') item.pop_back();
    if (zone) {
      bypass_zones_.push_back(item[0] == '.' ? item : "." + item);
    } else {
      bypass_hosts_.push_back(item);
    }
  }
}

bool PerHost::Bypasses(std::string_view host) const {
  if (auto ip = ParseIP(host)) {
    return std::any_of(bypass_networks_.begin(), bypass_networks_.end(),
                       [&](const Network& n) { return Contains(n.ip, n.prefix_bits, *ip); }) ||
           std::find(bypass_ips_.begin(), bypass_ips_.end(), *ip) != bypass_ips_.end();
  }
  for (const std::string& zone : bypass_zones_) {
    if (host.ends_with(zone) || host == std::string_view(zone).substr(1)) return true;
  }
  return std::find(bypass_hosts_.begin(), bypass_hosts_.end(), host) != bypass_hosts_.end();
}

Result<Route> PerHost::Dial(std::string_view network, std::string_view address) const {
  auto hp = SplitHostPort(address);
  if (!hp) return hp.error();
  return (Bypasses(hp->host) ? bypass_ : def_)->Dial(network, address);
}

Result<Endpoint> EndpointFromURL(const xnet::URL& url) {
  static const std::pair<const char*, const char*> kKinds[] = {
      {"http", "80"}, {"https", "443"}, {"socks5", "1080"}, {"socks5h", "1080"}};
  auto kind = std::find_if(std::begin(kKinds), std::end(kKinds),
                           [&](const auto& k) { return url.scheme == k.first; });
  if (kind == std::end(kKinds)) {
    return Error(fmt::format("unsupported proxy scheme {}", text::Quote(url.scheme)),
                 ErrorKind::kURL);
  }
  if (url.Hostname().empty()) {
    return Error(fmt::format("invalid proxy address {}", text::Quote(url.Redacted())),
                 ErrorKind::kURL);
  }
  Endpoint proxy;
  proxy.scheme = url.scheme.starts_with("socks") ? "socks5h" : url.scheme;
  proxy.host = url.Port().empty() ? url.host + ":" + kind->second : url.host;
  if (url.has_user) proxy.auth = Auth{url.user, url.password};
  return proxy;
}

EnvironmentRule::EnvironmentRule(const Getenv& getenv)
    : http_proxy_(GetenvAny(getenv, "HTTP_PROXY", "http_proxy")),
      https_proxy_(GetenvAny(getenv, "HTTPS_PROXY", "https_proxy")) {
  for (const std::string& raw : SplitTrimmed(GetenvAny(getenv, "NO_PROXY", "no_proxy"))) {
    std::string item = text::Lower(raw);
    if (item == "*") {
      all_direct_ = true;
      return;
    }
    Matcher m;
    if (item.find('/') != std::string::npos) {
      if ((m.network = ParseCIDR(item))) no_proxy_.push_back(m);
      continue;
    }
    std::string host = item;
    if (auto hp = SplitHostPort(item)) {
      if (hp->host.empty()) continue;
      host = hp->host;
      m.port = hp->port;
    }
    if ((m.ip = ParseIP(host))) {
      no_proxy_.push_back(m);
      continue;
    }
    if (host.rfind("*.", 0) == 0) host.erase(0, 1);
    m.match_host = host[0] != '.';
    m.domain = m.match_host ? "." + host : host;
    no_proxy_.push_back(m);
  }
}

bool EnvironmentRule::UseProxy(std::string_view host_text, std::string_view port) const {
  std::string host = text::Lower(text::TrimSpace(host_text));
  if (host == "localhost") return false;
  auto ip = ParseIP(host);
  if (ip && (ip->size == 4 ? ip->bytes[0] == 127 : *ip == *xnet::GetIP("::1"))) return false;
  if (all_direct_) return false;
  for (const Matcher& m : no_proxy_) {
    if (!m.port.empty() && m.port != port) continue;
    if (ip && m.ip && *m.ip == *ip) return false;
    if (ip && m.network && Contains(m.network->first, m.network->second, *ip)) return false;
    if (!m.domain.empty() &&
        (host.ends_with(m.domain) || (m.match_host && host == m.domain.substr(1)))) {
      return false;
    }
  }
  return true;
}

Result<std::optional<Endpoint>> EnvironmentRule::ProxyFor(std::string_view scheme,
                                                          std::string_view host,
                                                          std::string_view port) const {
  const std::string& text = scheme == "https" ? https_proxy_ : scheme == "http" ? http_proxy_ : "";
  if (text.empty() || !UseProxy(host, port)) return std::optional<Endpoint>();
  // A bare host:port names an HTTP proxy.
  auto url = xnet::ParseURL(text.find("://") == std::string::npos ? "http://" + text : text);
  if (!url) return url.error().Wrap("invalid proxy address");
  auto proxy = EndpointFromURL(*url);
  if (!proxy) return proxy.error();
  return std::optional<Endpoint>(std::move(*proxy));
}

Error Socks5Error(long curl_proxy_code, std::string_view addr, std::string_view detail) {
  // The proxy's answers, after "proxy: SOCKS5 proxy at ADDR ".
  static const struct {
    long code;
    const char* text;
    ErrorKind kind;
  } kReplies[] = {
      {CURLPX_NO_AUTH, "requires authentication", ErrorKind::kServerReply},
      {CURLPX_USER_REJECTED, "rejected username/password", ErrorKind::kServerReply},
      // The library does not pass on the version byte it saw.
      {CURLPX_BAD_VERSION, "has unexpected version", ErrorKind::kProtocol},
      {CURLPX_REPLY_GENERAL_SERVER_FAILURE, "failed to connect: general failure",
       ErrorKind::kServerReply},
      {CURLPX_REPLY_NOT_ALLOWED, "failed to connect: connection forbidden",
       ErrorKind::kServerReply},
      {CURLPX_REPLY_NETWORK_UNREACHABLE, "failed to connect: network unreachable",
       ErrorKind::kServerReply},
      {CURLPX_REPLY_HOST_UNREACHABLE, "failed to connect: host unreachable",
       ErrorKind::kServerReply},
      {CURLPX_REPLY_CONNECTION_REFUSED, "failed to connect: connection refused",
       ErrorKind::kConnectionRefused},
      {CURLPX_REPLY_TTL_EXPIRED, "failed to connect: TTL expired", ErrorKind::kServerReply},
      {CURLPX_REPLY_COMMAND_NOT_SUPPORTED, "failed to connect: command not supported",
       ErrorKind::kServerReply},
      {CURLPX_REPLY_ADDRESS_TYPE_NOT_SUPPORTED, "failed to connect: address type not supported",
       ErrorKind::kServerReply},
      {CURLPX_REPLY_UNASSIGNED, "failed to connect: unknown error", ErrorKind::kServerReply},
  };
  // Failures to exchange a message: "proxy: failed to WHAT SOCKS5 proxy at ADDR: DETAIL".
  static const std::pair<long, const char*> kExchanges[] = {
      {CURLPX_SEND_CONNECT, "write greeting to"},
      {CURLPX_RECV_CONNECT, "read greeting from"},
      {CURLPX_SEND_AUTH, "write authentication request to"},
      {CURLPX_RECV_AUTH, "read authentication reply from"},
      {CURLPX_SEND_REQUEST, "write connect request to"},
      {CURLPX_RECV_REQACK, "read connect reply from"},
      {CURLPX_RECV_ADDRESS, "read address from"},
  };
  for (const auto& r : kReplies) {
    if (r.code == curl_proxy_code) {
      return Error(fmt::format("proxy: SOCKS5 proxy at {} {}", addr, r.text), r.kind);
    }
  }
  for (const auto& [code, what] : kExchanges) {
    if (code == curl_proxy_code) {
      return Error(fmt::format("proxy: failed to {} SOCKS5 proxy at {}: {}", what, addr, detail),
                   ErrorKind::kNetwork);
    }
  }
  switch (curl_proxy_code) {
    case CURLPX_CLOSED:
      // The library does not say which reply the proxy closed the connection before.
      return Error(fmt::format("proxy: failed to read from SOCKS5 proxy at {}: EOF", addr),
                   ErrorKind::kEOF);
    case CURLPX_BAD_ADDRESS_TYPE:
      // Nor which address type it got.
      return Error(fmt::format("proxy: got unknown address type from SOCKS5 proxy at {}", addr),
                   ErrorKind::kProtocol);
    default:
      return Error(fmt::format("proxy: SOCKS5 proxy at {}: {}", addr, detail), ErrorKind::kNetwork);
  }
}

}  // namespace pd::proxy
