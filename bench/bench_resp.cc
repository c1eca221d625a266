// subsystem: resp
//
// Our reply reader against hiredis's reader on the same captured Redis 7 replies: INFO all after a
// redis-benchmark run, and CONFIG GET * (an array of 384 bulk strings). Each iteration feeds the
// whole reply to a long-lived reader, takes the parsed reply out and frees it, as a connection
// does.
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "ratio.h"
#include "resp/reader.h"

namespace {

std::string Capture(const std::string& name) {
  const std::string path = std::string(PD_SOURCE_DIR) + "/bench/data/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::string& Info() {
  static const std::string bytes = Capture("redis_info_all.resp");
  return bytes;
}

const std::string& Config() {
  static const std::string bytes = Capture("redis_config_get.resp");
  return bytes;
}

void HiredisReader(benchmark::State& state, const std::string& bytes) {
  redisReader* reader = redisReaderCreate();
  for (auto _ : state) {
    void* reply = nullptr;
    if (redisReaderFeed(reader, bytes.data(), bytes.size()) != REDIS_OK ||
        redisReaderGetReply(reader, &reply) != REDIS_OK || reply == nullptr) {
      state.SkipWithError("hiredis could not parse the capture");
      break;
    }
    freeReplyObject(reply);
  }
  redisReaderFree(reader);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void OurReader(benchmark::State& state, const std::string& bytes) {
  pd::redis::Reader reader;
  for (auto _ : state) {
    pd::redis::Reply reply;
    reader.Feed(bytes);
    if (reader.Read(reply) != pd::redis::Reader::State::kReply) {
      state.SkipWithError("our reader could not parse the capture");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_HiredisReaderInfo(benchmark::State& state) { HiredisReader(state, Info()); }
void BM_ReaderInfo(benchmark::State& state) { OurReader(state, Info()); }
void BM_HiredisReaderConfig(benchmark::State& state) { HiredisReader(state, Config()); }
void BM_ReaderConfig(benchmark::State& state) { OurReader(state, Config()); }

BENCHMARK(BM_HiredisReaderInfo);
BENCHMARK(BM_ReaderInfo);
BENCHMARK(BM_HiredisReaderConfig);
BENCHMARK(BM_ReaderConfig);

}  // namespace

PD_BENCH_RATIO(reader_vs_hiredis_info, "BM_HiredisReaderInfo", "BM_ReaderInfo");
PD_BENCH_RATIO(reader_vs_hiredis_config, "BM_HiredisReaderConfig", "BM_ReaderConfig");
