#pragma once
// A UserNotifications backend for tests: keeps every create and update with its contents, and
// lets a test answer an alert as the user would. The answer reaches the alert's sources through
// the main queue, so a test runs the main loop to see it delivered. Any thread may call it. Put
// it in place with ScopedBackend<UserNotifications>; sources given to it must be its own.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/desktop/UserNotifications.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/values/PlistValue.h"

namespace qv::platform {

class FakeUserNotifications final : public UserNotifications {
 public:
  enum class RequestKind { Create, Update };
  struct Request {
    RequestKind kind;
    UserNotificationRef alert;  // the alert made or updated; nothing for a failed create
    double timeout;
    std::uint32_t flags;
    PlistValue contents;  // a fixed copy, as it stood at the call
  };

  // The codes that creates and updates give from now on; 0 (the start) lets them succeed.
  void SetCreateError(std::int32_t code) {
    std::lock_guard lock(mutex_);
    createError_ = code;
  }
  void SetUpdateError(std::int32_t code) {
    std::lock_guard lock(mutex_);
    updateError_ = code;
  }
  // From now on, no response source can be made (or, with false, they can again).
  void SetSourcesFail(bool fail) {
    std::lock_guard lock(mutex_);
    sourcesFail_ = fail;
  }

  // A copy of the creates and updates so far, in the order they came.
  std::vector<Request> Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Whether a source of `alert` is added to the main loop now.
  bool HasAddedSource(const UserNotificationRef& alert) const {
    std::lock_guard lock(mutex_);
    return std::any_of(sources_.begin(), sources_.end(), [&](const auto& source) {
      return source->alert == alert && source->added.load();
    });
  }

  // Answers `alert` as the user would, with `responseFlags`. An alert is answered once: later
  // answers do nothing. The answer goes through the main queue; when it runs there, each source of
  // the alert that is added at that moment runs its callback. A pending answer does not need the
  // fake to be still there.
  void Answer(const UserNotificationRef& alert, std::uint32_t responseFlags) {
    std::vector<std::shared_ptr<Source>> sources;
    {
      std::lock_guard lock(mutex_);
      if (std::find(answered_.begin(), answered_.end(), alert) != answered_.end()) return;
      answered_.push_back(alert);
      for (const auto& source : sources_) {
        if (source->alert == alert) sources.push_back(source);
      }
    }
    MainQueue()->Async([sources = std::move(sources), alert, responseFlags] {
      for (const auto& source : sources) {
        if (source->added.load()) source->callback(alert, responseFlags);
      }
    });
  }

  UserNotificationRef Create(double timeout, std::uint32_t flags, const PlistValue& contents,
                             std::int32_t* error) override {
    std::lock_guard lock(mutex_);
    UserNotificationRef alert = createError_ == 0 ? std::make_shared<UserNotification>() : nullptr;
    requests_.push_back({RequestKind::Create, alert, timeout, flags, contents.FrozenCopy()});
    if (error != nullptr) *error = createError_;
    return alert;
  }

  std::int32_t Update(const UserNotificationRef& alert, double timeout, std::uint32_t flags,
                      const PlistValue& contents) override {
    std::lock_guard lock(mutex_);
    requests_.push_back({RequestKind::Update, alert, timeout, flags, contents.FrozenCopy()});
    return updateError_;
  }

  UserNotificationSourceRef CreateSource(const UserNotificationRef& alert,
                                         UserNotificationCallback callback,
                                         std::int64_t /*order*/) override {
    std::lock_guard lock(mutex_);
    if (sourcesFail_) return nullptr;
    auto source = std::make_shared<Source>(alert, std::move(callback));
    sources_.push_back(source);
    return source;
  }

  void AddSource(const UserNotificationSourceRef& source) override { SetAdded(source, true); }
  void RemoveSource(const UserNotificationSourceRef& source) override { SetAdded(source, false); }

 private:
  struct Source final : UserNotificationSource {
    Source(UserNotificationRef a, UserNotificationCallback c)
        : alert(std::move(a)), callback(std::move(c)) {}
    const UserNotificationRef alert;
    const UserNotificationCallback callback;
    // Written on the main thread, read there by the delivery and anywhere by HasAddedSource.
    std::atomic<bool> added{false};
  };

  static void SetAdded(const UserNotificationSourceRef& source, bool added) {
    if (source) static_cast<Source&>(*source).added.store(added);
  }

  mutable std::mutex mutex_;
  std::int32_t createError_ = 0;
  std::int32_t updateError_ = 0;
  bool sourcesFail_ = false;
  std::vector<Request> requests_;
  std::vector<std::shared_ptr<Source>> sources_;
  std::vector<UserNotificationRef> answered_;
};

}  // namespace qv::platform
