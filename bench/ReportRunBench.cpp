// The whole report as a user runs it: `qvreport --format json` as a process, its output read
// through a pipe, against a varnoc daemon serving 10, 1,000 and 10,000 profiles, each run timed
// from spawn to exit. Its anchors, in the same run:
//   - the floor of the same report: bench/wire_client.c, a C client of the wire protocol, as a
//     process too, fetching the very reply bytes the daemon gave (captured once) from
//     bench/ready_server.c, which answers every request with them, its output through a pipe;
//   - the same qvreport, its request answered by that ready-made server instead of the daemon
//     (BM_ReportReady): the host's own share of the report, which the floor bounds alone;
//   - the same qvreport over an empty plug-ins folder (it loads no plug-in and sends nothing),
//     whose own floor is an empty C program.
// After the table: each ratio, the time each report adds to qvreport's own start, and qvreport's
// peak memory against twice the reply's size plus 16 MiB.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include "bench/Processes.h"
#include "bench/RatioReporter.h"
#include "bench/ReportSandbox.h"

namespace {

using qv::bench::RunThroughPipe;

qv::bench::ReportSandbox& Box() {
  static auto* const box = new qv::bench::ReportSandbox;
  return *box;
}

std::map<std::size_t, long> gPeakKiB;               // qvreport's, by profile count
std::map<std::size_t, long> gReadyPeakKiB;          // the same against the ready-made server
std::map<std::size_t, std::size_t> gReplyBytesFor;  // the captured reply's, by profile count

bool Ready(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  if (const qv::Expected<void> served = Box().ServeWithFloor(count); !served) {
    state.SkipWithError(served.error().c_str());
    return false;
  }
  gReplyBytesFor[count] = Box().ReplyBytes();
  return true;
}

void Piped(benchmark::State& state, const std::vector<std::string>& command, long* peakKiB,
           const std::vector<std::string>& settings = {}) {
  for (auto _ : state) {
    const qv::bench::PipedRun run = RunThroughPipe(command, settings);
    if (!run.Succeeded()) {
      state.SkipWithError((command[0] + " failed").c_str());
      return;
    }
    if (peakKiB != nullptr) *peakKiB = std::max(*peakKiB, run.peakKiB);
    state.counters["out_bytes"] = static_cast<double>(run.bytes);
  }
}

void BM_EmptyProgram(benchmark::State& state) { Piped(state, {qv::bench::kEmptyProgram}, nullptr); }

void BM_ReportNoPlugins(benchmark::State& state) {
  Piped(state, {QV_QVREPORT, "--plugins", Box().NoPlugins().string(), "--format", "json"}, nullptr);
}

void BM_Report(benchmark::State& state) {
  if (!Ready(state)) return;
  long& peak = gPeakKiB[static_cast<std::size_t>(state.range(0))];
  Piped(state, {QV_QVREPORT, "--plugins", QV_PLUGINS, "--format", "json"}, &peak);
  state.counters["peak_MiB"] = static_cast<double>(peak) / 1024;
}

void BM_ReportReady(benchmark::State& state) {
  if (!Ready(state)) return;
  long& peak = gReadyPeakKiB[static_cast<std::size_t>(state.range(0))];
  Piped(state, {QV_QVREPORT, "--plugins", QV_PLUGINS, "--format", "json"}, &peak,
        {"QV_ROOT=" + Box().ReadyRoot().string()});
  state.counters["peak_MiB"] = static_cast<double>(peak) / 1024;
}

void BM_WireClientReady(benchmark::State& state) {
  if (!Ready(state)) return;
  Piped(state, {qv::bench::kWireClient, Box().ReadySocket(), qv::bench::kBundle}, nullptr);
  state.counters["reply_bytes"] = static_cast<double>(Box().ReplyBytes());
}

constexpr int kCounts[] = {10, 1000, 10000};

}  // namespace

int main(int argc, char** argv) {
  if (!Box().Made()) return 1;
  benchmark::RegisterBenchmark("BM_EmptyProgram", BM_EmptyProgram)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_ReportNoPlugins", BM_ReportNoPlugins)
      ->Unit(benchmark::kMillisecond);
  // Each store is made once: its report and its floor one after the other.
  for (const int count : kCounts) {
    benchmark::RegisterBenchmark("BM_Report", BM_Report)->Arg(count)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_ReportReady", BM_ReportReady)
        ->Arg(count)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_WireClientReady", BM_WireClientReady)
        ->Arg(count)
        ->Unit(benchmark::kMillisecond);
  }

  benchmark::Initialize(&argc, argv);
  qv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio({"BM_ReportNoPlugins", "BM_EmptyProgram"});
  for (const int count : kCounts) {
    const std::string report = "BM_Report/" + std::to_string(count);
    const std::string floor = "BM_WireClientReady/" + std::to_string(count);
    const std::string ready = "BM_ReportReady/" + std::to_string(count);
    reporter.PrintRatio({report.c_str(), floor.c_str()});
    reporter.PrintRatio({ready.c_str(), floor.c_str()});
    reporter.PrintRatio({report.c_str(), "BM_ReportNoPlugins"});
    reporter.PrintDifference({report.c_str(), "BM_ReportNoPlugins"}, "ms");
  }
  for (const auto& [peaks, against] :
       {std::pair{&gPeakKiB, ""}, std::pair{&gReadyPeakKiB, " (ready-made server)"}}) {
    for (const auto& [count, peakKiB] : *peaks) {
      if (gReplyBytesFor[count] == 0 || peakKiB == 0) continue;
      const double reply = static_cast<double>(gReplyBytesFor[count]) / (1 << 20);
      std::printf(
          "qvreport peak memory at %zu profiles%s: %.1f MiB; 2 x reply (%.1f MiB) + 16 MiB = %.1f "
          "MiB\n",
          count, against, static_cast<double>(peakKiB) / 1024, reply, 2 * reply + 16);
    }
  }
  benchmark::Shutdown();
  delete &Box();
  return 0;
}
