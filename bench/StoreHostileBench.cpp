// What a user's hostile profile costs the daemon: `qvreport --format json` as a process against a
// varnoc daemon whose store holds the 285-byte binary profile of shared objects (arrays each
// holding the next twice, standing for eight million values) beside one plain profile, against
// the same report of the plain profile alone, and against process start (qvreport over an empty
// plug-ins folder), each as the daemon recalls the file and as it reads it anew (Cold). Printed
// after the table: the time each report adds to process start, and the
// daemon's peak resident memory above its idle size while it served the hostile store.
//
// Everything runs in a private QV_ROOT with no agent, so each request goes to the daemon.

#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/Processes.h"
#include "bench/RatioReporter.h"
#include "tests/SharedObjectProfile.h"

namespace {

namespace fs = std::filesystem;

struct Sandbox : qv::bench::ProcessSandbox {
  pid_t daemon = -1;
  bool hostile = false;
  long idleKiB = 0, peakKiB = 0;
};

Sandbox& Box() {
  static auto* const box = new Sandbox;
  return *box;
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM").
long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

void StopDaemon() {
  Sandbox& box = Box();
  if (box.daemon > 0) {
    if (box.hostile) box.peakKiB = StatusKiB(box.daemon, "VmHWM");
    ::kill(box.daemon, SIGTERM);
    ::waitpid(box.daemon, nullptr, 0);
    box.daemon = -1;
  }
}

// A daemon serving the plain profile, and the hostile one beside it when asked.
bool Serve(bool hostile) {
  Sandbox& box = Box();
  if (box.daemon > 0 && box.hostile == hostile) return true;
  StopDaemon();
  const fs::path store = box.root / "var/lib/varnoc/profiles/device";
  fs::remove_all(store);
  fs::create_directories(store);
  fs::permissions(store, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  std::ofstream(store / "plain.plist")
      << "<plist><dict><key>Identifier</key><string>com.example.plain</string><key>DisplayName"
         "</key><string>Plain</string><key>Payloads</key><array><dict><key>Type</key><string>"
         "Wi-Fi</string><key>Identifier</key><string>com.example.plain.wifi</string></dict>"
         "</array></dict></plist>";
  if (hostile)
    std::ofstream(store / "shared.plist", std::ios::binary) << qv::testing::SharedObjectProfile();
  box.daemon = qv::bench::SpawnQuiet({QV_VARNOC, "daemon"});
  box.hostile = hostile;
  const fs::path socket = qv::bench::DaemonSocket(box.root);
  for (int i = 0; i < 500 && !fs::exists(socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (hostile) box.idleKiB = StatusKiB(box.daemon, "VmRSS");
  return fs::exists(socket);
}

void BM_AnchorProcessStart(benchmark::State& state) {
  for (auto _ : state)
    qv::bench::RunToExit({QV_QVREPORT, "--plugins", Box().empty.string(), "--format", "json"});
}

// cold: the hostile file is given a new modification time before each report, so the daemon
// reads it again rather than recalling what it found.
void Report(benchmark::State& state, bool hostile, bool cold = false) {
  if (!Serve(hostile)) {
    state.SkipWithError("varnoc did not start");
    return;
  }
  const fs::path shared = Box().root / "var/lib/varnoc/profiles/device/shared.plist";
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      fs::last_write_time(shared, fs::file_time_type::clock::now());
      state.ResumeTiming();
    }
    const int status =
        qv::bench::RunToExit({QV_QVREPORT, "--plugins", QV_PLUGINS, "--format", "json"});
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("qvreport failed");
      break;
    }
  }
}

void BM_ReportPlain(benchmark::State& state) { Report(state, false); }
void BM_ReportSharedObjects(benchmark::State& state) { Report(state, true); }
void BM_ReportSharedObjectsCold(benchmark::State& state) { Report(state, true, true); }

BENCHMARK(BM_AnchorProcessStart)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReportPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReportSharedObjects)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReportSharedObjectsCold)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  Sandbox& box = Box();
  if (!qv::bench::MakeProcessSandbox("qv-hostile-bench", &box)) return 1;
  ::unsetenv("XDG_RUNTIME_DIR");

  benchmark::Initialize(&argc, argv);
  qv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  StopDaemon();
  for (const char* measured :
       {"BM_ReportPlain", "BM_ReportSharedObjects", "BM_ReportSharedObjectsCold"})
    reporter.PrintDifference({measured, "BM_AnchorProcessStart"}, "ms");
  if (box.peakKiB > 0) {
    std::printf(
        "daemon peak resident memory above idle, serving the shared objects: %.1f MiB "
        "(idle %.1f MiB)\n",
        static_cast<double>(box.peakKiB - box.idleKiB) / 1024.0,
        static_cast<double>(box.idleKiB) / 1024.0);
  }
  benchmark::Shutdown();
  fs::remove_all(box.top);
  return 0;
}
