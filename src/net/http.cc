/*
 * Holds the process-wide transport settings and turns each request into a call on the calling
 * thread's libcurl handles. NetSetup builds a new immutable Setup, and SetTransportTimeouts
 * replaces the limits; both publish under setup_mu and bump setup_generation. Each request takes a
 * Snapshot of setup, generation and timeouts, parses the URL, and picks a Hop either from the
 * snapshot's proxy mode or from a caller's rule. The generation is then passed to
 * PerformOnThisThread, so handles built under older settings are replaced. Request errors are
 * prefixed with the method and the printable URL.
 */
#include "net/http.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <memory>
#include <mutex>

#include "base/text.h"
#include "net/curl_transfer.h"
#include "net/proxy.h"
#include "net/xnet.h"

namespace pd::xnet {

namespace {

// kNone goes direct, kEnvironment asks an environment rule per request, kHTTP uses one fixed
// HTTP(S) proxy, and kDialer asks a dialer per destination.
enum class ProxyMode { kNone, kEnvironment, kHTTP, kDialer };

// The settings NetSetup made; immutable once published.
struct Setup {
  ProxyMode mode = ProxyMode::kNone;
  std::optional<proxy::EnvironmentRule> environment;
  std::optional<proxy::Endpoint> http_proxy;
  std::shared_ptr<const proxy::Dialer> dialer;
  bool override_os_certs = false;
  bool skip_certs = false;
};

std::mutex setup_mu;
// Starts as a default Setup, so requests made before NetSetup go direct. Because it is shared, a
// request keeps the setup it snapshotted even while a new one is published.
std::shared_ptr<const Setup> current_setup = std::make_shared<Setup>();  // guarded by setup_mu
// Raised on every change of settings or timeouts; threads compare it to decide whether to rebuild
// their handles.
uint64_t setup_generation = 0;                                           // guarded by setup_mu
TransportTimeouts current_timeouts;                                      // guarded by setup_mu

struct Snapshot {
  std::shared_ptr<const Setup> setup;
  uint64_t generation;
  TransportTimeouts timeouts;
};

Snapshot Current() {
  std::lock_guard lock(setup_mu);
  // Only the copy is made under the lock; the request itself runs without holding it.
  return {current_setup, setup_generation, current_timeouts};
}

void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] {
    // If this throws, std::call_once leaves the flag unset, so a later call tries the
    // initialisation again.
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw Panic("curl_global_init failed");
  });
}

// The bundle is parsed once to prove it holds certificates; libcurl reads it again per TLS
// context.
void loadCaRootCerts() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::string_view pem = EmbeddedCaBundle();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    int certificates = 0;
    for (int i = 0; infos && i < sk_X509_INFO_num(infos); ++i) {
      if (sk_X509_INFO_value(infos, i)->x509) ++certificates;
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    BIO_free(bio);
    // Fails when no entry of the bundle carries a certificate; the stack and the BIO are freed
    // first.
    if (certificates == 0) throw Panic("invalid PEM");
  });
}

Result<Hop> ChooseHop(const Setup& setup, const Target& target) {
  switch (setup.mode) {
    case ProxyMode::kNone:
      return Hop{};
    case ProxyMode::kEnvironment: {
      // environment is always set whenever the mode is kEnvironment (see ChooseProxy).
      auto proxy = setup.environment->ProxyFor(target.scheme, target.host, target.port);
      if (!proxy) return proxy.error();
      return Hop{*proxy};
    }
    case ProxyMode::kHTTP:
      // Link-local destinations (cloud metadata services) are never proxied.
      if (target.host.starts_with("169.254.")) return Hop{};
      return Hop{setup.http_proxy};
    case ProxyMode::kDialer: {
      // The dialer sees host:port; a direct route means no hop, otherwise its SOCKS5 address and
      // auth become a socks5h endpoint.
      auto route = setup.dialer->Dial("tcp", target.HostPort());
      if (!route) return route.error();
      if (route->direct()) return Hop{};
      return Hop{proxy::Endpoint{"socks5h", route->socks5_addr, route->auth}};
    }
  }
  // Reached only for a value outside the enumerators.
  return Hop{};
}

}  // namespace

// Linear scan that returns the first match, so an absent header and an empty value look the same.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (text::EqualFold(key, name)) return value;
  }
  return "";
}

namespace {

// `rule`, when given, chooses the proxy in place of the settings.
Result<HttpResponse> Perform(const HttpRequest& request, const proxy::EnvironmentRule* rule) {
  InitCurl();
  // The snapshot is taken once, so a concurrent NetSetup cannot mix old and new settings within
  // one request.
  Snapshot snap = Current();
  auto target = ParseTarget(request.url);
  if (!target) return target.error();
  auto fail = [&](const Error& e) {
    return e.Wrap(
        fmt::format("{} {}", OperationName(request.method), text::Quote(target->printable)));
  };
  if (target->scheme != "http" && target->scheme != "https") {
    return fail(Error(fmt::format("unsupported protocol scheme {}", text::Quote(target->scheme)),
                      ErrorKind::kURL));
  }
  Result<Hop> hop = Hop{};
  // A caller's rule replaces ChooseHop entirely, including the link-local exception and the
  // dialer, while trust and timeouts still come from the snapshot.
  if (rule == nullptr) {
    hop = ChooseHop(*snap.setup, *target);
  } else if (auto chosen = rule->ProxyFor(target->scheme, target->host, target->port)) {
    hop = Hop{*chosen};
  } else {
    hop = chosen.error();
  }
  if (!hop) return fail(hop.error());
  Trust trust{snap.setup->override_os_certs, snap.setup->skip_certs};
  auto response =
      PerformOnThisThread(request, *target, *hop, trust, snap.timeouts, snap.generation);
  if (!response) return fail(response.error());
  return response;
}

}  // namespace

Result<HttpResponse> Do(const HttpRequest& request) { return Perform(request, nullptr); }

Result<HttpResponse> DoWithProxyRule(const HttpRequest& request,
                                     const proxy::EnvironmentRule& rule) {
  return Perform(request, &rule);
}

Result<std::string> ProxyFor(const std::string& url) {
  InitCurl();
  auto target = ParseTarget(url);
  if (!target) return target.error();
  auto hop = ChooseHop(*Current().setup, *target);
  if (!hop) return hop.error();
  // Built from the endpoint's scheme and host only, so no credentials appear.
  return hop->proxy ? hop->proxy->scheme + "://" + hop->proxy->host : "";
}

namespace {

// The proxy part of the settings from the "proxy-uri" option.
Status ChooseProxy(std::string_view proxy_setting, Setup& setup) {
  // An empty option leaves mode kNone.
  if (proxy_setting.empty()) return {};
  if (proxy_setting == "auto") {
    auto dialer = proxy::FromEnvironment();
    // When the environment gives no dialer other than proxy::Direct(), the environment rule
    // decides per request instead.
    if (dialer == proxy::Direct()) {
      setup.mode = ProxyMode::kEnvironment;
      setup.environment.emplace();
    } else {
      setup.mode = ProxyMode::kDialer;
      setup.dialer = dialer;
    }
    return {};
  }
  auto url = ParseURL(proxy_setting);
  if (!url) return url.error();
  if (url->scheme == "http" || url->scheme == "https") {
    auto http_proxy = proxy::EndpointFromURL(*url);
    if (!http_proxy) return http_proxy.error();
    setup.mode = ProxyMode::kHTTP;
    setup.http_proxy = std::move(*http_proxy);
    return {};
  }
  if (url->scheme == "socks5" || url->scheme == "socks") {
    auto dialer = proxy::FromURL(&*url);
    if (!dialer) return dialer.error();
    setup.mode = ProxyMode::kDialer;
    setup.dialer = *dialer;
    return {};
  }
  // Any other scheme fails, e.g. "ftp" gives "unknown scheme ftp".
  return Error("unknown scheme " + url->scheme, ErrorKind::kURL);
}

}  // namespace

Status NetSetup(std::string_view proxy_setting, bool override_os_certs, bool skip_certs) {
  auto setup = std::make_shared<Setup>();
  setup->skip_certs = skip_certs;
  setup->override_os_certs = override_os_certs;
  // The new setup is fully built before the lock is taken, so on error the previous settings stay
  // in force.
  if (Status st = ChooseProxy(proxy_setting, *setup); !st) return st;
  // The bundle is checked before publishing, so an invalid bundle panics before any request trusts
  // it.
  if (override_os_certs) loadCaRootCerts();
  std::lock_guard lock(setup_mu);
  current_setup = std::move(setup);
  ++setup_generation;
  return {};
}

void SetTransportTimeouts(const TransportTimeouts& timeouts) {
  std::lock_guard lock(setup_mu);
  current_timeouts = timeouts;
  // Bumping the generation makes each thread rebuild its handles under the new limits.
  ++setup_generation;
}

// Keeps the first character and lower-cases the rest: "GET" becomes "Get", "post" stays "post".
std::string OperationName(std::string_view method) {
  std::string op;
  for (char c : method)
    op += static_cast<char>(op.empty() ? c : std::tolower(static_cast<unsigned char>(c)));
  return op;
}

}  // namespace pd::xnet
