#include "platform/desktop/UserNotifications.h"

#include <utility>

#include "platform/Backend.h"

namespace qv::platform {
namespace {

// Stands in until the desktop notification service is reached. Failing the create with a code is
// what the callers are built to handle: they log the code and try again at their next alert.
class RealUserNotifications final : public UserNotifications {
 public:
  UserNotificationRef Create(double /*timeout*/, std::uint32_t /*flags*/,
                             const PlistValue& /*contents*/, std::int32_t* error) override {
    if (error != nullptr) *error = kUserNotificationUnavailable;
    return nullptr;
  }

  std::int32_t Update(const UserNotificationRef& /*alert*/, double /*timeout*/,
                      std::uint32_t /*flags*/, const PlistValue& /*contents*/) override {
    return kUserNotificationUnavailable;
  }

  UserNotificationSourceRef CreateSource(const UserNotificationRef& /*alert*/,
                                         UserNotificationCallback /*callback*/,
                                         std::int64_t /*order*/) override {
    return nullptr;
  }

  void AddSource(const UserNotificationSourceRef& /*source*/) override {}
  void RemoveSource(const UserNotificationSourceRef& /*source*/) override {}
};

}  // namespace

UserNotifications& UserNotifications::Real() {
  // Never destroyed: a thread may still reach the backend while the process exits.
  static auto* const real = new RealUserNotifications;
  return *real;
}

UserNotificationRef CreateUserNotification(double timeout, std::uint32_t flags,
                                           const PlistValue& contents, std::int32_t* error) {
  return Backend<UserNotifications>::Get().Create(timeout, flags, contents, error);
}

std::int32_t UpdateUserNotification(const UserNotificationRef& alert, double timeout,
                                    std::uint32_t flags, const PlistValue& contents) {
  return Backend<UserNotifications>::Get().Update(alert, timeout, flags, contents);
}

UserNotificationSourceRef CreateUserNotificationRunLoopSource(const UserNotificationRef& alert,
                                                              UserNotificationCallback callback,
                                                              std::int64_t order) {
  return Backend<UserNotifications>::Get().CreateSource(alert, std::move(callback), order);
}

void AddUserNotificationSourceToMainLoop(const UserNotificationSourceRef& source) {
  Backend<UserNotifications>::Get().AddSource(source);
}

void RemoveUserNotificationSourceFromMainLoop(const UserNotificationSourceRef& source) {
  Backend<UserNotifications>::Get().RemoveSource(source);
}

}  // namespace qv::platform
