// What a queue hop costs, each against the cheapest thing that could stand in for it:
// - Sync on an idle queue (every administrative-preference look-up) against a bare mutex;
// - Merge into a source whose run is already scheduled (every assertion of a burst) against one
//   atomic add;
// - Async to an idle queue and waiting for the item (a connection event) against starting and
//   joining a thread (back to back, a worker that is just finishing often takes the next item).
// The ratios are printed after the table.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "bench/RatioReporter.h"
#include "platform/dispatch/Dispatch.h"

namespace {

using qv::platform::DataAddSource;
using qv::platform::SerialQueue;

void BM_MutexAnchor(benchmark::State& state) {
  std::mutex mutex;
  int value = 0;
  for (auto _ : state) {
    std::lock_guard lock(mutex);
    benchmark::DoNotOptimize(++value);
  }
}
BENCHMARK(BM_MutexAnchor);

void BM_SyncOnIdleQueue(benchmark::State& state) {
  auto queue = SerialQueue::Create("bench.sync");
  int value = 0;
  for (auto _ : state) benchmark::DoNotOptimize(queue->Sync([&] { return ++value; }));
}
BENCHMARK(BM_SyncOnIdleQueue);

void BM_AtomicAddAnchor(benchmark::State& state) {
  std::atomic<std::uint64_t> sum{0};
  for (auto _ : state) sum.fetch_add(1);
  benchmark::DoNotOptimize(sum.load());
}
BENCHMARK(BM_AtomicAddAnchor);

void BM_MergeWhileScheduled(benchmark::State& state) {
  auto queue = SerialQueue::Create("bench.merge");
  std::promise<void> release;
  queue->Async([held = release.get_future().share()] { held.wait(); });
  std::uint64_t delivered = 0;
  auto source = DataAddSource::Create(queue, [&](std::uint64_t data) { delivered += data; });
  source->Resume();
  for (auto _ : state) source->Merge(1);
  release.set_value();
  queue->Sync([] {});
  benchmark::DoNotOptimize(delivered);
}
BENCHMARK(BM_MergeWhileScheduled);

void BM_ThreadStartAnchor(benchmark::State& state) {
  for (auto _ : state) std::thread([] {}).join();
}
BENCHMARK(BM_ThreadStartAnchor);

void BM_AsyncToIdleQueueAndWait(benchmark::State& state) {
  auto queue = SerialQueue::Create("bench.async");
  for (auto _ : state) {
    std::promise<void> ran;
    queue->Async([&] { ran.set_value(); });
    ran.get_future().wait();
  }
}
BENCHMARK(BM_AsyncToIdleQueueAndWait);

}  // namespace

int main(int argc, char** argv) {
  return qv::bench::RunWithRatios(argc, argv,
                                  {{"BM_SyncOnIdleQueue", "BM_MutexAnchor"},
                                   {"BM_MergeWhileScheduled", "BM_AtomicAddAnchor"},
                                   {"BM_AsyncToIdleQueueAndWait", "BM_ThreadStartAnchor"}});
}
