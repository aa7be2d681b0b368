#include "platform/desktop/AlertSound.h"

#include <canberra.h>
#include <stdlib.h>  // on_exit
#include <unistd.h>

#include <cstdarg>  // before alsa/error.h, which uses va_list without including it
// The header declares its thread-local handler outside its own extern "C" block.
extern "C" {
#include <alsa/error.h>
}

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/desktop/DesktopBackends.h"
#include "platform/dispatch/Dispatch.h"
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
      if (queue_ == nullptr || finished_ || bell_ != 0) return;
      if (++lastBell_ == 0) ++lastBell_;  // 0 is no bell
      bell = bell_ = lastBell_;
      ++items_;
    }
    QueueItem([this, bell] { PlayBell(bell); });
  }

  void Prepare() override {
    std::unique_lock lock(mutex_);
    if (queue_ == nullptr || finished_ || prepared_) return;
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
    return changed_.wait_until(lock, deadline, [this] { return Quiet(); });
  }

 private:
  // The finish callback of ca_context_play_full, on whatever thread the driver chooses.
  static void Finished(ca_context* /*context*/, std::uint32_t bell, int /*error*/, void* self) {
    static_cast<RealAlertSound*>(self)->BellEnded(bell);
  }

  // Runs `work` on the sound queue, its ALSA complaints kept quiet, and counts it done after;
  // the caller has counted it in items_.
  void QueueItem(std::function<void()> work) {
    queue_->Async([this, work = std::move(work)] {
      {
        const QuietAlsa quiet;
        work();
      }
      ItemDone();
    });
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

  void ItemDone() {
    {
      std::lock_guard lock(mutex_);
      --items_;
    }
    changed_.notify_all();
  }

  // With mutex_ held: no bell waits or plays, and no item is inside the sound system.
  bool Quiet() const { return bell_ == 0 && items_ == 0; }

  const std::shared_ptr<SerialQueue> queue_ = SerialQueue::Create("AlertSound");
  ca_context* context_ = nullptr;  // made at the first sound, on the queue, and kept

  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint32_t bell_ = 0;      // the bell waiting or playing; 0 for none
  std::uint32_t lastBell_ = 0;  // the last bell's number; they count from 1
  int items_ = 0;               // items queued and not yet done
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
