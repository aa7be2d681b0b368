#pragma once
// The desktop services' Linux backends, and how the rest of the platform reaches them.
//
// The notifications and alerts need the D-Bus library (libsystemd), the alert sound the sound
// theme's (libcanberra, ALSA), and loading either costs a process a good part of its start. A
// program that links the platform's static libraries gets the backends linked in. In the shared
// platform library they are two modules of their own in the folder of libQVPlatform.so:
// qv/libQVDesktop.so, the notifications and alerts, loaded the first time one is posted, observed
// or shown; and qv/libQVAlertSound.so, loaded the first time a sound is prepared or played. A
// process that uses neither never loads them, nor those libraries; one that only observes a
// notification (every reporter does, for its administrative preferences) loads no sound library.
// Each service's Real() is a stand-in that loads its backend at its first use and hands every
// call on; when a module cannot be loaded (an incomplete installation) that is said in one log
// line, and its services do nothing: no sound, no notification, no alert
// (kUserNotificationUnavailable).

#include "platform/desktop/AlertSound.h"
#include "platform/desktop/DistributedNotifications.h"
#include "platform/desktop/UserNotifications.h"

namespace qv::platform::desktop {

// The Linux backends, each made at its first call, once, and never torn down.
AlertSound& MakeAlertSound();
DistributedNotifications& MakeDistributedNotifications();
UserNotifications& MakeUserNotifications();

// What qv/libQVDesktop.so holds.
struct BusBackends {
  DistributedNotifications& (*distributedNotifications)();
  UserNotifications& (*userNotifications)();
};

// What qv/libQVAlertSound.so holds.
struct SoundBackend {
  AlertSound& (*alertSound)();
};

}  // namespace qv::platform::desktop

// The one symbol each module is looked up by.
extern "C" const qv::platform::desktop::BusBackends* qv_desktop_bus_backends() noexcept;
extern "C" const qv::platform::desktop::SoundBackend* qv_desktop_sound_backend() noexcept;
