#pragma once
// Distributed (system-wide) notifications: posting and observing.
//
// PostDistributedNotification hands a notification to observers in other processes and returns;
// it gives no result and reports no failure: a notification that cannot be delivered is lost.
// Any thread. The notification has no sender object.
//
// AddDistributedNotificationObserver registers an observer of one name, from any sender. Each
// notification of that name is delivered to it as a main-queue item (so only while the main loop
// runs), with the notification's name and user info. An observer is never removed.

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/values/PlistValue.h"

namespace qv::platform {

// Option bits of a post.
// Deliver at once, even to observers that have asked for delivery to be held back.
inline constexpr std::uint32_t kNotificationDeliverImmediately = 1;
// Deliver to every user session, not only the poster's; meant for a process running as root.
inline constexpr std::uint32_t kNotificationPostToAllSessions = 2;

// Runs on the main thread. `userInfo` is a dictionary, or nothing when the notification has none.
using DistributedNotificationObserver =
    std::function<void(std::string_view name, const PlistValue& userInfo)>;

class DistributedNotifications {
 public:
  virtual ~DistributedNotifications() = default;

  virtual void Post(std::string_view name, const PlistValue& userInfo, std::uint32_t options) = 0;
  virtual void AddObserver(std::string_view name, DistributedNotificationObserver observer) = 0;

  // The Linux backend, made once and never torn down: D-Bus signals (docs/notifications.md). A
  // post is the signal Posted(s name, a{sv} userInfo) of org.vorlix.DistributedNotifications at
  // /org/vorlix/DistributedNotifications on the session bus, and with
  // kNotificationPostToAllSessions on the system bus too; it never waits for the bus, and is lost
  // when 4096 earlier posts are still waiting for a bus that does not take them. Observers
  // listen on both buses (a post to all sessions reaches them once from each). With no bus,
  // posting and observing do nothing.
  static DistributedNotifications& Real();
};

// Posts the notification `name` carrying `userInfo` (a dictionary, or nothing) with the option
// bits `options`, through the backend in place (Backend<DistributedNotifications>). The values
// are read during the call only; the caller keeps them.
void PostDistributedNotification(std::string_view name, const PlistValue& userInfo,
                                 std::uint32_t options);

// Registers `observer` for notifications named `name`, through the backend in place. Any thread.
void AddDistributedNotificationObserver(std::string_view name,
                                        DistributedNotificationObserver observer);

}  // namespace qv::platform
