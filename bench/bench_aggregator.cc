// subsystem: telemetry
// Encoding throughput of the two aggregator wire forms, in observations per second, over the
// metrics of a real INFO reply (bench/data/redis_info_all.resp: every numeric field becomes a
// gauge "redis.status.<field>", as the INFO sampler names them). Each encoder runs side by side
// with a plain memcpy of exactly the bytes it produces, the floor for any encoder.
//
// Binary: messages of at most 7735 bytes, as on the Unix stream socket. Text: lines cut into
// datagrams once 508 bytes are reached, as the text sender does.
//
// Each sender flattens a sample once before encoding it (the text sender into a list of
// observations, the binary sender into an ObservationBatch); the encoders start from that, and
// the two flattening steps are measured on their own.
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
using pd::telemetry::Sample;

Sample LoadSample() {
  const std::string path = std::string(PD_SOURCE_DIR) + "/bench/data/redis_info_all.resp";
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  Sample sample{.Host = 0x5eed5eed5eed5eedULL, .Timestamp = 1797421880, .Points = {}};
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t colon = line.find(':');
    if (line.empty() || line[0] == '#' || colon == std::string::npos) continue;
    auto value = pd::text::ParseFloat(line.substr(colon + 1));
    if (!value) continue;
    std::string name = "redis.status." + line.substr(0, colon);
    sample.Points[name] = {.Name = name, .Value = *value, .Type = pd::telemetry::kGauge};
  }
  if (sample.Points.empty()) throw std::runtime_error("no numeric fields in " + path);
  return sample;
}

const Sample& TheSample() {
  static const Sample sample = LoadSample();
  return sample;
}

const std::vector<Observation>& Observations() {
  static const std::vector<Observation> obs = pd::telemetry::GetObservations(TheSample());
  return obs;
}

// Encodes every observation of the batch; calls `emit` with each finished message.
template <class Emit>
void EncodeBinary(const pd::aggregator::ObservationBatch& batch, pd::aggregator::Binbuf& buf,
                  Emit emit) {
  for (std::size_t next = 0; next < batch.size();) {
    std::size_t n = pd::aggregator::EncodeObservationsBinbuf(batch, next, buf);
    if (n == 0) throw std::runtime_error("observation does not fit");
    emit(buf.view());
    next += n;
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
  pd::aggregator::ObservationBatch batch;
  batch.Assign(TheSample());
  pd::aggregator::Binbuf buf(pd::aggregator::kStreamMessageLimit);
  for (auto _ : state) {
    EncodeBinary(batch, buf, [](std::string_view m) { benchmark::DoNotOptimize(m.data()); });
  }
  Count(state);
}

void BM_MemcpyBinary(benchmark::State& state) {
  std::vector<std::string> messages;
  pd::aggregator::ObservationBatch batch;
  batch.Assign(TheSample());
  pd::aggregator::Binbuf buf(pd::aggregator::kStreamMessageLimit);
  EncodeBinary(batch, buf, [&](std::string_view m) { messages.emplace_back(m); });
  CopyMessages(state, messages);
}

// The flattening each sender does once per sample: the text sender's list of observations (one
// string per name) and the binary sender's reused batch.
void BM_FlattenObservations(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<Observation> obs = pd::telemetry::GetObservations(TheSample());
    benchmark::DoNotOptimize(obs.data());
  }
  Count(state);
}

void BM_FlattenBatch(benchmark::State& state) {
  pd::aggregator::ObservationBatch batch;
  for (auto _ : state) {
    batch.Assign(TheSample());
    benchmark::DoNotOptimize(&batch);
  }
  Count(state);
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
BENCHMARK(BM_FlattenObservations);
BENCHMARK(BM_FlattenBatch);

}  // namespace

PD_BENCH_RATIO(binary_encode_vs_memcpy, "BM_MemcpyBinary", "BM_EncodeBinary");
PD_BENCH_RATIO(text_encode_vs_memcpy, "BM_MemcpyText", "BM_EncodeText");
PD_BENCH_RATIO(batch_vs_observations_flatten, "BM_FlattenObservations", "BM_FlattenBatch");
