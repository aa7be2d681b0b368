// The daemon's side of a report, without qvreport: report requests sent by the C client of the
// wire protocol (bench/WireClient.c, in this process) to a `varnoc daemon`, each against the
// same requests to bench/ready_server.c answering with the daemon's own reply, captured as bytes
// (the floor of any service that gives that reply), in the same run:
//   BM_DaemonRequest/N        one request on an open connection to a warm daemon at N profiles,
//                             against BM_ReadyRequest/N;
//   BM_FreshDaemonRequest     connect and the first request of a daemon just started over 5,000
//                             profiles, against BM_WarmDaemonRequest: connect and a request to
//                             one that has answered before (the ratio is how much a warm daemon
//                             saves);
//   BM_Clients/64             64 clients on connections of their own, each sending requests one
//                             after another, at 1,000 profiles: requests per second and the 99th
//                             percentile of a request's time, against BM_ReadyClients/64; a
//                             connection the service drops is opened again and the request sent
//                             again, and counted ("dropped").

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/RatioReporter.h"
#include "bench/ReportSandbox.h"

namespace {

using qv::bench::WireConnection;

qv::bench::ReportSandbox& Box() {
  static auto* const box = new qv::bench::ReportSandbox;
  return *box;
}

bool Ready(benchmark::State& state, std::size_t count) {
  const qv::Expected<void> served = Box().ServeWithFloor(count);
  if (!served) state.SkipWithError(served.error().c_str());
  return served.has_value();
}

void Requests(benchmark::State& state, const std::string& socket) {
  WireConnection connection(socket);
  if (!connection.Request()) {  // the first request warms the service
    state.SkipWithError("the request failed");
    return;
  }
  for (auto _ : state) {
    if (!connection.Request()) {
      state.SkipWithError("the request failed");
      return;
    }
  }
  state.counters["reply_bytes"] = static_cast<double>(connection.ReplySize());
}

void BM_DaemonRequest(benchmark::State& state) {
  if (Ready(state, static_cast<std::size_t>(state.range(0)))) Requests(state, Box().DaemonSocket());
}

void BM_ReadyRequest(benchmark::State& state) {
  if (Ready(state, static_cast<std::size_t>(state.range(0)))) Requests(state, Box().ReadySocket());
}

constexpr std::size_t kFreshProfiles = 5000;

bool ConnectAndRequest(benchmark::State& state) {
  WireConnection connection(Box().DaemonSocket());
  if (connection.Request()) return true;
  state.SkipWithError("the request failed");
  return false;
}

void BM_FreshDaemonRequest(benchmark::State& state) {
  if (!Ready(state, kFreshProfiles)) return;
  for (auto _ : state) {
    state.PauseTiming();
    const bool started = Box().StartDaemon();
    state.ResumeTiming();
    if (!started) {
      state.SkipWithError("varnoc did not start");
      return;
    }
    if (!ConnectAndRequest(state)) return;
  }
}

void BM_WarmDaemonRequest(benchmark::State& state) {
  if (!Ready(state, kFreshProfiles) || !ConnectAndRequest(state)) return;
  for (auto _ : state) {
    if (!ConnectAndRequest(state)) return;
  }
}

constexpr std::size_t kClientProfiles = 1000;
constexpr int kRequestsPerClient = 20;

// state.range(0) clients at once, each kRequestsPerClient requests on its own connection.
void Clients(benchmark::State& state, const std::string& socket) {
  const auto clients = static_cast<std::size_t>(state.range(0));
  std::vector<double> latencies;  // seconds, of every request of every iteration
  std::atomic<int> failed{0};
  std::atomic<int> dropped{0};
  for (auto _ : state) {
    std::vector<std::vector<double>> each(clients);
    std::vector<std::thread> threads;
    for (std::size_t c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        auto connection = std::make_unique<WireConnection>(socket);
        for (int i = 0; i < kRequestsPerClient; ++i) {
          const auto start = std::chrono::steady_clock::now();
          // A dropped connection is met as a client meets it: connect again and send again, the
          // time of both counted in the request's.
          int tries = 0;
          while (!connection->Request()) {
            if (++tries > 100) {
              ++failed;
              return;
            }
            ++dropped;
            connection = std::make_unique<WireConnection>(socket);
          }
          each[c].push_back(
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (const auto& list : each) latencies.insert(latencies.end(), list.begin(), list.end());
  }
  if (failed > 0) {
    state.SkipWithError("requests failed");
    return;
  }
  state.counters["dropped"] = dropped.load();
  std::sort(latencies.begin(), latencies.end());
  state.SetItemsProcessed(static_cast<std::int64_t>(latencies.size()));
  if (!latencies.empty()) {
    state.counters["p99_ms"] = 1000 * latencies[latencies.size() * 99 / 100];
    state.counters["median_ms"] = 1000 * latencies[latencies.size() / 2];
  }
}

void BM_Clients(benchmark::State& state) {
  if (Ready(state, kClientProfiles)) Clients(state, Box().DaemonSocket());
}

void BM_ReadyClients(benchmark::State& state) {
  if (Ready(state, kClientProfiles)) Clients(state, Box().ReadySocket());
}

}  // namespace

int main(int argc, char** argv) {
  if (!Box().Made()) return 1;
  // In the order of the stores they need, so each is made once.
  for (const int count : {1000, 5000}) {
    benchmark::RegisterBenchmark("BM_DaemonRequest", BM_DaemonRequest)
        ->Arg(count)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_ReadyRequest", BM_ReadyRequest)
        ->Arg(count)
        ->Unit(benchmark::kMillisecond);
    if (count != static_cast<int>(kClientProfiles)) continue;
    benchmark::RegisterBenchmark("BM_Clients", BM_Clients)
        ->Arg(64)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_ReadyClients", BM_ReadyClients)
        ->Arg(64)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("BM_WarmDaemonRequest", BM_WarmDaemonRequest)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_FreshDaemonRequest", BM_FreshDaemonRequest)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(10);

  benchmark::Initialize(&argc, argv);
  qv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio({"BM_DaemonRequest/1000", "BM_ReadyRequest/1000"});
  reporter.PrintRatio({"BM_DaemonRequest/5000", "BM_ReadyRequest/5000"});
  reporter.PrintRatio({"BM_FreshDaemonRequest/iterations:10", "BM_WarmDaemonRequest"});
  // Time per round of 64 x 20 requests: the inverse of the rates.
  reporter.PrintRatio({"BM_Clients/64/real_time", "BM_ReadyClients/64/real_time"});
  benchmark::Shutdown();
  delete &Box();
  return 0;
}
