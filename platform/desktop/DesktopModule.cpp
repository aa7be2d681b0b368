#include "platform/desktop/DesktopBackends.h"

extern "C" const qv::platform::desktop::BusBackends* qv_desktop_bus_backends() noexcept {
  using namespace qv::platform::desktop;
  static constexpr BusBackends kBackends{&MakeDistributedNotifications, &MakeUserNotifications};
  return &kBackends;
}
