// The main() of every benchmark program: runs the Google Benchmark table, then prints, for each
// registered pair, one line "RATIO <what>: <number>" where the number is the competitor's time per
// iteration divided by ours (above 1: ours is faster). Register pairs at namespace scope:
//
//   PD_BENCH_RATIO(reader_vs_hiredis_info, "BM_HiredisInfo", "BM_OurReaderInfo");
#pragma once

#include <string>

namespace pd::bench {

bool RegisterRatio(const std::string& what, const std::string& competitor, const std::string& ours);
// A pair whose competitor cannot run here: printed after the table as "RATIO <what>: SKIP (<why>)".
void SkipRatio(const std::string& what, const std::string& why);

}  // namespace pd::bench

#define PD_BENCH_RATIO(what, competitor, ours) \
  static const bool pd_bench_ratio_##what = ::pd::bench::RegisterRatio(#what, competitor, ours)
