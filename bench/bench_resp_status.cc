// One whole INFO sampling step, from the reply bytes a connection reads to the Sample on the
// samplers' queue (reply reader, text, metric parsing, restart and throughput bookkeeping, the
// check-in), against a bare split of the same INFO text into lines and name/value pairs: the
// least any INFO consumer has to do. Input: the captured Redis 7 INFO all reply.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "ratio.h"
#include "redisagent/status.h"
#include "resp/reader.h"
#include "resp/reply.h"
#include "sched/checkin.h"

namespace {

const std::string& InfoAllReply() {
  static const std::string bytes = [] {
    const std::string path = std::string(PD_SOURCE_DIR) + "/bench/data/redis_info_all.resp";
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }();
  return bytes;
}

std::string InfoAllText() {
  pd::redis::Reader reader;
  reader.Feed(InfoAllReply());
  pd::redis::Response response;
  if (reader.Read(response.reply) != pd::redis::Reader::State::kReply) {
    throw std::runtime_error("the INFO capture does not parse");
  }
  return *pd::redis::String(response);
}

void BM_InfoLineSplit(benchmark::State& state) {
  const std::string text = InfoAllText();
  for (auto _ : state) {
    std::string_view rest = text;
    size_t pairs = 0;
    while (!rest.empty()) {
      const size_t end = rest.find("\r\n");
      const std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view name = line.substr(0, colon);
      std::string_view value = line.substr(colon + 1);
      benchmark::DoNotOptimize(name);
      benchmark::DoNotOptimize(value);
      pairs++;
    }
    benchmark::DoNotOptimize(pairs);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_InfoToSample(benchmark::State& state) {
  pd::Chan<pd::telemetry::Sample> samples(1);
  pd::Chan<pd::apiclient::Event> events(40);
  pd::Chan<pd::apiclient::Event> faults(5);
  auto registry = pd::checkin::Registry::New();
  auto checkin = registry->Start("getStatus");
  pd::redisagent::StatusSampler sampler(samples, events, faults, *checkin, {});
  pd::redis::Reader reader;
  pd::ts::Ts second = 1700000000;
  for (auto _ : state) {
    reader.Feed(InfoAllReply());
    pd::redis::Response response;
    if (reader.Read(response.reply) != pd::redis::Reader::State::kReply) {
      state.SkipWithError("the INFO capture does not parse");
      break;
    }
    pd::Result<std::string> text = pd::redis::String(std::move(response));
    sampler.Record(*text, pd::ts::Time(second++));
    std::optional<pd::telemetry::Sample> sample = samples.try_recv();
    benchmark::DoNotOptimize(sample);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(InfoAllReply().size()));
}

BENCHMARK(BM_InfoLineSplit);
BENCHMARK(BM_InfoToSample);

}  // namespace

PD_BENCH_RATIO(info_to_sample_vs_line_split, "BM_InfoLineSplit", "BM_InfoToSample");
