#include "platform/desktop/AlertSound.h"

#include "platform/Backend.h"

namespace qv::platform {
namespace {

// Stands in until the desktop sound theme is reached: being silent is what an unplayable sound
// looks like to the caller anyway.
class RealAlertSound final : public AlertSound {
 public:
  void Play(std::uint32_t /*soundId*/) override {}
};

}  // namespace

AlertSound& AlertSound::Real() {
  // Never destroyed: a thread may still reach the backend while the process exits.
  static auto* const real = new RealAlertSound;
  return *real;
}

void PlayAlertSound(std::uint32_t soundId) { Backend<AlertSound>::Get().Play(soundId); }

}  // namespace qv::platform
