// The store commands as an administrator runs them, whole processes timed from spawn to exit:
//   BM_Install1000           1,000 `varnoc install` of 1,000 profile files into an empty store,
//                            against BM_AnchorCpSync1000: `cp` and then `sync` of each file.
//   BM_ReportOf1000Installed `qvreport --format json` against a daemon serving those 1,000,
//                            against BM_AnchorProcessStart: qvreport over an empty plug-ins folder.
//   BM_InstallSigned         `varnoc install --replace` of the example signed profile (verified
//                            against the example authority and stored, alone in its store), against
//                            BM_AnchorOpensslCmsVerify: `openssl cms -verify` of the same file.
// Everything runs in a private QV_ROOT and XDG_RUNTIME_DIR; output goes to /dev/null.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/Processes.h"
#include "bench/RatioReporter.h"


namespace {

namespace fs = std::filesystem;

constexpr std::size_t kProfiles = 1000;

struct Sandbox {
  fs::path top, root, files, copies, empty;
  pid_t daemon = -1;
};

Sandbox& Box() {
  static auto* const box = new Sandbox;
  return *box;
}

// Runs a program to its end; true when it exited with status 0.
bool Run(const std::vector<std::string>& arguments) {
  const int status = qv::bench::RunToExit(arguments);
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string ProfileFile(std::size_t i) { return (Box().files / ("profile-" + std::to_string(i) + ".plist")).string(); }

void WriteProfiles() {
  fs::create_directories(Box().files);
  for (std::size_t i = 0; i < kProfiles; ++i) {
    const std::string n = std::to_string(i);
    std::ofstream(ProfileFile(i))
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>Identifier</key>\n\t<string>com.example.bench.profile" << n << "</string>\n"
           "\t<key>DisplayName</key>\n\t<string>Bench profile " << n << "</string>\n"
           "\t<key>Payloads</key>\n\t<array>\n\t\t<dict>\n"
           "\t\t\t<key>Type</key>\n\t\t\t<string>Wi-Fi</string>\n"
           "\t\t\t<key>Identifier</key>\n\t\t\t<string>com.example.bench.wifi" << n << "</string>\n"
           "\t\t\t<key>Settings</key>\n\t\t\t<dict>\n"
           "\t\t\t\t<key>SSID</key>\n\t\t\t\t<string>Example-" << n << "</string>\n"
           "\t\t\t</dict>\n\t\t</dict>\n\t</array>\n</dict>\n</plist>\n";
  }
}

fs::path DeviceStore() { return Box().root / "var/lib/varnoc/profiles/device"; }

void BM_AnchorCpSync1000(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(Box().copies);
    fs::create_directories(Box().copies);
    state.ResumeTiming();
    for (std::size_t i = 0; i < kProfiles; ++i) {
      if (!Run({"cp", ProfileFile(i), Box().copies.string()}) || !Run({"sync"})) {
        state.SkipWithError("cp or sync failed");
        return;
      }
    }
  }
}

void BM_Install1000(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(DeviceStore());
    state.ResumeTiming();
    for (std::size_t i = 0; i < kProfiles; ++i) {
      if (!Run({QV_VARNOC, "install", ProfileFile(i)})) {
        state.SkipWithError("varnoc install failed");
        return;
      }
    }
  }
}

void BM_AnchorProcessStart(benchmark::State& state) {
  for (auto _ : state) Run({QV_QVREPORT, "--plugins", Box().empty.string(), "--format", "json"});
}

void BM_ReportOf1000Installed(benchmark::State& state) {
  Sandbox& box = Box();
  if (box.daemon < 0) {
    fs::remove_all(DeviceStore());
    for (std::size_t i = 0; i < kProfiles; ++i) Run({QV_VARNOC, "install", ProfileFile(i)});
    box.daemon = qv::bench::SpawnQuiet({QV_VARNOC, "daemon"});
    const fs::path socket = box.root / "run/org.vorlix.varnoc.daemon.sock";
    for (int i = 0; i < 500 && !fs::exists(socket); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (auto _ : state) {
    if (!Run({QV_QVREPORT, "--plugins", QV_PLUGINS, "--format", "json"})) {
      state.SkipWithError("qvreport failed");
      return;
    }
  }
}

const std::string kSigned = QV_EXAMPLES "/signed/company-mail.p7m";
const std::string kAuthority = QV_EXAMPLES "/trust/example-authority.pem";

void BM_AnchorOpensslCmsVerify(benchmark::State& state) {
  for (auto _ : state) {
    if (!Run({"openssl", "cms", "-verify", "-binary", "-inform", "PEM", "-in", kSigned, "-CAfile",
              kAuthority, "-out", "/dev/null"})) {
      state.SkipWithError("openssl cms -verify failed");
      return;
    }
  }
}

void BM_InstallSigned(benchmark::State& state) {
  // A store of that one profile: the time is the verification and the store's write, not a scan
  // of the 1,000 profiles that earlier benchmarks left.
  fs::remove_all(DeviceStore());
  for (auto _ : state) {
    if (!Run({QV_VARNOC, "install", "--replace", kSigned})) {
      state.SkipWithError("varnoc install failed");
      return;
    }
  }
}

BENCHMARK(BM_AnchorCpSync1000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Install1000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_AnchorProcessStart)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReportOf1000Installed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnchorOpensslCmsVerify)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InstallSigned)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  Sandbox& box = Box();
  std::string pattern = (fs::temp_directory_path() / "qv-store-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  box.top = pattern;
  box.root = box.top / "root";
  box.files = box.top / "files";
  box.copies = box.top / "copies";
  box.empty = box.top / "no-plugins";
  fs::create_directories(box.root / "run");
  fs::create_directories(box.root / "etc/qv/trust");
  fs::copy_file(kAuthority, box.root / "etc/qv/trust/example-authority.pem");
  fs::create_directories(box.empty);
  fs::create_directories(box.top / "runtime");
  fs::permissions(box.top / "runtime", fs::perms::owner_all);
  ::setenv("QV_ROOT", box.root.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (box.top / "runtime").c_str(), 1);
  WriteProfiles();

  benchmark::Initialize(&argc, argv);
  qv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio({"BM_Install1000/iterations:2", "BM_AnchorCpSync1000/iterations:2"});
  reporter.PrintRatio({"BM_ReportOf1000Installed", "BM_AnchorProcessStart"});
  reporter.PrintDifference({"BM_ReportOf1000Installed", "BM_AnchorProcessStart"}, "ms");
  reporter.PrintRatio({"BM_InstallSigned", "BM_AnchorOpensslCmsVerify"});
  benchmark::Shutdown();
  if (box.daemon > 0) {
    ::kill(box.daemon, SIGTERM);
    ::waitpid(box.daemon, nullptr, 0);
  }
  fs::remove_all(box.top);
  return 0;
}
