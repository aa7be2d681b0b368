#pragma once
// Task queues, the main queue and main loop, and the coalescing data-add source.
//
// Serial queues. A `SerialQueue` runs the work items submitted to it one at a time, in the order
// they were submitted (FIFO across `Async` and `Sync` alike). Everything a submitter wrote before
// submitting is visible to the item; everything a `Sync` item wrote is visible to the `Sync`
// caller once it returns. Items must not throw: an exception leaving an item ends the process.
//
// Threads. An ordinary queue has no thread while idle: submitting to an idle queue starts one,
// named after the queue's label (cut to 15 bytes), which runs items until the queue is empty and
// then ends. So a process holds one thread per busy queue and none for the many short-lived
// queues it makes, and one queue blocking (a `Sync` to another queue, a slow file) never starves
// another. If no thread can be started the process ends.
//
// Lifetime. A queue is held by `std::shared_ptr`; pending and running items hold it too, so a queue
// whose creator drops its handle still runs everything submitted to it, then goes away.
//
// Run-once. One-time initialisation is `std::call_once` (or a function-local static): the work
// runs exactly once, concurrent first callers wait for it, and every caller sees its results
// complete. There is no wrapper of our own.
//
// The main thread is the process's initial thread (its thread id equals the process id). The
// main queue's items run only there, and only while that thread runs the main loop.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

namespace qv::platform {

class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
 public:
  // A new, idle serial queue, or nullptr when it cannot be made. Goes through
  // `Backend<SerialQueueFactory>`, so a test can make creation fail.
  static std::shared_ptr<SerialQueue> Create(std::string label);

  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& Label() const noexcept { return label_; }

  // Queues `work` after every item already submitted and returns at once. Any thread.
  void Async(std::function<void()> work);

  // Runs `work` after every item already submitted, blocks until it has run, and returns what it
  // returned. On an idle ordinary queue the item runs on the calling thread, sparing a thread
  // hop; otherwise on the queue's thread. Called from an item of the same queue (also through
  // Sync calls nested on this thread) it would wait forever, so the process aborts with a message
  // instead; a cycle through other queues' threads is not detected. On the main queue it must be
  // called off the main thread (it aborts there) and returns once the main loop has run the item.
  template <class Work>
  std::invoke_result_t<Work&> Sync(Work&& work) {
    using Result = std::invoke_result_t<Work&>;
    if constexpr (std::is_void_v<Result>) {
      auto run = [&] { work(); };
      RunSync(&Call<decltype(run)>, &run);
    } else {
      std::optional<Result> result;
      auto run = [&] { result.emplace(work()); };
      RunSync(&Call<decltype(run)>, &run);
      return std::move(*result);
    }
  }

 private:
  friend class RealSerialQueueFactory;
  friend struct MainLoop;

  SerialQueue(std::string label, bool main) : label_(std::move(label)), main_(main) {}

  template <class Run>
  static void Call(void* run) {
    (*static_cast<Run*>(run))();
  }
  void RunSync(void (*call)(void*), void* context) noexcept;
  // Both with mutex_ held.
  void Enqueue(std::unique_lock<std::mutex>& lock, std::function<void()> work);
  void StartWorkerIfIdle() noexcept;  // a thread that cannot start ends the process
  void Drain() noexcept;

  const std::string label_;
  const bool main_;
  std::mutex mutex_;
  std::condition_variable changed_;  // an item arrived (main queue), a Sync item ran, a stop
  std::deque<std::function<void()>> items_;
  bool running_ = false;         // a thread is running items (ordinary) or the loop runs (main)
  bool stop_requested_ = false;  // main queue only
};

// Where serial queues come from. The real factory makes them; a test's fake can return nullptr to
// show how callers handle a queue that was not created.
class SerialQueueFactory {
 public:
  virtual ~SerialQueueFactory() = default;
  virtual std::shared_ptr<SerialQueue> CreateSerialQueue(std::string label) = 0;
  static SerialQueueFactory& Real();
};

// The process's main queue: a serial queue whose items run only on the main thread, inside the
// main loop. Made on first use, never torn down; any thread may submit to it.
const std::shared_ptr<SerialQueue>& MainQueue();

// The main loop. Call on the main thread only, and not from within a main-queue item (both
// abort). It runs main-queue items, one at a time, in FIFO order.
//
// RunMainLoop returns when StopMainLoop is called. RunMainLoopUntil also returns once `done`
// gives true or `deadline` has passed, and returns what `done` gives at the end. `done` runs on
// the main thread before the first item and after each one; a change made elsewhere is seen when
// the next item has run, so whoever makes it true should post an item (an empty one will do).
void RunMainLoop();
bool RunMainLoopUntil(const std::function<bool()>& done,
                      std::chrono::steady_clock::time_point deadline);

// Ends the running main loop after its current item; pending items stay queued. A stop asked for
// while no loop runs ends the next one at once, so a stop is never lost. Any thread.
void StopMainLoop();

// A coalescing data-add event source. `Merge` adds a value to a pending sum from any thread; the
// handler then runs on the target queue with the sum taken and reset. Merges that arrive before
// that run add up into it, so a burst of merges costs one run; merges that arrive while the
// handler runs bring exactly one more run. The handler never sees 0. Created suspended: merges
// before `Resume` are kept and delivered after it. A scheduled run holds the source, so a sum
// merged before its last holder let go is still delivered.
class DataAddSource : public std::enable_shared_from_this<DataAddSource> {
 public:
  using Handler = std::function<void(std::uint64_t data)>;

  // `target` must not be null.
  static std::shared_ptr<DataAddSource> Create(std::shared_ptr<SerialQueue> target,
                                               Handler handler);

  DataAddSource(const DataAddSource&) = delete;
  DataAddSource& operator=(const DataAddSource&) = delete;

  void Resume();
  // Lock-free apart from scheduling a run. Merging 0 does nothing.
  void Merge(std::uint64_t value);

 private:
  DataAddSource(std::shared_ptr<SerialQueue> target, Handler handler)
      : target_(std::move(target)), handler_(std::move(handler)) {}

  void ScheduleIfIdle();
  void Fire();

  const std::shared_ptr<SerialQueue> target_;
  const Handler handler_;
  std::atomic<std::uint64_t> pending_{0};
  std::atomic<bool> scheduled_{false};
  std::atomic<bool> resumed_{false};
};

}  // namespace qv::platform
