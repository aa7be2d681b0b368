#include "platform/desktop/DistributedNotifications.h"

#include "platform/Backend.h"

namespace qv::platform {
namespace {

// Stands in until the bus is reached: with no observer anywhere, a post that goes nowhere is
// what the poster sees anyway.
class RealDistributedNotifications final : public DistributedNotifications {
 public:
  void Post(std::string_view /*name*/, const PlistValue& /*userInfo*/,
            std::uint32_t /*options*/) override {}
  void AddObserver(std::string_view /*name*/, DistributedNotificationObserver /*observer*/) override {}
};

}  // namespace

DistributedNotifications& DistributedNotifications::Real() {
  // Never destroyed: a thread may still reach the backend while the process exits.
  static auto* const real = new RealDistributedNotifications;
  return *real;
}

void PostDistributedNotification(std::string_view name, const PlistValue& userInfo,
                                 std::uint32_t options) {
  Backend<DistributedNotifications>::Get().Post(name, userInfo, options);
}

void AddDistributedNotificationObserver(std::string_view name,
                                        DistributedNotificationObserver observer) {
  Backend<DistributedNotifications>::Get().AddObserver(name, std::move(observer));
}

}  // namespace qv::platform
