#pragma once
// An AlertSound backend for tests: keeps the identifier of every sound asked for, from any
// thread, in the order the calls arrived. Put it in place with ScopedBackend<AlertSound>.

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/desktop/AlertSound.h"

namespace qv::platform {

class FakeAlertSound final : public AlertSound {
 public:
  void Play(std::uint32_t soundId) override {
    std::lock_guard lock(mutex_);
    played_.push_back(soundId);
  }

  // A copy of the sound identifiers played so far.
  std::vector<std::uint32_t> Played() const {
    std::lock_guard lock(mutex_);
    return played_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint32_t> played_;
};

}  // namespace qv::platform
