// Throughput of the sniffer-stream decoder: samples per second read from a stream of 1000 query
// samples that Go's encoder wrote (tests/fixtures/gob/bench.gob, made by tools/gobgen), next to a
// plain copy of the same bytes as the physical limit.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/gob.h"
#include "net/query_sample.h"
#include "ratio.h"

namespace {

constexpr int kSamplesInStream = 1000;

const std::string& SampleStream() {
  static const std::string stream = [] {
    std::ifstream in(std::string(PD_SOURCE_DIR) + "/tests/fixtures/gob/bench.gob",
                     std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (bytes.str().empty()) throw std::runtime_error("bench.gob is missing");
    return bytes.str();
  }();
  return stream;
}

// Decodes the whole stream into query samples, as the intake does for one connection.
void BM_GobDecodeQuerySamples(benchmark::State& state) {
  const std::string& stream = SampleStream();
  for (auto _ : state) {
    pd::gob::MemorySource source(stream);
    pd::gob::Decoder decoder(source);
    int n = 0;
    for (;;) {
      pd::Result<pd::apiclient::QuerySample> s = pd::apiclient::ReadQuerySample(decoder);
      if (!s) break;
      benchmark::DoNotOptimize(s->Query);
      n++;
    }
    if (n != kSamplesInStream) state.SkipWithError("stream did not decode whole");
  }
  state.SetItemsProcessed(state.iterations() * kSamplesInStream);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_GobDecodeQuerySamples);

// The same stream as generic values only, without filling the sample records.
void BM_GobDecodeValues(benchmark::State& state) {
  const std::string& stream = SampleStream();
  for (auto _ : state) {
    pd::gob::MemorySource source(stream);
    pd::gob::Decoder decoder(source);
    while (decoder.Next().ok()) {
    }
  }
  state.SetItemsProcessed(state.iterations() * kSamplesInStream);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_GobDecodeValues);

// Copying the stream's bytes once: no decoder can be faster.
void BM_GobStreamMemcpy(benchmark::State& state) {
  const std::string& stream = SampleStream();
  std::vector<char> copy(stream.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), stream.data(), stream.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSamplesInStream);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_GobStreamMemcpy);

}  // namespace

PD_BENCH_RATIO(gob_decoder_vs_memcpy, "BM_GobStreamMemcpy", "BM_GobDecodeQuerySamples");
