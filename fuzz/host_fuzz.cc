// subsystem: host
// Binding texts come from options, socket tables, cgroup files and environments from processes the
// agent does not control: every parser must answer with a value or none, never crash, and the
// canonical forms it produces must read back unchanged. The first input byte picks the parser; the
// rest is its input.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "framework/variations.h"
#include "host/bindings.h"
#include "host/netns.h"
#include "host/sockets.h"
#include "host/version.h"
#include "log/log.h"
#include "net/xnet.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void Bindings(std::string_view text) {
  auto b = pd::ps::ParseBindings(text);
  if (b) Check(pd::ps::Equal(pd::ps::ParseBindings(b->String()), b));
  auto bind = pd::xnet::GetBindStr(text);
  if (!bind.empty()) Check(pd::xnet::GetBindStr(bind) == bind);
}

void ProcAddress(std::string_view field) {
  auto addr = pd::ps::parseAddrFromProc(field);
  if (addr) Check(pd::xnet::GetBindStr(addr->String()) == addr->String());
}

void Version(std::string_view text) {
  auto v = pd::version::NewGeneric(text);
  if (!v) return;
  auto again = pd::version::NewGeneric(v->String());
  Check(again.ok() && again->Compare(*v) == 0 && v->Compare(*again) == 0);
}

void Variations(std::string_view binding) {
  // Hosts come from comma-separated pieces, so a password with a comma cannot hide among them.
  const std::string pass = "s3c,ret";
  pd::metricagent::Credentials creds = {{"host", "localhost"}, {"port", "6379"}, {"pass", pass}};
  for (const char* source : {"file", "environment"}) {
    creds["source"] = source;
    auto list = pd::metricagent::PrioritizedEndpointVariations(creds, binding, {"u"}, {""});
    for (const auto& c : list) {
      Check(c.has_value() && pd::metricagent::LoggingDSN(*c).find(pass) == std::string::npos);
    }
  }
}

// One process directory whose files all hold the input.
void ProcFiles(std::string_view content) {
  static const std::string root = [] {
    char tmpl[] = "/tmp/pd-host-fuzz-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::filesystem::create_directories(dir + "/sys/kernel");
    std::ofstream(dir + "/sys/kernel/osrelease") << "6.1.0\n";
    std::filesystem::create_directories(dir + "/1/ns");
    std::ofstream(dir + "/1/ns/net");
    std::filesystem::create_directories(dir + "/7/net");
    std::filesystem::create_directories(dir + "/7/ns");
    std::filesystem::create_directories(dir + "/7/fd");
    std::ofstream(dir + "/7/ns/net");
    static std::string remove_at_exit = dir;
    std::atexit([] { std::filesystem::remove_all(remove_at_exit); });
    return dir;
  }();
  for (const char* name : {"/7/net/tcp", "/7/net/tcp6", "/7/environ", "/7/cgroup"}) {
    std::ofstream(root + name, std::ios::binary | std::ios::trunc) << content;
  }
  pd::ps::NetNamespaces::Options opts;
  opts.proc_root = root;
  pd::ps::NetNamespaces ns(opts);
  (void)ns.ContainerName(7);
  (void)ns.ProcessBindings(7);
  for (const auto& row : pd::ps::GetProcessSocketData(7, root)) Check(row.size() > 9);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    pd::log::SetLevel(pd::log::kDisabled);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      Bindings(input);
      break;
    case 1:
      ProcAddress(input);
      break;
    case 2:
      Version(input);
      break;
    case 3:
      Variations(input);
      break;
    default:
      ProcFiles(input);
      break;
  }
  return 0;
}
