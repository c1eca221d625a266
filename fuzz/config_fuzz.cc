// subsystem: config
// Configuration files, environment entries and command lines are outside input: the registry must
// answer every one with values or a clean error, never a crash. The first input byte picks the
// source; the rest is a file's content, NUL-separated arguments, or newline-separated environment
// entries, applied to a registry with one option of every kind.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "config/config.h"
#include "config/config_file.h"

namespace {

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(sep, start);
    if (end == std::string_view::npos) end = s.size();
    parts.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

struct Registry {
  bool b = false;
  int i = 0;
  int64_t i64 = 0;
  unsigned u = 0;
  uint64_t u64 = 0;
  double f = 0;
  std::chrono::nanoseconds d{};
  std::string s;
  pd::config::StringSlice list;
  pd::config::bundle preset{{{"p", {"i=1", "b", "s=x"}}, {"q", {"d=1s"}}}};
  pd::config::Config cfg;

  Registry() {
    cfg.Name = "fuzz";
    cfg.EnvPrefix = "PD";
    cfg.Init();
    cfg.Add(&b, "b", "");
    cfg.Add(&i, "i", "");
    cfg.Add(&i64, "i64", "");
    cfg.Add(&u, "u", "");
    cfg.Add(&u64, "u64", "");
    cfg.Add(&f, "f", "");
    cfg.Add(&d, "d", "");
    cfg.Add(&s, "s", "");
    cfg.Add(&list, "list", "");
    cfg.Add(&preset, "preset", "");
  }
};

void ApplyFile(std::string_view content) {
  auto members = pd::config::DecodeConfigObject(content);
  if (!members) return;
  Registry r;
  r.cfg.SetMultipleWithSource("cfgfile", *members);
  (void)r.cfg.CurrentConfig();
}

void ParseSources(std::vector<std::string> args, std::vector<std::string> env) {
  Registry r;
  std::ostringstream out;
  try {
    (void)r.cfg.Parse(std::move(args), pd::config::Process{{}, std::move(env), &out});
  } catch (const pd::ExitCalled&) {
    // -help, -version and friends end here.
  }
  std::ostringstream usage;
  r.cfg.Usage(true, usage);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool exit_replaced = (pd::SetExitFunc([](int) {}), true);
  (void)exit_replaced;
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      ApplyFile(rest);
      break;
    case 1:
      ParseSources(Split(rest, '\0'), {});
      break;
    default:
      ParseSources({}, Split(rest, '\n'));
      break;
  }
  return 0;
}
