// What an administrative-preference look-up costs, each against the cheapest thing that could
// stand in for it:
// - "EnableDebug" answered from the cached managed-preferences file (every report asks for it)
//   against an uncontended mutex lock and unlock with a map look-up;
// - a key the file lacks, which falls through to the preferences store and the marker file (on
//   every look-up, by design), against a stat of one path; once with no store file, once with a
//   store file of a few keys that must be read and parsed each time.
// Everything lives under a private QV_ROOT; the ratios are printed after the table.

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "ConfigProfiles/CPCommon/ConfigProfileUtil.h"
#include "ConfigProfiles/CPCommon/ConfigProfileUtilInternal.h"
#include "bench/RatioReporter.h"
#include "platform/Backend.h"
#include "platform/desktop/DistributedNotificationsFake.h"
#include "platform/files/PreferencesStore.h"
#include "platform/plist/PlistFile.h"
#include "platform/process/Settings.h"
#include "tests/TestRoot.h"

namespace {

using qv::PlistValue;

// Writes value as an XML property list at path (nothing for an empty file); a fixture that cannot
// be written ends the run.
void WriteFile(const std::string& path, const PlistValue& value) {
  std::string xml;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::trunc);
  if (value && !qv::WritePlistXml(value, xml)) std::abort();
  out << xml;
  if (!out.good()) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

void WriteFixtures(bool storeFile) {
  WriteFile(qv::detail::ManagedPreferencesPath(),
            PlistValue::Dictionary({{"EnableDebug", PlistValue::False()}}));
  WriteFile(qv::detail::AdminPrefMarkerPath("BeepOnError"), PlistValue());
  const std::string store = qv::platform::PreferencesFilePath(qv::ManagementClientDomain());
  if (storeFile) {
    WriteFile(store, PlistValue::Dictionary(
                         {{"Greeting", PlistValue::String("no")},
                          {"Interval", PlistValue::Int64(3600)},
                          {"Servers", PlistValue::Array({PlistValue::String("a.example.com"),
                                                         PlistValue::String("b.example.com")})}}));
  } else {
    std::filesystem::remove(store);
  }
}

void BM_MutexMapAnchor(benchmark::State& state) {
  std::mutex mutex;
  std::map<std::string, int> cache{{qv::detail::ManagedPreferencesPath(), 1}};
  const std::string& key = qv::detail::ManagedPreferencesPath();
  for (auto _ : state) {
    std::lock_guard lock(mutex);
    benchmark::DoNotOptimize(cache.find(key));
  }
}
BENCHMARK(BM_MutexMapAnchor);

void BM_AdminPrefBoolCached(benchmark::State& state) {
  WriteFixtures(false);
  for (auto _ : state) benchmark::DoNotOptimize(qv::AdminPrefBool("EnableDebug"));
}
BENCHMARK(BM_AdminPrefBoolCached);

void BM_StatAnchor(benchmark::State& state) {
  WriteFixtures(false);
  const std::string path = qv::detail::AdminPrefMarkerPath("BeepOnError");
  for (auto _ : state) {
    struct stat info {};
    benchmark::DoNotOptimize(::stat(path.c_str(), &info));
  }
}
BENCHMARK(BM_StatAnchor);

void BM_AdminPrefBoolFallThrough(benchmark::State& state) {
  WriteFixtures(false);
  for (auto _ : state) benchmark::DoNotOptimize(qv::AdminPrefBool("BeepOnError"));
}
BENCHMARK(BM_AdminPrefBoolFallThrough);

void BM_AdminPrefBoolFallThroughStoreFile(benchmark::State& state) {
  WriteFixtures(true);
  for (auto _ : state) benchmark::DoNotOptimize(qv::AdminPrefBool("BeepOnError"));
}
BENCHMARK(BM_AdminPrefBoolFallThroughStoreFile);

}  // namespace

int main(int argc, char** argv) {
  // The cache's observer goes to a fake, so the run needs no message bus.
  static auto* const notifications = new qv::platform::FakeDistributedNotifications;
  qv::platform::ScopedBackend<qv::platform::DistributedNotifications> scoped(*notifications);
  return qv::bench::RunWithRatios(argc, argv,
                                  {{"BM_AdminPrefBoolCached", "BM_MutexMapAnchor"},
                                   {"BM_AdminPrefBoolFallThrough", "BM_StatAnchor"},
                                   {"BM_AdminPrefBoolFallThroughStoreFile", "BM_StatAnchor"}});
}
