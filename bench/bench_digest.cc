// subsystem: digest
// Throughput of the comment scan over the query texts in bench/data/queries_mix.sql (texts
// separated by lines of "%%"): short ORM and report selects, long batched inserts with value
// lists, and texts that carry tag comments, hints and line comments. The competitor is a plain
// memchr search for "/*" over the same bytes, the floor for any comment extraction. Both copy each
// text into a scratch buffer first, since the scanner consumes its input.
//
// Argument: 0 the whole mix, 1 short texts without comments, 2 long texts, 3 short texts with
// comments.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "digest/digest.h"
#include "ratio.h"

namespace {

constexpr size_t kLongText = 1000;

std::vector<std::string> LoadQueries() {
  const std::string path = std::string(PD_SOURCE_DIR) + "/bench/data/queries_mix.sql";
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  std::vector<std::string> queries;
  size_t from = 0;
  while (from < text.size()) {
    size_t sep = text.find("\n%%\n", from);
    if (sep == std::string::npos) sep = text.size();
    std::string query = text.substr(from, sep - from);
    while (!query.empty() && query.back() == '\n') query.pop_back();
    if (!query.empty()) queries.push_back(std::move(query));
    from = sep + 4;
  }
  return queries;
}

bool HasComment(const std::string& q) {
  return q.find("/*") != std::string::npos || q.find("--") != std::string::npos;
}

std::vector<std::string> Queries(int64_t kind) {
  static const std::vector<std::string> all = LoadQueries();
  std::vector<std::string> picked;
  for (const std::string& q : all) {
    const bool is_long = q.size() >= kLongText;
    if (kind == 0 || (kind == 1 && !is_long && !HasComment(q)) || (kind == 2 && is_long) ||
        (kind == 3 && !is_long && HasComment(q))) {
      picked.push_back(q);
    }
  }
  return picked;
}

size_t TotalBytes(const std::vector<std::string>& queries) {
  size_t total = 0;
  for (const std::string& q : queries) total += q.size();
  return total;
}

size_t MaxBytes(const std::vector<std::string>& queries) {
  size_t most = 0;
  for (const std::string& q : queries) most = std::max(most, q.size());
  return most;
}

size_t CountCommentStarts(const char* p, size_t n) {
  size_t found = 0;
  const char* end = p + n;
  while (p < end) {
    const void* slash = std::memchr(p, '/', static_cast<size_t>(end - p));
    if (slash == nullptr) break;
    p = static_cast<const char*>(slash) + 1;
    if (p < end && *p == '*') ++found;
  }
  return found;
}

void BM_MemchrScan(benchmark::State& state) {
  const std::vector<std::string> queries = Queries(state.range(0));
  std::vector<char> scratch(MaxBytes(queries));
  for (auto _ : state) {
    size_t found = 0;
    for (const std::string& q : queries) {
      std::memcpy(scratch.data(), q.data(), q.size());
      found += CountCommentStarts(scratch.data(), q.size());
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(TotalBytes(queries)));
}

void RunDigest(benchmark::State& state, int64_t scan_limit) {
  const std::vector<std::string> queries = Queries(state.range(0));
  std::vector<char> scratch(MaxBytes(queries));
  pd::digest::SetScanLimit(scan_limit);
  for (auto _ : state) {
    size_t collected = 0;
    for (const std::string& q : queries) {
      std::memcpy(scratch.data(), q.data(), q.size());
      const pd::digest::DigestResult r = pd::digest::Digest(
          std::span<char>(scratch.data(), q.size()), pd::digest::kCollectComments);
      collected += r.comments.size();
    }
    benchmark::DoNotOptimize(collected);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(TotalBytes(queries)));
}

// The whole text is scanned, as memchr scans it.
void BM_DigestScan(benchmark::State& state) { RunDigest(state, 65000); }

// The agent's default "max-digest-length" of 2048: long texts stop early, so bytes per second
// count the bytes handed in, not the bytes read.
void BM_DigestScanDefaultLimit(benchmark::State& state) { RunDigest(state, 2048); }

BENCHMARK(BM_MemchrScan)->DenseRange(0, 3);
BENCHMARK(BM_DigestScan)->DenseRange(0, 3);
BENCHMARK(BM_DigestScanDefaultLimit)->Arg(0);

}  // namespace

PD_BENCH_RATIO(digest_vs_memchr, "BM_MemchrScan/0", "BM_DigestScan/0");
PD_BENCH_RATIO(digest_vs_memchr_short, "BM_MemchrScan/1", "BM_DigestScan/1");
PD_BENCH_RATIO(digest_vs_memchr_long, "BM_MemchrScan/2", "BM_DigestScan/2");
PD_BENCH_RATIO(digest_vs_memchr_comments, "BM_MemchrScan/3", "BM_DigestScan/3");
