#include "platform/desktop/DesktopBackends.h"

extern "C" const qv::platform::desktop::Backends* qv_desktop_backends() noexcept {
  using namespace qv::platform::desktop;
  static constexpr Backends kBackends{&MakeAlertSound, &MakeDistributedNotifications,
                                      &MakeUserNotifications};
  return &kBackends;
}
