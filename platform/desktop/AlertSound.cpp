#include "platform/desktop/AlertSound.h"

#include <canberra.h>
#include <pthread.h>
#include <stdlib.h>  // on_exit
#include <unistd.h>

#include <cstdarg>  // before alsa/error.h, which uses va_list without including it
// The header declares its thread-local handler outside its own extern "C" block.
extern "C" {
#include <alsa/error.h>
}

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/desktop/DesktopBackends.h"
#include "platform/process/Bundles.h"

namespace qv::platform {
namespace {

using Clock = std::chrono::steady_clock;

// ALSA prints its complaints to standard error (a machine without a sound card gives a dozen
// lines per sound); this handler takes them instead. It is set for the sound thread alone, so the
// host's own use of ALSA keeps its handler.
void QuietAlsaError(const char* /*file*/, int /*line*/, const char* /*function*/, int /*error*/,
                    const char* /*format*/, va_list /*arguments*/) {}

// While alive, the sound thread's ALSA complaints go nowhere.
class QuietAlsa {
 public:
  QuietAlsa() : previous_(snd_lib_error_set_local(QuietAlsaError)) {}
  ~QuietAlsa() { snd_lib_error_set_local(previous_); }
  QuietAlsa(const QuietAlsa&) = delete;
  QuietAlsa& operator=(const QuietAlsa&) = delete;

 private:
  const snd_local_error_handler_t previous_;
};

class RealAlertSound final : public AlertSound {
 public:
  RealAlertSound() {
    // A process that ends without Finish still waits for its sounds (see the header).
    ::on_exit(
        [](int status, void* self) {
          if (!static_cast<RealAlertSound*>(self)->Finish(Clock::now() + kFinishPatience)) {
            std::fflush(nullptr);
            ::_exit(status);
          }
        },
        this);
  }

  // The user's preferred alert sound is the one sound the system plays; every identifier plays it.
  void Play(std::uint32_t /*soundId*/) override {
    std::uint32_t bell = 0;
    {
      std::lock_guard lock(mutex_);
      // While a bell waits or plays, it is the sound asked for.
      if (finished_ || bell_ != 0) return;
      if (++lastBell_ == 0) ++lastBell_;  // 0 is no bell
      bell = bell_ = lastBell_;
      ++items_;
    }
    QueueItem([this, bell] { PlayBell(bell); });
  }

  void Prepare() override {
    std::unique_lock lock(mutex_);
    if (finished_ || prepared_) return;
    prepared_ = true;
    ++items_;
    lock.unlock();
    QueueItem([this] {
      if (OpenContext()) ca_context_open(context_);
      {
        std::lock_guard ready(mutex_);
        ready_ = true;
      }
      changed_.notify_all();
    });
    lock.lock();
    changed_.wait_until(lock, Clock::now() + kPreparePatience, [this] { return ready_; });
  }

  bool Finish(Clock::time_point deadline) override {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, deadline, [this] { return Quiet(); })) return false;
    if (!finished_) {
      finished_ = true;  // from here on no item is queued but the one below
      if (context_made_) {
        ++items_;
        lock.unlock();
        // Ends the driver's own threads; context_ belongs to the queue, which is idle now.
        QueueItem([this] {
          ca_context_destroy(context_);
          context_ = nullptr;
        });
        lock.lock();
      }
    }
    if (!changed_.wait_until(lock, deadline, [this] { return Quiet(); })) return false;
    // The thread has left its last lock; it only returns from here.
    if (thread_.joinable()) thread_.join();
    return true;
  }

 private:
  // The finish callback of ca_context_play_full, on whatever thread the driver chooses.
  static void Finished(ca_context* /*context*/, std::uint32_t bell, int /*error*/, void* self) {
    static_cast<RealAlertSound*>(self)->BellEnded(bell);
  }

  // Runs `work` on the sound thread after the items queued before it, and counts it done after;
  // the caller has counted it in items_. The thread is started for the first item and ends when
  // none is left; the one before it is joined first, so that Finish can join the last one and no
  // thread of ours is inside the sound system, or on its way out of it, once Finish has returned.
  void QueueItem(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
    if (running_) return;
    if (thread_.joinable()) thread_.join();  // it has left its last lock; it only returns
    try {
      thread_ = std::thread([this] { Drain(); });
      running_ = true;
    } catch (const std::system_error&) {
      // No thread to be had: nothing is played, and nobody waits for it.
      work_.clear();
      items_ = 0;
      bell_ = 0;
      ready_ = true;
      changed_.notify_all();
    }
  }

  // The sound thread: runs the queued items one at a time, each with its ALSA complaints quiet.
  void Drain() {
    ::pthread_setname_np(::pthread_self(), "AlertSound");
    std::unique_lock lock(mutex_);
    while (!work_.empty()) {
      {
        std::function<void()> work = std::move(work_.front());
        work_.pop_front();
        lock.unlock();
        const QuietAlsa quiet;
        work();
      }
      lock.lock();
      --items_;
      changed_.notify_all();
    }
    running_ = false;
    changed_.notify_all();
  }

  // On the sound queue: makes the context at its first use. False when it cannot be made.
  bool OpenContext() {
    if (context_ != nullptr) return true;
    if (ca_context_create(&context_) < 0) {
      context_ = nullptr;
      return false;
    }
    ca_context_change_props(context_, CA_PROP_APPLICATION_NAME, VisibleProcessName().c_str(),
                            nullptr);
    std::lock_guard lock(mutex_);
    context_made_ = true;
    return true;
  }

  // On the sound queue, one item at a time.
  void PlayBell(std::uint32_t bell) {
    ca_proplist* properties = nullptr;
    if (!OpenContext() || ca_proplist_create(&properties) < 0) {
      BellEnded(bell);
      return;
    }
    ca_proplist_sets(properties, CA_PROP_EVENT_ID, "bell");
    ca_proplist_sets(properties, CA_PROP_EVENT_DESCRIPTION, "Alert");
    // Starts the sound and returns; the driver plays it from its own thread and calls Finished
    // when it has ended. A sound that did not start gets no call.
    if (ca_context_play_full(context_, bell, properties, &Finished, this) < 0) BellEnded(bell);
    ca_proplist_destroy(properties);
  }

  void BellEnded(std::uint32_t bell) {
    {
      std::lock_guard lock(mutex_);
      if (bell_ != bell) return;  // a late word about a bell already counted as ended
      bell_ = 0;
    }
    changed_.notify_all();
  }

  // With mutex_ held: no bell waits or plays, no item is inside the sound system, and the sound
  // thread has left its last lock.
  bool Quiet() const { return bell_ == 0 && items_ == 0 && !running_; }

  ca_context* context_ = nullptr;  // made at the first sound, on the sound thread, and kept

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> work_;  // items queued for the sound thread
  std::thread thread_;                      // the sound thread, or the last one, not yet joined
  bool running_ = false;                    // the sound thread has items or is about to
  std::uint32_t bell_ = 0;                  // the bell waiting or playing; 0 for none
  std::uint32_t lastBell_ = 0;              // the last bell's number; they count from 1
  int items_ = 0;                           // items queued and not yet done
  bool context_made_ = false;
  bool prepared_ = false;  // Prepare has queued its item
  bool ready_ = false;     // and the item is done
  bool finished_ = false;
};

}  // namespace

AlertSound& desktop::MakeAlertSound() {
  // Never destroyed: a thread may still reach the backend while the process exits.
  static auto* const real = new RealAlertSound;
  return *real;
}

}  // namespace qv::platform
