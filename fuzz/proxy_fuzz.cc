// subsystem: net
// Feeds arbitrary bytes to the readers of proxy settings, which come from options and environment
// variables: the URL parser, FromURL with the SOCKS checks, the per-host bypass list and the
// NO_PROXY rule. None may crash; a URL that parses must print without its user information.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/proxy.h"
#include "net/xnet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The first line is a setting or list, the rest a destination host.
  const size_t newline = text.find('\n');
  const std::string setting = text.substr(0, newline);
  const std::string host = newline == std::string::npos ? "" : text.substr(newline + 1);

  if (auto url = pd::xnet::ParseURL(setting); url.ok()) {
    // The printable form reads back with the user name and password replaced and nothing else
    // changed.
    auto printed = pd::xnet::ParseURL(url->Redacted());
    if (!printed.ok() || printed->has_user != url->has_user ||
        (url->has_user && printed->user != "xxxxx") || printed->host != url->host ||
        printed->has_password != url->has_password ||
        (url->has_password && printed->password != "xxxxx")) {
      abort();
    }
    (void)url->Hostname();
    (void)url->Port();
    if (auto dialer = pd::proxy::FromURL(&*url); dialer.ok()) {
      (void)(*dialer)->Dial("tcp", host);
    }
    (void)pd::proxy::EndpointFromURL(*url);
  }

  pd::proxy::PerHost per_host(pd::proxy::Direct(), pd::proxy::Direct());
  per_host.AddFromString(setting);
  (void)per_host.Bypasses(host);
  (void)per_host.Dial("tcp", host);

  const pd::proxy::EnvironmentRule rule([&](const std::string& name) {
    return name == "NO_PROXY" ? setting : name == "HTTPS_PROXY" ? host : std::string();
  });
  (void)rule.ProxyFor("https", host, "443");
  return 0;
}
