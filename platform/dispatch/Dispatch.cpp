#include "platform/dispatch/Dispatch.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>

#include "platform/Backend.h"

namespace qv::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The queues whose items this thread is running, innermost first: a worker's own queue, then any
// queue whose Sync item runs inline on top of it. This is what lets Sync refuse to wait for
// itself instead of hanging.
struct RunningFrame {
  const SerialQueue* queue;
  const RunningFrame* outer;
};
thread_local const RunningFrame* innermost = nullptr;

class RunningScope {
 public:
  explicit RunningScope(const SerialQueue* queue) noexcept : frame_{queue, innermost} {
    innermost = &frame_;
  }
  ~RunningScope() { innermost = frame_.outer; }
  RunningScope(const RunningScope&) = delete;
  RunningScope& operator=(const RunningScope&) = delete;

 private:
  RunningFrame frame_;
};

bool IsRunningOnThisThread(const SerialQueue* queue) noexcept {
  for (const RunningFrame* frame = innermost; frame != nullptr; frame = frame->outer) {
    if (frame->queue == queue) return true;
  }
  return false;
}

bool OnMainThread() noexcept {
  static thread_local const bool main = gettid() == getpid();
  return main;
}

// Misuse that would otherwise hang without a trace.
[[noreturn]] void Abort(const char* what) noexcept {
  std::fprintf(stderr, "Dispatch: %s\n", what);
  std::abort();
}

}  // namespace

class RealSerialQueueFactory final : public SerialQueueFactory {
 public:
  std::shared_ptr<SerialQueue> CreateSerialQueue(std::string label) override {
    try {
      return std::shared_ptr<SerialQueue>(new SerialQueue(std::move(label), false));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
};

SerialQueueFactory& SerialQueueFactory::Real() {
  static auto* const factory = new RealSerialQueueFactory;
  return *factory;
}

std::shared_ptr<SerialQueue> SerialQueue::Create(std::string label) {
  return Backend<SerialQueueFactory>::Get().CreateSerialQueue(std::move(label));
}

void SerialQueue::Async(std::function<void()> work) {
  std::unique_lock lock(mutex_);
  Enqueue(lock, std::move(work));
}

void SerialQueue::Enqueue(std::unique_lock<std::mutex>& lock, std::function<void()> work) {
  items_.push_back(std::move(work));
  if (main_) {
    // The main queue lives for the whole process, so waking the loop after unlocking is safe
    // and spares it waking into a held lock.
    lock.unlock();
    changed_.notify_all();
    lock.lock();
  } else {
    StartWorkerIfIdle();
  }
}

void SerialQueue::StartWorkerIfIdle() noexcept {
  if (running_) return;
  running_ = true;
  // Started under the lock so that no submitter can see the queue running without a thread.
  // The thread's hold keeps the queue alive until it is empty.
  std::thread([self = shared_from_this()] { self->Drain(); }).detach();
}

void SerialQueue::Drain() noexcept {
  char name[16] = {};
  label_.copy(name, sizeof name - 1);
  pthread_setname_np(pthread_self(), name);

  RunningScope running(this);
  std::unique_lock lock(mutex_);
  while (!items_.empty()) {
    {
      std::function<void()> work = std::move(items_.front());
      items_.pop_front();
      lock.unlock();
      work();
      // Destroyed here, unlocked: its captures may submit to this queue as they go.
    }
    lock.lock();
  }
  running_ = false;
}

void SerialQueue::RunSync(void (*call)(void*), void* context) noexcept {
  if (main_ && OnMainThread()) Abort("Sync to the main queue from the main thread never returns");
  if (IsRunningOnThisThread(this)) Abort("Sync to a queue from its own work item never returns");

  std::unique_lock lock(mutex_);
  if (!main_ && !running_) {
    // Idle: nothing can run before this item, so it runs here and the caller's thread is the
    // queue's thread for its duration.
    running_ = true;
    lock.unlock();
    {
      RunningScope running(this);
      call(context);
    }
    lock.lock();
    running_ = false;
    if (!items_.empty()) StartWorkerIfIdle();  // submitted while this item ran
    return;
  }

  struct Pending {
    void (*call)(void*);
    void* context;
    bool done;
  } pending{call, context, false};
  // Two pointers: small enough for std::function to hold without allocating.
  Enqueue(lock, [this, &pending] {
    pending.call(pending.context);
    {
      std::lock_guard done_lock(mutex_);
      pending.done = true;
    }
    changed_.notify_all();  // the queue outlives this: the worker or the main queue holds it
  });
  changed_.wait(lock, [&] { return pending.done; });
}

// The main loop is the main queue's consumer: the main thread itself, in place of a worker.
struct MainLoop {
  static SerialQueue& Queue() { return *MainQueue(); }
  static std::shared_ptr<SerialQueue> Make() {
    return std::shared_ptr<SerialQueue>(new SerialQueue("main", true));
  }
  static bool Run(const std::function<bool()>* done, Clock::time_point deadline) noexcept;
  static void Stop();
};

const std::shared_ptr<SerialQueue>& MainQueue() {
  // Never destroyed: threads may still post to it while the process exits.
  static const auto* const queue = new std::shared_ptr<SerialQueue>(MainLoop::Make());
  return *queue;
}

bool MainLoop::Run(const std::function<bool()>* done, Clock::time_point deadline) noexcept {
  if (!OnMainThread()) Abort("the main loop runs only on the main thread");
  SerialQueue& queue = Queue();
  std::unique_lock lock(queue.mutex_);
  if (queue.running_) Abort("the main loop is already running");
  queue.running_ = true;

  bool finished = false;
  for (;;) {
    if (queue.stop_requested_) {
      queue.stop_requested_ = false;
      break;
    }
    if (done != nullptr) {
      lock.unlock();
      finished = (*done)();
      lock.lock();
      if (finished) break;
    }
    if (deadline != Clock::time_point::max() && Clock::now() >= deadline) break;
    if (queue.items_.empty()) {
      if (deadline == Clock::time_point::max()) {
        queue.changed_.wait(lock);
      } else {
        queue.changed_.wait_until(lock, deadline);
      }
      continue;
    }
    {
      std::function<void()> work = std::move(queue.items_.front());
      queue.items_.pop_front();
      lock.unlock();
      work();
    }
    lock.lock();
  }
  queue.running_ = false;
  lock.unlock();
  return finished || (done != nullptr && (*done)());
}

void RunMainLoop() { MainLoop::Run(nullptr, Clock::time_point::max()); }

bool RunMainLoopUntil(const std::function<bool()>& done, Clock::time_point deadline) {
  return MainLoop::Run(&done, deadline);
}

void StopMainLoop() { MainLoop::Stop(); }

void MainLoop::Stop() {
  SerialQueue& queue = Queue();
  {
    std::lock_guard lock(queue.mutex_);
    queue.stop_requested_ = true;
  }
  queue.changed_.notify_all();
}

std::shared_ptr<DataAddSource> DataAddSource::Create(std::shared_ptr<SerialQueue> target,
                                                     Handler handler) {
  return std::shared_ptr<DataAddSource>(new DataAddSource(std::move(target), std::move(handler)));
}

// Every access below is sequentially consistent on purpose. Merge adds, then reads whether a run
// is scheduled; Fire clears "scheduled", then takes the sum. Only a single total order over the
// four guarantees that one of them sees the other: either Fire takes the added value, or Merge
// sees "not scheduled" and schedules the run that will. Resume against Merge is the same pattern.

void DataAddSource::Resume() {
  resumed_.store(true);
  if (pending_.load() != 0) ScheduleIfIdle();
}

void DataAddSource::Merge(std::uint64_t value) {
  if (value == 0) return;
  pending_.fetch_add(value);
  if (resumed_.load()) ScheduleIfIdle();
}

void DataAddSource::ScheduleIfIdle() {
  if (!scheduled_.exchange(true)) target_->Async([self = shared_from_this()] { self->Fire(); });
}

void DataAddSource::Fire() {
  scheduled_.store(false);
  // A merge between the two lines schedules a run that may find the sum already taken: it then
  // skips the handler, which never sees 0.
  if (std::uint64_t data = pending_.exchange(0); data != 0) handler_(data);
}

}  // namespace qv::platform
