// What a queue hop costs, each against the cheapest thing that could stand in for it:
// - Sync on an idle queue (every administrative-preference look-up) against a bare mutex;
// - Merge into a source whose run is already scheduled (every assertion of a burst) against one
//   atomic add;
// - Async to an idle queue and waiting for the item (a connection event) against handing the
//   same item to a thread that is already running and waiting for it, through a condition
//   variable (the least any queue with a worker thread can do: one wake-up each way). Where the
//   two threads run on different CPUs, each wake-up of an idle CPU costs most of the hand-off
//   (tens of microseconds on a virtual machine); under `taskset -c N` only the switches are left.
// The ratios are printed after the table.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <functional>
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

// A worker thread that runs each item handed to it; the hand-off and the wait for the item's end
// go through one mutex and two condition variables.
class RunningWorker {
 public:
  RunningWorker() : thread_([this] { Loop(); }) {}
  ~RunningWorker() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    handed_.notify_one();
    thread_.join();
  }
  // Hands item to the worker and waits until it has run.
  void RunAndWait(const std::function<void()>& item) {
    std::unique_lock lock(mutex_);
    item_ = &item;
    handed_.notify_one();
    done_.wait(lock, [this] { return item_ == nullptr; });
  }

 private:
  void Loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      handed_.wait(lock, [this] { return stop_ || item_ != nullptr; });
      if (stop_) return;
      (*item_)();
      item_ = nullptr;
      done_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable handed_;
  std::condition_variable done_;
  const std::function<void()>* item_ = nullptr;
  bool stop_ = false;
  std::thread thread_;
};

void BM_HandOffToRunningThreadAnchor(benchmark::State& state) {
  RunningWorker worker;
  int value = 0;
  const std::function<void()> item = [&] { ++value; };
  for (auto _ : state) worker.RunAndWait(item);
  benchmark::DoNotOptimize(value);
}
BENCHMARK(BM_HandOffToRunningThreadAnchor)->UseRealTime();

void BM_AsyncToIdleQueueAndWait(benchmark::State& state) {
  auto queue = SerialQueue::Create("bench.async");
  for (auto _ : state) {
    std::promise<void> ran;
    queue->Async([&] { ran.set_value(); });
    ran.get_future().wait();
  }
}
BENCHMARK(BM_AsyncToIdleQueueAndWait)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return qv::bench::RunWithRatios(
      argc, argv,
      {{"BM_SyncOnIdleQueue", "BM_MutexAnchor"},
       {"BM_MergeWhileScheduled", "BM_AtomicAddAnchor"},
       {"BM_AsyncToIdleQueueAndWait/real_time", "BM_HandOffToRunningThreadAnchor/real_time"}});
}
