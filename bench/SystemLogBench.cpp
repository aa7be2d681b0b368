// What one system-log line costs when no log daemon listens, against the two system calls that
// are its floor: one datagram send that fails to find the socket and one write to standard error.
// Standard error goes to /dev/null; QV_ROOT points where no log socket exists.

#include <benchmark/benchmark.h>

#include <thread>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "bench/RatioReporter.h"
#include "platform/process/ProcessInfo.h"
#include "platform/process/Settings.h"
#include "platform/process/SystemLog.h"

namespace {

const std::string kLine(120, 'x');

void BM_AnchorSendAndWrite(benchmark::State& state) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = qv::RootedPath("/dev/log");
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(::sendto(fd, kLine.data(), kLine.size(), MSG_DONTWAIT,
                                      reinterpret_cast<const sockaddr*>(&address), sizeof address));
    benchmark::DoNotOptimize(::write(STDERR_FILENO, kLine.data(), kLine.size()));
  }
  ::close(fd);
}
BENCHMARK(BM_AnchorSendAndWrite);

void BM_WriteSystemLogWithoutDaemon(benchmark::State& state) {
  for (auto _ : state) qv::platform::WriteSystemLog(kLine);
}
BENCHMARK(BM_WriteSystemLogWithoutDaemon);

void BM_CallStack(benchmark::State& state) {
  qv::platform::CallStack();  // the process's first call reads the debug information
  for (auto _ : state) benchmark::DoNotOptimize(qv::platform::CallStack());
}
BENCHMARK(BM_CallStack)->Unit(benchmark::kMicrosecond);

// A call stack taken on a thread that has never taken one, as a queue's new worker thread does,
// against starting and joining a thread that takes none: the debug information is read once per
// process, not once per thread, so the difference is one call stack.
void BM_ThreadStartAnchor(benchmark::State& state) {
  for (auto _ : state) std::thread([] {}).join();
}
BENCHMARK(BM_ThreadStartAnchor)->Unit(benchmark::kMicrosecond);

void BM_CallStackOnANewThread(benchmark::State& state) {
  qv::platform::CallStack();
  for (auto _ : state)
    std::thread([] { benchmark::DoNotOptimize(qv::platform::CallStack()); }).join();
}
BENCHMARK(BM_CallStackOnANewThread)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QV_ROOT", "/nonexistent/qv-bench-root", 1);
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(devNull, STDERR_FILENO);
  return qv::bench::RunWithRatios(argc, argv,
                                  {{"BM_WriteSystemLogWithoutDaemon", "BM_AnchorSendAndWrite"},
                                   {"BM_CallStackOnANewThread", "BM_ThreadStartAnchor"}});
}
