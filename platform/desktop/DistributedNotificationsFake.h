#pragma once
// A DistributedNotifications backend for tests: keeps every post, from any thread, in the order
// the calls arrived, and the observers registered; `Deliver` plays a notification from another
// process to them, on the main queue as the real one does. Put it in place with
// ScopedBackend<DistributedNotifications>.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/DistributedNotifications.h"
#include "platform/dispatch/Dispatch.h"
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

  void AddObserver(std::string_view name, DistributedNotificationObserver observer) override {
    std::lock_guard lock(mutex_);
    observers_.push_back({std::string(name), std::move(observer)});
  }

  // A copy of the posts made so far.
  std::vector<Posted> Posts() const {
    std::lock_guard lock(mutex_);
    return posts_;
  }

  // How many observers of `name` are registered.
  std::size_t ObserverCount(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const Observer& observer : observers_) count += observer.name == name ? 1 : 0;
    return count;
  }

  // Queues a notification `name` with `userInfo` to every observer of that name, each as its own
  // main-queue item; they run while the test runs the main loop. Any thread.
  void Deliver(std::string_view name, const PlistValue& userInfo = PlistValue()) {
    PlistValue info = userInfo.FrozenCopy();
    std::lock_guard lock(mutex_);
    for (const Observer& observer : observers_) {
      if (observer.name != name) continue;
      MainQueue()->Async([call = observer.call, name = observer.name, info] { call(name, info); });
    }
  }

 private:
  struct Observer {
    std::string name;
    DistributedNotificationObserver call;
  };

  mutable std::mutex mutex_;
  std::vector<Posted> posts_;
  std::vector<Observer> observers_;
};

}  // namespace qv::platform
