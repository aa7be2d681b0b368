#pragma once
// A DistributedNotifications backend for tests: keeps every post, from any thread, in the order
// the calls arrived. Put it in place with ScopedBackend<DistributedNotifications>.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/DistributedNotifications.h"
#include "platform/values/PlistValue.h"

namespace qv::platform {

class FakeDistributedNotifications final : public DistributedNotifications {
 public:
  struct Posted {
    std::string name;
    PlistValue userInfo;  // a fixed copy, as it stood at the post; nothing when none was given
    std::uint32_t options;
  };

  void Post(std::string_view name, const PlistValue& userInfo, std::uint32_t options) override {
    Posted posted{std::string(name), userInfo.FrozenCopy(), options};
    std::lock_guard lock(mutex_);
    posts_.push_back(std::move(posted));
  }

  // A copy of the posts made so far.
  std::vector<Posted> Posts() const {
    std::lock_guard lock(mutex_);
    return posts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Posted> posts_;
};

}  // namespace qv::platform
