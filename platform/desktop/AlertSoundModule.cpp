#include "platform/desktop/DesktopBackends.h"

extern "C" const qv::platform::desktop::SoundBackend* qv_desktop_sound_backend() noexcept {
  using namespace qv::platform::desktop;
  static constexpr SoundBackend kBackend{&MakeAlertSound};
  return &kBackend;
}
