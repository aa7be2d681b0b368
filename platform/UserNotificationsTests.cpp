/*
 * Checks that creating a notification fails with a null handle and a clear code, and that the null
 * handles can then be passed through the update, run-loop source and main-loop calls.
 */
#include "platform/UserNotifications.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace qv::platform {
namespace {

TEST(UserNotifications, RealBackendIsUnavailableAndSaysSo) {
  const PlistValue contents = PlistValue::Dictionary(
      {{kCFUserNotificationAlertHeaderKey, PlistValue::String("Header")},
       {kCFUserNotificationAlertMessageKey, PlistValue::String("Message")}});
  std::int32_t error = 0;
  const UserNotificationRef alert = CreateUserNotification(0, 0, contents, &error);
  EXPECT_EQ(alert, nullptr);
  EXPECT_EQ(error, kUserNotificationUnavailable);
  // If the constant were 0, the check above would pass even with nothing written to error.
  EXPECT_NE(error, 0);
  EXPECT_EQ(CreateUserNotification(0, 0, contents, nullptr), nullptr);
  EXPECT_EQ(UpdateUserNotification(alert, 0, 0, contents), kUserNotificationUnavailable);
  const UserNotificationSourceRef source = CreateUserNotificationRunLoopSource(
      alert, [](const UserNotificationRef&, std::uint32_t) {}, 0);
  EXPECT_EQ(source, nullptr);
  // Null sources must be accepted; returning is the whole check.
  AddUserNotificationSourceToMainLoop(source);
  RemoveUserNotificationSourceFromMainLoop(source);
}

}  // namespace
}  // namespace qv::platform
