#include "platform/desktop/AlertSound.h"

#include <canberra.h>

#include <cstdarg>  // before alsa/error.h, which uses va_list without including it
// The header declares its thread-local handler outside its own extern "C" block.
extern "C" {
#include <alsa/error.h>
}

#include <atomic>
#include <memory>

#include "platform/Backend.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/process/Bundles.h"

namespace qv::platform {
namespace {

// ALSA prints its complaints to standard error (a machine without a sound card gives a dozen
// lines per sound); this handler takes them instead. It is set for the sound thread alone, so the
// host's own use of ALSA keeps its handler.
void QuietAlsaError(const char* /*file*/, int /*line*/, const char* /*function*/, int /*error*/,
                    const char* /*format*/, va_list /*arguments*/) {}

class RealAlertSound final : public AlertSound {
 public:
  // The user's preferred alert sound is the one sound the system plays; every identifier plays it.
  void Play(std::uint32_t /*soundId*/) override {
    // A sound still waiting to start is the sound asked for: a burst of error lines is one bell.
    if (queue_ == nullptr || pending_.exchange(true)) return;
    queue_->Async([this] {
      pending_.store(false);
      PlayBell();
    });
  }

 private:
  // On the sound queue, one item at a time.
  void PlayBell() {
    const snd_local_error_handler_t previous = snd_lib_error_set_local(QuietAlsaError);
    if (context_ == nullptr) {
      if (ca_context_create(&context_) < 0) {
        context_ = nullptr;
      } else {
        ca_context_change_props(context_, CA_PROP_APPLICATION_NAME, VisibleProcessName().c_str(),
                                nullptr);
      }
    }
    if (context_ != nullptr) {
      // Starts the sound and returns; the driver plays it from its own thread.
      ca_context_play(context_, 0, CA_PROP_EVENT_ID, "bell", CA_PROP_EVENT_DESCRIPTION, "Alert",
                      nullptr);
    }
    snd_lib_error_set_local(previous);
  }

  const std::shared_ptr<SerialQueue> queue_ = SerialQueue::Create("AlertSound");
  std::atomic<bool> pending_{false};
  ca_context* context_ = nullptr;  // made at the first sound, on the queue, and kept
};

}  // namespace

AlertSound& AlertSound::Real() {
  // Never destroyed: a thread may still reach the backend while the process exits.
  static auto* const real = new RealAlertSound;
  return *real;
}

void PlayAlertSound(std::uint32_t soundId) { Backend<AlertSound>::Get().Play(soundId); }

}  // namespace qv::platform
