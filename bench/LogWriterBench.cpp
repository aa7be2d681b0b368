// What a debug line costs while debug is off, against one relaxed load of a flag (the anchor),
// with an error line written to a discarding log for scale.

#include <benchmark/benchmark.h>

#include <atomic>
#include <string_view>

#include "Common/LogWriter.h"
#include "bench/RatioReporter.h"
#include "platform/Backend.h"
#include "platform/process/SystemLog.h"

namespace {

struct DiscardingLog final : qv::platform::SystemLog {
  // Handing the pointer to DoNotOptimize keeps the compiler from dropping the formatted line as
  // unused.
  void Write(std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
};

const qv::PlistValue& Argument() {
  // Built on the first call; both benchmarks fetch it before their loops, so its construction is
  // never timed.
  static const qv::PlistValue value = qv::PlistValue::Dictionary(
      {{"Command", qv::PlistValue::String("VorlixReport_Profiles")},
       {"LocBundlePath", qv::PlistValue::String("/opt/qv/Reporters/Profiles.bundle")}});
  return value;
}

std::atomic<bool> gAnchorFlag{false};

void BM_AnchorOneFlagTest(benchmark::State& state) {
  for (auto _ : state) {
    // Nothing stores to the flag, so this reads false each time; passing the result to
    // DoNotOptimize keeps the load in the loop.
    bool on = gAnchorFlag.load(std::memory_order_relaxed);
    benchmark::DoNotOptimize(on);
  }
}
BENCHMARK(BM_AnchorOneFlagTest);

void BM_LogDebugWithDebugOff(benchmark::State& state) {
  // Set here too, so the result does not depend on which benchmark ran before.
  qv::SetDebugOptions(false, false);
  const qv::PlistValue& request = Argument();
  for (auto _ : state) qv::LogDebug("Sending XPC command %@'%@' to: %s (%@)", "", request, "svc", "user");
}
BENCHMARK(BM_LogDebugWithDebugOff);

void BM_LogErrorForScale(benchmark::State& state) {
  DiscardingLog log;
  // Declared after log, so it is destroyed first and the log outlives the scope that refers to it.
  qv::platform::ScopedBackend<qv::platform::SystemLog> scope(log);
  qv::SetDebugOptions(false, false);
  qv::SetLogComponent(qv::PlistValue::String("QVR_Profiles"));
  const qv::PlistValue& request = Argument();
  for (auto _ : state) qv::LogError("Sending XPC command %@'%@' to: %s (%@)", "", request, "svc", "user");
}
BENCHMARK(BM_LogErrorForScale);

}  // namespace

int main(int argc, char** argv) {
  // Names must match the registered ones; without UseRealTime or Arg they carry no suffix.
  return qv::bench::RunWithRatios(argc, argv,
                                  {{"BM_LogDebugWithDebugOff", "BM_AnchorOneFlagTest"},
                                   {"BM_LogErrorForScale", "BM_AnchorOneFlagTest"}});
}
