// What a debug line costs while debug is off, against one relaxed load of a flag (the anchor);
// and what an error line costs, beside one syslog(3) call carrying the same text, the C
// library's way of sending a line to the system log:
//   BM_LogErrorLine          the log writer's error line written through the real system-log
//                            backend: the line built, one datagram to $QV_ROOT/dev/log, one
//                            write to standard error;
//   BM_Syslog3               syslog(3) with LOG_PERROR: the line formatted, one datagram to
//                            /dev/log, one write to standard error;
//   BM_LogErrorLineBuilt     the error line built and handed to a backend that discards it.
// Standard error goes to /dev/null. Where /dev/log has a reader, the bench puts one at
// $QV_ROOT/dev/log too, draining it, so both lines are delivered; where it has none, neither has,
// and both calls meet a missing socket.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "Common/LogWriter.h"
#include "bench/RatioReporter.h"
#include "platform/Backend.h"
#include "platform/process/SystemLog.h"
#include "platform/values/ObjectFormat.h"

namespace {

struct DiscardingLog final : qv::platform::SystemLog {
  // Handing the pointer to DoNotOptimize keeps the compiler from dropping the formatted line as
  // unused.
  void Write(std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
};

const qv::PlistValue& Argument() {
  static const qv::PlistValue value = qv::PlistValue::Dictionary(
      {{"Command", qv::PlistValue::String("VorlixReport_Profiles")},
       {"LocBundlePath", qv::PlistValue::String("/opt/qv/Reporters/Profiles.bundle")}});
  return value;
}

#define QV_ERROR_LINE "Sending XPC command %@'%@' to: %s (%@)", "", Argument(), "svc", "user"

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
  qv::SetDebugOptions(false, false);
  for (auto _ : state) qv::LogDebug(QV_ERROR_LINE);
}
BENCHMARK(BM_LogDebugWithDebugOff);

void BM_LogErrorLineBuilt(benchmark::State& state) {
  DiscardingLog log;
  qv::platform::ScopedBackend<qv::platform::SystemLog> scope(log);
  qv::SetDebugOptions(false, false);
  for (auto _ : state) qv::LogError(QV_ERROR_LINE);
}
BENCHMARK(BM_LogErrorLineBuilt);

void BM_LogErrorLine(benchmark::State& state) {
  qv::SetDebugOptions(false, false);
  for (auto _ : state) qv::LogError(QV_ERROR_LINE);
}
BENCHMARK(BM_LogErrorLine);

void BM_Syslog3(benchmark::State& state) {
  // The same text the error line carries, made once: syslog(3) is given it as its argument.
  const std::string text = qv::FormatObject(QV_ERROR_LINE);
  ::openlog("bench_LogWriterBench", LOG_PID | LOG_PERROR, LOG_USER);
  for (auto _ : state) ::syslog(LOG_ERR, "%s", text.c_str());
  ::closelog();
}
BENCHMARK(BM_Syslog3);

// Whether a datagram to /dev/log finds a reader.
bool SystemLogListens() {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "/dev/log");
  const bool listens =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return listens;
}

// A reader of datagrams at path, draining them until the process ends.
bool ListenAt(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::strcpy(address.sun_path, path.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
  std::thread([fd] {
    char datagram[4096];
    while (::recv(fd, datagram, sizeof datagram, 0) >= 0) {
    }
  }).detach();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::string root = (fs::temp_directory_path() / "qv-log-bench-XXXXXX").string();
  if (::mkdtemp(root.data()) == nullptr) return 1;
  ::setenv("QV_ROOT", root.c_str(), 1);
  const bool listens = SystemLogListens();
  if (listens) {
    fs::create_directories(fs::path(root) / "dev");
    if (!ListenAt(root + "/dev/log")) return 1;
  }
  std::printf("/dev/log: %s\n", listens ? "a reader; the bench reads $QV_ROOT/dev/log"
                                        : "no reader; $QV_ROOT/dev/log has none either");
  qv::SetLogComponent(qv::PlistValue::String("QVR_Profiles"));
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int savedErr = ::dup(STDERR_FILENO);
  ::dup2(devNull, STDERR_FILENO);
  benchmark::Initialize(&argc, argv);
  qv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio({"BM_LogDebugWithDebugOff", "BM_AnchorOneFlagTest"});
  reporter.PrintRatio({"BM_LogErrorLine", "BM_Syslog3"});
  reporter.PrintRatio({"BM_LogErrorLineBuilt", "BM_Syslog3"});
  benchmark::Shutdown();
  ::dup2(savedErr, STDERR_FILENO);
  fs::remove_all(root);
  return 0;
}
