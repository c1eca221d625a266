// subsystem: queryagent
// One tick of query sample forwarding, from the sniffer's stream bytes to the API's request body:
// 256 samples of the stream Go's encoder wrote (tests/fixtures/gob/bench.gob, by tools/gobgen)
// go through the intake (decode, queue), the forwarder's rules (pattern filter, comment
// restriction with an expression, hence the digest scan of every text), the JSON list and gzip.
// The competitor is gzip alone on the same body: compression the path cannot avoid.
//
// A second pair sets the stream decoder next to Go's own decoder (tools/gobgen decode-bench) on
// the same 256 samples, when a Go toolchain is at hand; otherwise that ratio prints SKIP.
#include <benchmark/benchmark.h>
#include <re2/re2.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/gob.h"
#include "log/log.h"
#include "net/apirequest.h"
#include "net/query_sample.h"
#include "queryagent/forwarder.h"
#include "queryagent/intake.h"
#include "ratio.h"

namespace {

constexpr int kSamples = 256;  // one full queue

// The first kSamples samples of bench.gob, cut where the decoder stopped reading.
const std::string& Stream() {
  static const std::string stream = [] {
    std::ifstream in(std::string(PD_SOURCE_DIR) + "/tests/fixtures/gob/bench.gob",
                     std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    std::string all = bytes.str();
    if (all.empty()) throw std::runtime_error("bench.gob is missing");
    pd::gob::MemorySource source(all);
    pd::gob::Decoder decoder(source);
    for (int i = 0; i < kSamples; ++i) {
      if (!pd::apiclient::ReadQuerySample(decoder)) throw std::runtime_error("bench.gob is short");
    }
    return all.substr(0, source.consumed());
  }();
  return stream;
}

const pd::metricagent::QuerySampleSettings& Settings() {
  static const pd::metricagent::QuerySampleSettings settings = [] {
    pd::metricagent::QuerySampleSettings s;
    s.pattern_filter = *pd::metricagent::NewPatternFilter("", "^SELECT 1$");
    s.comment_restriction = true;
    s.comment_expression = std::make_shared<const re2::RE2>(R"(app=\w+)");
    return s;
  }();
  return settings;
}

// The intake and one forwarder cycle (what PostSamples then does to the bundle: the JSON list and
// gzip at the client's default level); returns the uncompressed body, and the compressed one in
// `gz`.
std::string OneTick(std::string* gz) {
  pd::metricagent::QuerySampleCh queue(pd::metricagent::kQuerySamplesCapacity);
  pd::gob::MemorySource source(Stream());
  pd::metricagent::CollectQuerySamples(source, queue, false, nullptr, Settings());
  static std::vector<pd::apiclient::QuerySample> bundle;  // the forwarder keeps its own too
  pd::metricagent::takeBundle(queue, Settings(), bundle);
  std::string body = "[";
  for (std::size_t i = 0; i < bundle.size(); ++i) {
    if (i > 0) body += ',';
    pd::apiclient::AppendJSON(body, bundle[i]);
  }
  body += ']';
  *gz = *pd::apirequest::Gzip(body, -1);
  return body;
}

void BM_OurIntakeToBody(benchmark::State& state) {
  pd::log::SetLevel(pd::log::kError);  // the intake's end-of-stream warning, once per pass
  std::string gz;
  for (auto _ : state) {
    benchmark::DoNotOptimize(OneTick(&gz));
    benchmark::DoNotOptimize(gz);
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_OurIntakeToBody);

void BM_GzipAlone(benchmark::State& state) {
  pd::log::SetLevel(pd::log::kError);
  std::string gz;
  const std::string body = OneTick(&gz);
  state.counters["body_bytes"] = static_cast<double>(body.size());
  state.counters["gzip_bytes"] = static_cast<double>(gz.size());
  for (auto _ : state) benchmark::DoNotOptimize(*pd::apirequest::Gzip(body, -1));
}
BENCHMARK(BM_GzipAlone);

void BM_OurDecode(benchmark::State& state) {
  for (auto _ : state) {
    pd::gob::MemorySource source(Stream());
    pd::gob::Decoder decoder(source);
    for (int i = 0; i < kSamples; ++i)
      benchmark::DoNotOptimize(*pd::apiclient::ReadQuerySample(decoder));
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_OurDecode);

std::string Run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  return ::pclose(p) == 0 ? out : "";
}

// Nanoseconds of one pass of Go's decoder over Stream(), or 0 when Go is not usable here.
double GoDecodeNanos() {
  static const double nanos = [] {
    if (std::system("command -v go >/dev/null 2>&1") != 0) return 0.0;
    char dir[] = "/tmp/pd-bench-go-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return 0.0;
    const std::string d = dir;
    std::ofstream(d + "/stream.gob", std::ios::binary) << Stream();
    const std::string cache = std::getenv("GOCACHE") ? "" : "GOCACHE=" + d + "/cache ";
    std::string out = Run("cd " + std::string(PD_SOURCE_DIR) + "/tools/gobgen && " + cache +
                          "GOPROXY=off GOFLAGS=-mod=mod go build -o " + d + "/gobgen . && " + d +
                          "/gobgen decode-bench " + d + "/stream.gob " + std::to_string(kSamples));
    Run("rm -rf " + d);
    return out.empty() ? 0.0 : std::stod(out);
  }();
  return nanos;
}

// Go's time, measured by its own program, reported per iteration.
void BM_GoDecode(benchmark::State& state) {
  const double nanos = GoDecodeNanos();
  if (nanos <= 0) {
    state.SkipWithError("no Go toolchain");
    return;
  }
  for (auto _ : state) state.SetIterationTime(nanos * 1e-9);
  state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_GoDecode)->UseManualTime()->Iterations(10);

const bool go_ratio = [] {
  pd::bench::RegisterRatio("decode_vs_go", "BM_GoDecode/iterations:10/manual_time", "BM_OurDecode");
  if (std::system("command -v go >/dev/null 2>&1") != 0) {
    pd::bench::SkipRatio("decode_vs_go", "no Go toolchain");
  }
  return true;
}();

}  // namespace

PD_BENCH_RATIO(intake_to_body_vs_gzip, "BM_GzipAlone", "BM_OurIntakeToBody");
