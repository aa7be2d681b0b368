#pragma once
// The alert sound.
//
// PlayAlertSound starts a sound and returns at once, from any thread; it gives no result and
// reports no failure: a sound that cannot be played is not heard.

#include <cstdint>

namespace qv::platform {

// The identifier of the user's preferred alert sound.
inline constexpr std::uint32_t kUserPreferredAlertSound = 0x1000;

class AlertSound {
 public:
  virtual ~AlertSound() = default;

  virtual void Play(std::uint32_t soundId) = 0;

  // The Linux backend, made once and never torn down: the desktop sound theme's "bell" through
  // libcanberra, played from a thread of its own, so the caller never waits for the sound system;
  // sounds asked for while one is still being started are one sound. The sound system's own
  // complaints (no sound card, no sound server) never reach standard error.
  static AlertSound& Real();
};

// Starts the sound `soundId` (kUserPreferredAlertSound is the one the system plays) through the
// backend in place (Backend<AlertSound>) and returns without waiting for it.
void PlayAlertSound(std::uint32_t soundId);

}  // namespace qv::platform
