/*
 * Pairs are registered during static initialization, before main runs. main runs every selected
 * benchmark through a reporter that records each run's time per iteration by name. It then prints
 * one line per pair, in registration order: SKIP if the pair was marked, n/a if either name has no
 * recorded time, otherwise the competitor's time divided by ours.
 */
#include "ratio.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <vector>

namespace pd::bench {
namespace {

struct Pair {
  std::string what, competitor, ours;
  std::string skipped;  // why the pair cannot be measured; empty when it can
};

// A function-local static, so registrations from other files' static initializers always find the
// list already constructed.
std::vector<Pair>& Pairs() {
  static std::vector<Pair> pairs;
  return pairs;
}

// Prints the usual table and remembers the time per iteration of every run by name.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        // Only plain iteration runs are kept, not aggregates such as mean or median; a later run
        // with the same name overwrites the earlier one.
        times[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
  }
  std::map<std::string, double> times;
};

}  // namespace

bool RegisterRatio(const std::string& what, const std::string& competitor,
                   const std::string& ours) {
  Pairs().push_back({what, competitor, ours, ""});
  return true;
}

void SkipRatio(const std::string& what, const std::string& why) {
  for (Pair& p : Pairs()) {
    // Marks every pair with this name; a name not yet registered is ignored.
    if (p.what == what) p.skipped = why;
  }
}

}  // namespace pd::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  pd::bench::CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& p : pd::bench::Pairs()) {
    if (!p.skipped.empty()) {
      std::printf("RATIO %s: SKIP (%s)\n", p.what.c_str(), p.skipped.c_str());
      continue;
    }
    auto c = reporter.times.find(p.competitor);
    auto o = reporter.times.find(p.ours);
    // A zero time for ours would divide by zero, so it counts as not run.
    if (c == reporter.times.end() || o == reporter.times.end() || o->second <= 0) {
      std::printf("RATIO %s: n/a (benchmark not run)\n", p.what.c_str());
      continue;
    }
    // For example, a competitor at 300 ns and ours at 100 ns prints 3.000.
    std::printf("RATIO %s: %.3f\n", p.what.c_str(), c->second / o->second);
  }
  benchmark::Shutdown();
  return 0;
}
