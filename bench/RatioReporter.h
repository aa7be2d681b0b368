#pragma once
// Every benchmark here is measured against an anchor in the same run, and the binary prints the
// ratio of the two times after the usual table: "<measured> / <anchor> = <ratio>", below 1 when
// the measured code is faster than its anchor. With --benchmark_repetitions the means are used.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace qv::bench {

struct Ratio {
  const char* measured;
  const char* anchor;
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const bool mean = run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean";
      if (mean || (run.run_type == Run::RT_Iteration && !run.error_occurred))
        times_[run.run_name.str()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints the ratio when both benchmarks ran (a filter may have left one out).
  void PrintRatio(const Ratio& ratio) const {
    const auto measured = times_.find(ratio.measured);
    const auto anchor = times_.find(ratio.anchor);
    if (measured == times_.end() || anchor == times_.end() || anchor->second <= 0) return;
    std::printf("%s / %s = %.2f\n", ratio.measured, ratio.anchor,
                measured->second / anchor->second);
  }

  // Prints how much longer the measured benchmark took than its anchor, in the benchmarks' own
  // time unit, for goals set as time added rather than as a ratio.
  void PrintDifference(const Ratio& ratio, const char* unit) const {
    const auto measured = times_.find(ratio.measured);
    const auto anchor = times_.find(ratio.anchor);
    if (measured == times_.end() || anchor == times_.end()) return;
    std::printf("%s - %s = %.2f %s\n", ratio.measured, ratio.anchor,
                measured->second - anchor->second, unit);
  }

 private:
  std::map<std::string, double> times_;
};

// Runs the benchmarks the command line selects, then prints each ratio.
inline int RunWithRatios(int argc, char** argv, std::initializer_list<Ratio> ratios) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const Ratio& ratio : ratios) reporter.PrintRatio(ratio);
  benchmark::Shutdown();
  return 0;
}

}  // namespace qv::bench
