// The daemon's metrics file for a store of thousands of profiles: gathering the facts, making
// the text and writing the file, against listing the same folders with ListProfiles (what any
// look at the store costs). Goal: the whole file well under a second.

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/RatioReporter.h"
#include "platform/plist/PlistFile.h"
#include "platform/process/Settings.h"
#include "tools/varnoc/StoreCommands.h"
#include "tools/varnoc/Metrics.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using namespace qv::varnoc;

constexpr int kDeviceProfiles = 3000;
constexpr int kUsers = 30;
constexpr int kProfilesPerUser = 100;

void PutProfile(const std::string& folder, int n) {
  const std::string identifier = "com.example.bench.profile-" + std::to_string(n);
  const PlistValue profile = PlistValue::Dictionary(
      {{"Identifier", PlistValue::String(identifier)},
       {"DisplayName", PlistValue::String("Profile " + std::to_string(n))},
       {"VerificationState", PlistValue::String(n % 3 == 0 ? "Verified" : "Unsigned")},
       {"SignerExpiry", PlistValue::Date(8.0e8 + n)},
       {"Payloads", PlistValue::Array({PlistValue::Dictionary(
                        {{"Type", PlistValue::String("com.example.wifi")},
                         {"Identifier", PlistValue::String(identifier + ".wifi")},
                         {"SSID", PlistValue::String("Office")}})})}});
  std::string xml;
  static_cast<void>(WritePlistXml(profile, xml));
  std::ofstream(folder + "/" + identifier + ".plist") << xml;
}

void MakeStore() {
  fs::create_directories(DeviceStoreFolder());
  for (int n = 0; n < kDeviceProfiles; ++n) PutProfile(DeviceStoreFolder(), n);
  for (std::uint32_t uid = 1000; uid < 1000 + kUsers; ++uid) {
    fs::create_directories(UserStoreFolder(uid));
    for (int n = 0; n < kProfilesPerUser; ++n) PutProfile(UserStoreFolder(uid), n);
  }
  fs::create_directories(MetricsDirectory());
}

void BM_MetricsFile(benchmark::State& state) {
  for (auto _ : state) {
    const std::string text = MetricsText(GatherStoreFacts(), "bench");
    const Expected<MetricsWrite> written = WriteMetricsFile(MetricsDirectory(), text);
    if (!written || *written != MetricsWrite::Written)
      state.SkipWithError(written ? "no metrics directory" : written.error().c_str());
  }
}

void BM_ListProfiles(benchmark::State& state) {
  for (auto _ : state) {
    auto listed = ListProfiles({ProfileScope::Device, 0}, 0);
    benchmark::DoNotOptimize(listed);
    for (std::uint32_t uid = 1000; uid < 1000 + kUsers; ++uid) {
      listed = ListProfiles({ProfileScope::User, uid}, 0);
      benchmark::DoNotOptimize(listed);
    }
  }
}

BENCHMARK(BM_MetricsFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListProfiles)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  char root[] = "/tmp/qv-metrics-bench-XXXXXX";
  if (::mkdtemp(root) == nullptr) return 1;
  ::setenv("QV_ROOT", root, 1);
  MakeStore();
  std::printf("store: %d device profiles, %d users with %d each\n", kDeviceProfiles, kUsers,
              kProfilesPerUser);
  const int status = qv::bench::RunWithRatios(argc, argv, {{"BM_MetricsFile", "BM_ListProfiles"}});
  fs::remove_all(root);
  return status;
}
