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
};

}  // namespace

DistributedNotifications& DistributedNotifications::Real() {
  static RealDistributedNotifications real;
  return real;
}

void PostDistributedNotification(std::string_view name, const PlistValue& userInfo,
                                 std::uint32_t options) {
  Backend<DistributedNotifications>::Get().Post(name, userInfo, options);
}

}  // namespace qv::platform
