// How the whole report grows with the store: `qvreport --format json` as a process, its output
// read through a pipe, against a varnoc daemon serving 0, 10, 100, 1,000 and 10,000 device
// profiles. After the table, for each size: the time each profile adds to the report of an
// empty store, and the time per profile of the whole run. A report that scales with the store
// shows a time per profile that stays flat as the store grows.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "bench/Processes.h"
#include "bench/RatioReporter.h"
#include "bench/ReportSandbox.h"

namespace {

qv::bench::ReportSandbox& Box() {
  static auto* const box = new qv::bench::ReportSandbox;
  return *box;
}

std::map<int, double> gMilliseconds;  // a run's mean, by profile count

// Records each run's mean time, besides printing the table.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0) {
        gMilliseconds[static_cast<int>(run.counters.at("profiles"))] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

void BM_Report(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  if (!Box().Serve(count)) {
    state.SkipWithError("varnoc did not start");
    return;
  }
  for (auto _ : state) {
    if (!qv::bench::RunThroughPipe({QV_QVREPORT, "--plugins", QV_PLUGINS, "--format", "json"})
             .Succeeded()) {
      state.SkipWithError("qvreport failed");
      return;
    }
  }
  state.counters["profiles"] = static_cast<double>(count);
}
BENCHMARK(BM_Report)->Arg(0)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(
    benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!Box().Made()) return 1;
  benchmark::Initialize(&argc, argv);
  Recorder reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto empty = gMilliseconds.find(0);
  for (const auto& [count, ms] : gMilliseconds) {
    if (count == 0) {
      std::printf("%6d profiles: %8.2f ms\n", count, ms);
      continue;
    }
    std::printf("%6d profiles: %8.2f ms, %7.2f us per profile", count, ms, 1000 * ms / count);
    if (empty != gMilliseconds.end()) {
      std::printf(", %7.2f us per profile above an empty store",
                  1000 * (ms - empty->second) / count);
    }
    std::printf("\n");
  }
  benchmark::Shutdown();
  delete &Box();
  return 0;
}
