// subsystem: telemetry
// Encoding throughput of the two aggregator wire forms, in observations per second, over the
// metrics of a real INFO reply (bench/data/redis_info_all.resp: every numeric field becomes a
// gauge "redis.status.<field>", as the INFO sampler names them). Each encoder runs side by side
// with a plain memcpy of exactly the bytes it produces, the floor for any encoder.
//
// Binary: messages of at most 7735 bytes, as on the Unix stream socket. Text: lines cut into
// datagrams once 508 bytes are reached, as the text sender does.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "ratio.h"
#include "telemetry/aggregator_codec.h"

namespace {

using pd::telemetry::Observation;

std::vector<Observation> LoadObservations() {
  const std::string path = std::string(PD_SOURCE_DIR) + "/bench/data/redis_info_all.resp";
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<Observation> obs;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t colon = line.find(':');
    if (line.empty() || line[0] == '#' || colon == std::string::npos) continue;
    auto value = pd::text::ParseFloat(line.substr(colon + 1));
    if (!value) continue;
    obs.push_back(Observation{.Host = 0x5eed5eed5eed5eedULL,
                              .Name = "redis.status." + line.substr(0, colon),
                              .Value = *value,
                              .Type = pd::telemetry::kGauge,
                              .Timestamp = 1797421880,
                              .Rate = 0});
  }
  if (obs.empty()) throw std::runtime_error("no numeric fields in " + path);
  return obs;
}

const std::vector<Observation>& Observations() {
  static const std::vector<Observation> obs = LoadObservations();
  return obs;
}

// Encodes every observation; calls `emit` with each finished message.
template <class Emit>
void EncodeBinary(pd::aggregator::Binbuf& buf, Emit emit) {
  std::span<const Observation> rest(Observations());
  while (!rest.empty()) {
    std::size_t n = pd::aggregator::EncodeObservationsBinbuf(rest, buf);
    if (n == 0) throw std::runtime_error("observation does not fit");
    emit(buf.view());
    rest = rest.subspan(n);
  }
}

template <class Emit>
void EncodeText(std::string& buf, Emit emit) {
  buf.clear();
  for (const Observation& o : Observations()) {
    pd::aggregator::AppendTextLine(buf, o);
    if (buf.size() >= pd::aggregator::kDatagramLimit) {
      emit(std::string_view(buf));
      buf.clear();
    } else {
      buf.push_back('\n');
    }
  }
  if (!buf.empty()) emit(std::string_view(buf));
}

void Count(benchmark::State& state);

void CopyMessages(benchmark::State& state, const std::vector<std::string>& messages) {
  std::string dst(pd::aggregator::kStreamMessageLimit, '\0');
  for (auto _ : state) {
    for (const std::string& m : messages) {
      std::memcpy(dst.data(), m.data(), m.size());
      benchmark::DoNotOptimize(dst.data());
      benchmark::ClobberMemory();
    }
  }
  Count(state);
}

void Count(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Observations().size()));
}

void BM_EncodeBinary(benchmark::State& state) {
  pd::aggregator::Binbuf buf(pd::aggregator::kStreamMessageLimit);
  for (auto _ : state) {
    EncodeBinary(buf, [](std::string_view m) { benchmark::DoNotOptimize(m.data()); });
  }
  Count(state);
}

void BM_MemcpyBinary(benchmark::State& state) {
  std::vector<std::string> messages;
  pd::aggregator::Binbuf buf(pd::aggregator::kStreamMessageLimit);
  EncodeBinary(buf, [&](std::string_view m) { messages.emplace_back(m); });
  CopyMessages(state, messages);
}

void BM_EncodeText(benchmark::State& state) {
  std::string buf;
  buf.reserve(pd::aggregator::kTextBufferCapacity);
  for (auto _ : state) {
    EncodeText(buf, [](std::string_view m) { benchmark::DoNotOptimize(m.data()); });
  }
  Count(state);
}

void BM_MemcpyText(benchmark::State& state) {
  std::vector<std::string> messages;
  std::string buf;
  EncodeText(buf, [&](std::string_view m) { messages.emplace_back(m); });
  CopyMessages(state, messages);
}

BENCHMARK(BM_MemcpyBinary);
BENCHMARK(BM_EncodeBinary);
BENCHMARK(BM_MemcpyText);
BENCHMARK(BM_EncodeText);

}  // namespace

PD_BENCH_RATIO(binary_encode_vs_memcpy, "BM_MemcpyBinary", "BM_EncodeBinary");
PD_BENCH_RATIO(text_encode_vs_memcpy, "BM_MemcpyText", "BM_EncodeText");
