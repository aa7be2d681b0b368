#include "platform/dispatch/Dispatch.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <numeric>
#include <thread>
#include <utility>
#include <vector>

namespace qv::platform {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long any wait in these tests may take before the test counts as hung.
constexpr auto kPatience = 10s;

bool IsMainThread() { return gettid() == getpid(); }

// Holds a thread until another opens it; Wait gives false if it never opened.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  bool Wait() {
    std::unique_lock lock(mutex_);
    return opened_.wait_for(lock, kPatience, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Whether every item submitted to the queue so far has run.
bool Drained(SerialQueue& queue) {
  auto done = std::make_shared<Gate>();
  queue.Async([done] { done->Open(); });
  return done->Wait();
}

// Ends the process if the main loop under test never returns, rather than hanging the run.
class Watchdog {
 public:
  Watchdog()
      : dog_([this] {
          if (!finished_.Wait()) {
            std::fputs("the main loop did not return\n", stderr);
            std::abort();
          }
        }) {}
  ~Watchdog() {
    finished_.Open();
    dog_.join();
  }

 private:
  Gate finished_;
  std::thread dog_;
};

std::shared_ptr<SerialQueue> MakeQueue(std::string label = "test.queue") {
  auto queue = SerialQueue::Create(std::move(label));
  EXPECT_TRUE(queue);
  return queue;
}

TEST(SerialQueueTest, ItemsNeverOverlapAndKeepEachSubmittersOrder) {
  constexpr int kSubmitters = 8;
  constexpr int kItems = 400;
  auto queue = MakeQueue();
  std::atomic<int> in_flight{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::pair<int, int>> ran;  // written by items only: unlocked, as they never overlap

  std::latch start(kSubmitters);
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&, s] {
      start.arrive_and_wait();
      for (int i = 0; i < kItems; ++i) {
        auto record = [&, s, i] {
          if (in_flight.fetch_add(1) != 0) overlapped = true;
          std::this_thread::yield();
          ran.emplace_back(s, i);
          in_flight.fetch_sub(1);
          return i;
        };
        if (i % 40 == 39) {
          EXPECT_EQ(queue->Sync(record), i);  // its writes are visible on return
        } else {
          queue->Async(record);
        }
      }
    });
  }
  for (auto& submitter : submitters) submitter.join();
  ASSERT_TRUE(Drained(*queue));

  EXPECT_FALSE(overlapped);
  ASSERT_EQ(ran.size(), std::size_t{kSubmitters * kItems});
  std::vector<int> next(kSubmitters, 0);
  for (auto [s, i] : ran) EXPECT_EQ(i, next[s]++) << "submitter " << s;
}

TEST(SerialQueueTest, SyncSeesWhatTheSubmitterWroteAndReturnsTheResult) {
  auto queue = MakeQueue();
  Gate release;
  int written = 0;  // plain on purpose: the queue's ordering is what makes it safe
  queue->Async([&] { release.Wait(); });
  written = 1;
  queue->Async([&] { written += 10; });
  release.Open();
  EXPECT_EQ(queue->Sync([&] { return written * 2; }), 22);
  written = 3;
  EXPECT_EQ(queue->Sync([&] { return written; }), 3);  // idle queue: may run on this thread
}

TEST(SerialQueueTest, ThreadCarriesTheLabelCutToFifteenBytes) {
  auto queue = MakeQueue("AdminPrefsAccessQueue");
  EXPECT_EQ(queue->Label(), "AdminPrefsAccessQueue");
  char name[16] = {};
  queue->Async([&] { pthread_getname_np(pthread_self(), name, sizeof name); });
  ASSERT_TRUE(Drained(*queue));
  EXPECT_STREQ(name, "AdminPrefsAcces");
}

TEST(SerialQueueTest, DroppedQueueRunsItsPendingItemsThenGoesAway) {
  auto queue = MakeQueue();
  std::weak_ptr<SerialQueue> watch = queue;
  auto release = std::make_shared<Gate>();
  auto done = std::make_shared<Gate>();
  auto ran = std::make_shared<std::atomic<int>>(0);
  queue->Async([release] { release->Wait(); });
  for (int i = 0; i < 3; ++i) queue->Async([ran] { ++*ran; });
  queue->Async([done] { done->Open(); });
  queue.reset();

  release->Open();
  ASSERT_TRUE(done->Wait());
  EXPECT_EQ(*ran, 3);
  // The idle worker lets go of the queue as it ends: neither queue nor thread outlives the work.
  const auto deadline = Clock::now() + kPatience;
  while (!watch.expired() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(watch.expired());
}

TEST(DispatchDeathTest, WaitingForItselfAbortsWithAMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto queue = MakeQueue();
        queue->Sync([&] { queue->Sync([] {}); });
      },
      "Sync to a queue from its own work item");
  EXPECT_DEATH(
      {
        auto queue = MakeQueue();
        queue->Async([&] { queue->Sync([] {}); });
        std::this_thread::sleep_for(kPatience);
      },
      "Sync to a queue from its own work item");
  EXPECT_DEATH(MainQueue()->Sync([] {}), "Sync to the main queue from the main thread");
  EXPECT_DEATH(
      {
        MainQueue()->Async([] { RunMainLoop(); });
        RunMainLoopUntil([] { return false; }, Clock::now() + kPatience);
      },
      "already running");
  EXPECT_DEATH(std::thread([] { RunMainLoop(); }).join(), "only on the main thread");
}

TEST(MainLoopTest, RunsItemsFromOtherThreadsOnTheMainThread) {
  ASSERT_TRUE(IsMainThread());
  constexpr int kPosters = 4;
  constexpr int kItems = 100;
  int ran = 0;  // main-queue items and `done` both run on this thread
  bool all_on_main = true;
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&] {
      for (int i = 0; i < kItems; ++i) {
        MainQueue()->Async([&] {
          ++ran;
          all_on_main = all_on_main && IsMainThread();
        });
      }
    });
  }
  bool synced = false;  // by the syncer's item, on this thread
  bool sync_ran_on_main = false;
  std::thread syncer([&] {
    sync_ran_on_main = MainQueue()->Sync([&] {
      synced = true;
      return IsMainThread();
    });
  });

  EXPECT_TRUE(RunMainLoopUntil([&] { return synced && ran == kPosters * kItems; },
                               Clock::now() + kPatience));
  for (auto& poster : posters) poster.join();
  syncer.join();
  EXPECT_TRUE(all_on_main);
  EXPECT_TRUE(sync_ran_on_main);
}

TEST(MainLoopTest, RunUntilReturnsAtTheDeadlineWhenNotDone) {
  EXPECT_FALSE(RunMainLoopUntil([] { return false; }, Clock::now() + 20ms));
  EXPECT_FALSE(RunMainLoopUntil([] { return false; }, Clock::now() - 1s));
}

TEST(MainLoopTest, StopFromAnotherThreadEndsTheLoop) {
  Watchdog watchdog;
  bool ran = false;
  std::thread stopper([&] {
    MainQueue()->Sync([&] { ran = true; });  // the loop is running now
    StopMainLoop();
  });
  RunMainLoop();
  stopper.join();
  EXPECT_TRUE(ran);
}

TEST(MainLoopTest, StopBeforeTheLoopEndsTheNextRunAndKeepsPendingItems) {
  Watchdog watchdog;
  bool ran = false;
  StopMainLoop();
  MainQueue()->Async([&] { ran = true; });
  RunMainLoop();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(RunMainLoopUntil([&] { return ran; }, Clock::now() + kPatience));
}

// Merges from many threads. With the target queue held, all of them form one burst. With it free,
// merges race the handler's runs; the sum is checked after each of many short rounds, since a
// merge lost in that race stays undelivered only when no later merge comes to pick it up.
TEST(DataAddSourceTest, MergesFromManyThreadsAddUpExactly) {
  constexpr int kThreads = 8;
  constexpr std::uint64_t kPerRound = kThreads * (kThreads + 1) / 2;  // thread t merges t
  for (bool held : {true, false}) {
    SCOPED_TRACE(held ? "target held" : "target free");
    const int rounds = held ? 1 : 200;
    const int merges = held ? 1000 : 50;
    auto queue = MakeQueue();
    std::vector<std::uint64_t> runs;  // the handler's, on the queue
    auto source = DataAddSource::Create(queue, [&](std::uint64_t data) { runs.push_back(data); });
    source->Resume();
    Gate release;
    if (held) queue->Async([&] { release.Wait(); });

    std::barrier round(kThreads + 1);
    std::vector<std::thread> mergers;
    for (int t = 1; t <= kThreads; ++t) {
      mergers.emplace_back([&, t] {
        for (int r = 0; r < rounds; ++r) {
          round.arrive_and_wait();
          for (int i = 0; i < merges; ++i) source->Merge(static_cast<std::uint64_t>(t));
          round.arrive_and_wait();
        }
      });
    }
    int first_short_round = 0;  // the rounds go on either way, so that every merger finishes
    for (int r = 1; r <= rounds; ++r) {
      round.arrive_and_wait();
      round.arrive_and_wait();
      release.Open();
      EXPECT_TRUE(Drained(*queue));
      const auto delivered = std::accumulate(runs.begin(), runs.end(), std::uint64_t{0});
      if (delivered != kPerRound * static_cast<std::uint64_t>(merges * r) &&
          first_short_round == 0) {
        first_short_round = r;
      }
    }
    for (auto& merger : mergers) merger.join();

    EXPECT_EQ(first_short_round, 0);
    EXPECT_EQ(std::count(runs.begin(), runs.end(), 0u), 0);
    if (held) {
      EXPECT_EQ(runs.size(), 1u);
    }
  }
}

TEST(DataAddSourceTest, MergesDuringARunBringExactlyOneMore) {
  auto queue = MakeQueue();
  Gate entered, release;
  std::vector<std::uint64_t> runs;
  auto source = DataAddSource::Create(queue, [&](std::uint64_t data) {
    runs.push_back(data);
    if (runs.size() == 1) {
      entered.Open();
      release.Wait();
    }
  });
  source->Resume();
  source->Merge(5);
  ASSERT_TRUE(entered.Wait());
  for (std::uint64_t value : {1, 2, 3}) source->Merge(value);
  release.Open();
  ASSERT_TRUE(Drained(*queue));
  EXPECT_EQ(runs, (std::vector<std::uint64_t>{5, 6}));
}

TEST(DataAddSourceTest, MergesBeforeResumeWaitForItAndZeroAddsNothing) {
  auto queue = MakeQueue();
  std::vector<std::uint64_t> runs;
  auto source = DataAddSource::Create(queue, [&](std::uint64_t data) { runs.push_back(data); });
  source->Merge(2);
  source->Merge(3);
  ASSERT_TRUE(Drained(*queue));
  EXPECT_TRUE(runs.empty());

  source->Resume();
  ASSERT_TRUE(Drained(*queue));
  source->Merge(0);
  ASSERT_TRUE(Drained(*queue));
  EXPECT_EQ(runs, (std::vector<std::uint64_t>{5}));
}

TEST(DataAddSourceTest, HandlerOnTheMainQueueRunsOnTheMainThread) {
  std::uint64_t delivered = 0;
  bool all_on_main = true;
  auto source = DataAddSource::Create(MainQueue(), [&](std::uint64_t data) {
    delivered += data;
    all_on_main = all_on_main && IsMainThread();
  });
  source->Resume();
  std::vector<std::thread> mergers;
  for (int t = 0; t < 4; ++t) {
    mergers.emplace_back([&] {
      for (int i = 0; i < 100; ++i) source->Merge(1);
    });
  }
  EXPECT_TRUE(RunMainLoopUntil([&] { return delivered == 400; }, Clock::now() + kPatience));
  for (auto& merger : mergers) merger.join();
  EXPECT_TRUE(all_on_main);
}

// One-time initialisation is std::call_once; this pins down that every concurrent first caller
// waits for the work and sees it complete.
TEST(RunOnceTest, SixteenFirstCallersRunItOnceAndAllSeeItsResult) {
  constexpr int kCallers = 16;
  std::once_flag once;
  std::atomic<int> runs{0};
  std::vector<int> made;  // written inside call_once only
  std::vector<std::size_t> seen(kCallers);
  std::latch start(kCallers);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      start.arrive_and_wait();
      std::call_once(once, [&] {
        ++runs;
        std::this_thread::sleep_for(1ms);  // let the others pile up behind it
        made.assign(1000, 7);
      });
      seen[c] = made.size();
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(seen, std::vector<std::size_t>(kCallers, 1000));
}

}  // namespace
}  // namespace qv::platform
