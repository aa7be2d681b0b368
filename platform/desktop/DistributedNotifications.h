#pragma once
// Distributed (system-wide) notifications: posting.
//
// PostDistributedNotification hands a notification to observers in other processes and returns;
// it gives no result and reports no failure: a notification that cannot be delivered is lost.
// Any thread. The notification has no sender object.

#include <cstdint>
#include <string_view>

#include "platform/values/PlistValue.h"

namespace qv::platform {

// Option bits of a post.
// Deliver at once, even to observers that have asked for delivery to be held back.
inline constexpr std::uint32_t kNotificationDeliverImmediately = 1;
// Deliver to every user session, not only the poster's; meant for a process running as root.
inline constexpr std::uint32_t kNotificationPostToAllSessions = 2;

class DistributedNotifications {
 public:
  virtual ~DistributedNotifications() = default;

  virtual void Post(std::string_view name, const PlistValue& userInfo, std::uint32_t options) = 0;

  // The Linux backend, made once and never torn down. No bus is wired up yet: it delivers
  // nothing, and never blocks.
  static DistributedNotifications& Real();
};

// Posts the notification `name` carrying `userInfo` (a dictionary, or nothing) with the option
// bits `options`, through the backend in place (Backend<DistributedNotifications>). The values
// are read during the call only; the caller keeps them.
void PostDistributedNotification(std::string_view name, const PlistValue& userInfo,
                                 std::uint32_t options);

}  // namespace qv::platform
