#pragma once
// The alert sound.
//
// PlayAlertSound starts a sound and returns at once, from any thread; it gives no result and
// reports no failure: a sound that cannot be played is not heard. A process about to end calls
// WaitForAlertSounds first, so that it ends neither in the middle of a sound nor while a thread
// of the sound system still runs.

#include <chrono>
#include <cstdint>

namespace qv::platform {

// The identifier of the user's preferred alert sound.
inline constexpr std::uint32_t kUserPreferredAlertSound = 0x1000;

class AlertSound {
 public:
  virtual ~AlertSound() = default;

  virtual void Play(std::uint32_t soundId) = 0;

  // Gets the sound system ready (loads its driver, connects to the sound server) without a
  // sound, so that the first sound starts at once. Any thread. Returns when the sound system is
  // ready or has failed, or after kPreparePatience at most; the real backend does so once and
  // returns at once after. Loading the driver here, rather than while the first error line is
  // written, keeps it clear of that line's work with the loader (its call stack).
  virtual void Prepare() {}

  // Waits until no sound asked for is still waiting, starting or playing, then lets go of the
  // sound system; later sounds are not played. Gives up at `deadline`. True when it let go, false
  // when a sound was still in flight at the deadline. Any thread; a backend with nothing to wait
  // for gives true at once.
  virtual bool Finish(std::chrono::steady_clock::time_point /*deadline*/) { return true; }

  // The Linux backend, made once and never torn down: the desktop sound theme's "bell" through
  // libcanberra, played from a thread of its own, so the caller never waits for the sound system.
  // One bell at a time: a sound asked for while the bell is waiting to start or playing is that
  // bell, so a burst of error lines is heard as one. The sound system's own complaints (no sound
  // card, no sound server) never reach standard error.
  //
  // A process that calls exit() without having called Finish still waits for its sounds, in an
  // exit handler registered when the backend is made: it runs after the exit-time destructors
  // registered since, before those registered earlier and before the shared libraries' own. A
  // process whose sound is still in flight after kFinishPatience ends there, with its exit
  // status, running no more exit-time code (which could free what the sound system's thread
  // still uses). Hosts call Finish themselves, before any exit-time code runs.
  static AlertSound& Real();
};

// How long a process that ends may wait for its sounds: a bell, and starting the sound system.
inline constexpr std::chrono::milliseconds kFinishPatience{1000};

// How long Prepare may wait for the sound system: loading its driver takes milliseconds.
inline constexpr std::chrono::milliseconds kPreparePatience{1000};

// Starts the sound `soundId` (kUserPreferredAlertSound is the one the system plays) through the
// backend in place (Backend<AlertSound>) and returns without waiting for it.
void PlayAlertSound(std::uint32_t soundId);

// AlertSound::Prepare of the backend in place: for a process that may soon sound the alert.
void PrepareAlertSound();

// AlertSound::Finish of the backend in place: for a process about to end.
bool WaitForAlertSounds(std::chrono::steady_clock::time_point deadline);

}  // namespace qv::platform
