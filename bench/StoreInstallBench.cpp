// The store commands as an administrator runs them, whole processes timed from spawn to exit:
//   BM_Install1000             1,000 `varnoc install` of 1,000 profile files into an empty store,
//                              against BM_AnchorCopyFsync1000: a process per file that writes it
//                              beside its place in a folder, fsyncs it, renames it into place
//                              and fsyncs the folder (bench/copy_fsync.c), the least a careful
//                              install does.
//   BM_ReportOf1000Installed   `qvreport --format json` against a daemon serving those 1,000,
//                              output through a pipe, against BM_WireClientReady: the C client
//                              of the wire protocol fetching the same reply bytes from a server
//                              that answers with them (bench/wire_client.c, ready_server.c), and
//                              against BM_ReportNoPlugins: qvreport over an empty plug-ins folder.
//   BM_InstallSigned           `varnoc install --replace` of the example signed profile (verified
//                              against the example authority and stored, alone in its store),
//                              against BM_AnchorOpensslCmsVerify: `openssl cms -verify` of it.
//   BM_ReplaceAmong/N          `varnoc install --replace` of one profile into a store that holds
//                              N others, against BM_ReplaceAmong/0, the empty store.
// Everything runs in a private QV_ROOT and XDG_RUNTIME_DIR; output goes to /dev/null.

#include <benchmark/benchmark.h>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/Processes.h"
#include "bench/RatioReporter.h"
#include "bench/ReportSandbox.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kProfiles = 1000;

qv::bench::ReportSandbox& Box() {
  static auto* const box = new qv::bench::ReportSandbox;
  return *box;
}

fs::path Files() { return Box().Top() / "files"; }
fs::path Copies() { return Box().Top() / "copies"; }

// Runs a program to its end; true when it exited with status 0.
bool Run(const std::vector<std::string>& arguments) {
  const int status = qv::bench::RunToExit(arguments);
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string ProfileFile(std::size_t i) {
  return (Files() / ("profile-" + std::to_string(i) + ".plist")).string();
}

void WriteProfiles() {
  fs::create_directories(Files());
  for (std::size_t i = 0; i < kProfiles; ++i) qv::bench::WriteProfile(Files(), i);
}

void BM_AnchorCopyFsync1000(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(Copies());
    fs::create_directories(Copies());
    state.ResumeTiming();
    for (std::size_t i = 0; i < kProfiles; ++i) {
      if (!Run({QV_BENCH_TOOLS "/qv_copy_fsync", ProfileFile(i), Copies().string()})) {
        state.SkipWithError("qv_copy_fsync failed");
        return;
      }
    }
  }
}

void BM_Install1000(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(Box().DeviceStore());
    state.ResumeTiming();
    for (std::size_t i = 0; i < kProfiles; ++i) {
      if (!Run({QV_VARNOC, "install", ProfileFile(i)})) {
        state.SkipWithError("varnoc install failed");
        return;
      }
    }
  }
}

void BM_ReportNoPlugins(benchmark::State& state) {
  for (auto _ : state) {
    qv::bench::RunThroughPipe(
        {QV_QVREPORT, "--plugins", Box().NoPlugins().string(), "--format", "json"});
  }
}

// The 1,000 profiles installed with varnoc install, a daemon serving them and the ready-made
// server serving its reply; made once.
bool Installed1000(benchmark::State& state) {
  static bool made = false;
  if (!made) {
    fs::remove_all(Box().DeviceStore());
    for (std::size_t i = 0; i < kProfiles; ++i) Run({QV_VARNOC, "install", ProfileFile(i)});
    made = Box().StartDaemon() && Box().ServeCapturedReply() != 0;
  }
  if (!made) state.SkipWithError("varnoc or the ready-made server did not start");
  return made;
}

void BM_ReportOf1000Installed(benchmark::State& state) {
  if (!Installed1000(state)) return;
  for (auto _ : state) {
    if (!qv::bench::RunThroughPipe({QV_QVREPORT, "--plugins", QV_PLUGINS, "--format", "json"})
             .Succeeded()) {
      state.SkipWithError("qvreport failed");
      return;
    }
  }
}

void BM_WireClientReady(benchmark::State& state) {
  if (!Installed1000(state)) return;
  for (auto _ : state) {
    if (!qv::bench::RunThroughPipe(
             {qv::bench::kWireClient, Box().ReadySocket(), qv::bench::kBundle})
             .Succeeded()) {
      state.SkipWithError("qv_wire_client failed");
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
  Box().StopReadyServer();
  Box().StopDaemon();
  fs::remove_all(Box().DeviceStore());
  for (auto _ : state) {
    if (!Run({QV_VARNOC, "install", "--replace", kSigned})) {
      state.SkipWithError("varnoc install failed");
      return;
    }
  }
}

// One profile replaced, again and again, in a store of state.range(0) others.
void BM_ReplaceAmong(benchmark::State& state) {
  const auto others = static_cast<std::size_t>(state.range(0));
  fs::remove_all(Box().DeviceStore());
  fs::create_directories(Box().DeviceStore());
  // Written as the store's files are, without a process each: the store's own file names and
  // contents, owned by the administrator.
  for (std::size_t i = 1; i <= others; ++i)
    qv::bench::WriteProfile(Box().DeviceStore(), kProfiles + i, true);
  for (auto _ : state) {
    if (!Run({QV_VARNOC, "install", "--replace", ProfileFile(0)})) {
      state.SkipWithError("varnoc install failed");
      return;
    }
  }
}

BENCHMARK(BM_AnchorCopyFsync1000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Install1000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ReportNoPlugins)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReportOf1000Installed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WireClientReady)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnchorOpensslCmsVerify)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InstallSigned)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplaceAmong)->Arg(0)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!Box().Made()) return 1;
  fs::create_directories(Box().Root() / "etc/qv/trust");
  fs::copy_file(kAuthority, Box().Root() / "etc/qv/trust/example-authority.pem");
  WriteProfiles();

  benchmark::Initialize(&argc, argv);
  qv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio({"BM_Install1000/iterations:2", "BM_AnchorCopyFsync1000/iterations:2"});
  reporter.PrintRatio({"BM_ReportOf1000Installed", "BM_WireClientReady"});
  reporter.PrintRatio({"BM_ReportOf1000Installed", "BM_ReportNoPlugins"});
  reporter.PrintDifference({"BM_ReportOf1000Installed", "BM_ReportNoPlugins"}, "ms");
  reporter.PrintRatio({"BM_InstallSigned", "BM_AnchorOpensslCmsVerify"});
  reporter.PrintRatio({"BM_ReplaceAmong/5000", "BM_ReplaceAmong/0"});
  benchmark::Shutdown();
  delete &Box();
  return 0;
}
