// The whole report as a user runs it: `qvreport --format json` as a process, against a varnoc
// daemon serving 10 and 1,000 profiles, each run timed from spawn to exit. The anchor is the same
// process start over an empty plug-ins folder: it loads no plug-in and sends nothing. After the
// usual table and the ratios, the time each report adds to the anchor is printed in
// milliseconds.
//
// Everything runs in a private QV_ROOT and XDG_RUNTIME_DIR (no agent registered, so the request
// goes to the daemon); the report goes to /dev/null, standard error too.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/Processes.h"
#include "bench/RatioReporter.h"


namespace {

namespace fs = std::filesystem;

struct Sandbox {
  fs::path top;
  fs::path root;
  fs::path empty;
  pid_t daemon = -1;
  std::size_t profiles = 0;
};

Sandbox& Box() {
  static auto* const box = new Sandbox;
  return *box;
}

using qv::bench::RunToExit;

void WriteProfile(const fs::path& folder, std::size_t i) {
  const std::string n = std::to_string(i);
  std::ofstream(folder / ("profile-" + n + ".plist"))
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>Identifier</key>\n\t<string>com.example.bench.profile" << n << "</string>\n"
         "\t<key>DisplayName</key>\n\t<string>Bench profile " << n << "</string>\n"
         "\t<key>Organization</key>\n\t<string>Example Ltd</string>\n"
         "\t<key>InstallDate</key>\n\t<date>2026-03-02T09:15:00Z</date>\n"
         "\t<key>VerificationState</key>\n\t<string>Verified</string>\n"
         "\t<key>Payloads</key>\n\t<array>\n\t\t<dict>\n"
         "\t\t\t<key>Type</key>\n\t\t\t<string>Wi-Fi</string>\n"
         "\t\t\t<key>Identifier</key>\n\t\t\t<string>com.example.bench.wifi" << n << "</string>\n"
         "\t\t\t<key>Settings</key>\n\t\t\t<dict>\n"
         "\t\t\t\t<key>SSID</key>\n\t\t\t\t<string>Example-" << n << "</string>\n"
         "\t\t\t\t<key>AutoJoin</key>\n\t\t\t\t<true/>\n"
         "\t\t\t\t<key>Password</key>\n\t\t\t\t<string>secret</string>\n"
         "\t\t\t</dict>\n\t\t</dict>\n\t</array>\n</dict>\n</plist>\n";
}

void StopDaemon() {
  Sandbox& box = Box();
  if (box.daemon > 0) {
    ::kill(box.daemon, SIGTERM);
    ::waitpid(box.daemon, nullptr, 0);
    box.daemon = -1;
  }
}

// A store of `count` device profiles and a daemon serving it, made once per count.
bool Serve(std::size_t count) {
  Sandbox& box = Box();
  if (box.daemon > 0 && box.profiles == count) return true;
  StopDaemon();
  const fs::path store = box.root / "var/lib/varnoc/profiles/device";
  fs::remove_all(store);
  fs::create_directories(store);
  for (std::size_t i = 0; i < count; ++i) WriteProfile(store, i);
  box.daemon = qv::bench::SpawnQuiet({QV_VARNOC, "daemon"});
  box.profiles = count;
  const fs::path socket = box.root / "run/org.vorlix.varnoc.daemon.sock";
  for (int i = 0; i < 500 && !fs::exists(socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return fs::exists(socket);
}

void BM_AnchorProcessStart(benchmark::State& state) {
  for (auto _ : state) {
    RunToExit({QV_QVREPORT, "--plugins", Box().empty.string(), "--format", "json"});
  }
}

void BM_Report(benchmark::State& state) {
  if (!Serve(static_cast<std::size_t>(state.range(0)))) {
    state.SkipWithError("varnoc did not start");
    return;
  }
  for (auto _ : state) {
    const int status = RunToExit({QV_QVREPORT, "--plugins", QV_PLUGINS, "--format", "json"});
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("qvreport failed");
      break;
    }
  }
}

BENCHMARK(BM_AnchorProcessStart)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Report)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  Sandbox& box = Box();
  std::string pattern = (fs::temp_directory_path() / "qv-report-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  box.top = pattern;
  box.root = box.top / "root";
  box.empty = box.top / "no-plugins";
  fs::create_directories(box.root / "run");
  fs::create_directories(box.empty);
  fs::create_directories(box.top / "runtime");
  fs::permissions(box.top / "runtime", fs::perms::owner_all);
  ::setenv("QV_ROOT", box.root.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (box.top / "runtime").c_str(), 1);

  benchmark::Initialize(&argc, argv);
  qv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* measured : {"BM_Report/10", "BM_Report/1000"}) {
    reporter.PrintRatio({measured, "BM_AnchorProcessStart"});
    reporter.PrintDifference({measured, "BM_AnchorProcessStart"}, "ms");
  }
  benchmark::Shutdown();
  StopDaemon();
  fs::remove_all(box.top);
  return 0;
}
