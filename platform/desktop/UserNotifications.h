#pragma once
// On-screen alerts (user notifications).
//
// An alert is made from a contents dictionary, a timeout and option flags, and can then be
// updated in place. Its answer comes back through a response source: once the source is added to
// the main loop, the source's callback runs on the main queue exactly once, when the user answers
// the alert or its timeout runs out, provided the source is still added by then. Nothing here
// blocks on the user.
//
// Handles are shared and reference-counted; comparing two handles compares the alerts (or
// sources) they stand for. An alert stays on screen until it is answered or times out, whether or
// not its handle is still held.
//
// Every call goes to the backend in place (Backend<UserNotifications>). Create and update may be
// called from any thread; the response source is added and removed on the main thread.

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/values/PlistValue.h"

namespace qv::platform {

// Keys of the contents dictionary; each value is a string.
inline constexpr std::string_view kCFUserNotificationAlertHeaderKey = "AlertHeader";
inline constexpr std::string_view kCFUserNotificationAlertMessageKey = "AlertMessage";

// Error codes are 0 for success and otherwise a backend's non-zero code. The Linux backend gives
// kUserNotificationUnavailable when there is no session bus, and otherwise a negated errno value:
// the notification server is missing (-EHOSTUNREACH), did not answer within
// kUserNotificationReplyTimeoutMicroseconds (-ETIMEDOUT), or refused the alert.
inline constexpr std::int32_t kUserNotificationUnavailable = -ENOTSUP;
inline constexpr std::uint64_t kUserNotificationReplyTimeoutMicroseconds = 5'000'000;

// Response flags of the Linux backend: the alert's one button was chosen, or the alert was
// dismissed (both count as the default answer); or it went away otherwise (it timed out, or the
// server closed it).
inline constexpr std::uint32_t kUserNotificationDefaultResponse = 0;
inline constexpr std::uint32_t kUserNotificationCancelResponse = 3;

// An alert on screen. Backends derive from it to keep what they need to reach the alert again.
class UserNotification {
 public:
  UserNotification() = default;
  virtual ~UserNotification() = default;
  UserNotification(const UserNotification&) = delete;
  UserNotification& operator=(const UserNotification&) = delete;
};
using UserNotificationRef = std::shared_ptr<UserNotification>;

// Runs on the main queue with the alert that was answered and the response flags (which button,
// and how the alert went away, in the backend's bits).
using UserNotificationCallback =
    std::function<void(const UserNotificationRef& alert, std::uint32_t responseFlags)>;

// The delivery of one alert's answer. Backends derive from it.
class UserNotificationSource {
 public:
  UserNotificationSource() = default;
  virtual ~UserNotificationSource() = default;
  UserNotificationSource(const UserNotificationSource&) = delete;
  UserNotificationSource& operator=(const UserNotificationSource&) = delete;
};
using UserNotificationSourceRef = std::shared_ptr<UserNotificationSource>;

class UserNotifications {
 public:
  virtual ~UserNotifications() = default;

  virtual UserNotificationRef Create(double timeout, std::uint32_t flags,
                                     const PlistValue& contents, std::int32_t* error) = 0;
  virtual std::int32_t Update(const UserNotificationRef& alert, double timeout, std::uint32_t flags,
                              const PlistValue& contents) = 0;
  virtual UserNotificationSourceRef CreateSource(const UserNotificationRef& alert,
                                                 UserNotificationCallback callback,
                                                 std::int64_t order) = 0;
  virtual void AddSource(const UserNotificationSourceRef& source) = 0;
  virtual void RemoveSource(const UserNotificationSourceRef& source) = 0;

  // The Linux backend, made once and never torn down: desktop notifications on the session bus
  // (docs/notifications.md). An alert is one notification of the server that owns
  // org.freedesktop.Notifications; create and update wait for its reply, up to
  // kUserNotificationReplyTimeoutMicroseconds in all, and never for the user. The header is the
  // notification's summary and the message its body (escaped when the server shows markup); the
  // application is VisibleProcessName(); the alert level in the low two bits of the flags sets the
  // urgency (0 stop: critical; 1 note and 2 caution: normal; 3 plain: low); its one action is
  // "OK". The answer is the server's NotificationClosed or ActionInvoked for the alert, from the
  // server that holds it; signals from any other sender are ignored.
  static UserNotifications& Real();
};

// Shows an alert with `contents` (a dictionary; see the keys above), `timeout` seconds before it
// goes away by itself (0: it stays until answered) and the option `flags` (0: the stop alert
// level with a single default button). Gives the alert, and stores 0 in *error; on failure gives
// nothing and stores the backend's non-zero code. `error` may be null. The contents are read
// during the call only.
UserNotificationRef CreateUserNotification(double timeout, std::uint32_t flags,
                                           const PlistValue& contents, std::int32_t* error);

// Replaces the contents, timeout and flags of an alert that is on screen. Gives 0, or the
// backend's non-zero code when the alert could not be updated.
std::int32_t UpdateUserNotification(const UserNotificationRef& alert, double timeout,
                                    std::uint32_t flags, const PlistValue& contents);

// Makes the response source of `alert`, which will run `callback` when the user answers it;
// `order` ranks it among other sources of the main loop (the system passes 0). Gives nothing when
// no source can be made. The source delivers nothing until it is added.
UserNotificationSourceRef CreateUserNotificationRunLoopSource(const UserNotificationRef& alert,
                                                              UserNotificationCallback callback,
                                                              std::int64_t order);

// Adds the source to the main loop in all of its modes, or removes it. Removing a source that is
// not added, or no source, does nothing. Main thread only.
void AddUserNotificationSourceToMainLoop(const UserNotificationSourceRef& source);
void RemoveUserNotificationSourceFromMainLoop(const UserNotificationSourceRef& source);

}  // namespace qv::platform
