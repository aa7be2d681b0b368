#pragma once
// The desktop services' Linux backends, and how the rest of the platform reaches them.
//
// The backends need the D-Bus library (libsystemd) and the sound theme's (libcanberra, ALSA),
// whose loading costs a process a good part of its start. A program that links the platform's
// static libraries gets the backends linked in. In the shared platform library they are a module
// of their own (qv/libQVDesktop.so in the folder of libQVPlatform.so), loaded the first time a
// sound, a notification or an alert is asked for: a process that uses none never loads it, nor
// those libraries. Each service's Real() is a stand-in that loads the backends at its first use
// and hands every call on; when the module cannot be loaded (an incomplete installation) that is
// said in one log line, and the services do nothing: no sound, no notification, no alert
// (kUserNotificationUnavailable).

#include "platform/desktop/AlertSound.h"
#include "platform/desktop/DistributedNotifications.h"
#include "platform/desktop/UserNotifications.h"

namespace qv::platform::desktop {

// The Linux backends, each made at its first call, once, and never torn down.
AlertSound& MakeAlertSound();
DistributedNotifications& MakeDistributedNotifications();
UserNotifications& MakeUserNotifications();

struct Backends {
  AlertSound& (*alertSound)();
  DistributedNotifications& (*distributedNotifications)();
  UserNotifications& (*userNotifications)();
};

}  // namespace qv::platform::desktop

// The backends; the one symbol the module is looked up by.
extern "C" const qv::platform::desktop::Backends* qv_desktop_backends() noexcept;
