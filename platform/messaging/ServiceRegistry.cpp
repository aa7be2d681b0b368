#include "platform/messaging/ServiceRegistry.h"

#include "platform/Backend.h"
#include "platform/messaging/Messaging.h"

namespace qv::platform {
namespace {

// The one port every registered name answers with: callers use only whether it is null.
constexpr ServicePort kRegisteredPort = 1;

class RealServiceRegistry final : public ServiceRegistry {
 public:
  ServiceLookUp LookUp(std::string_view name) override {
    if (IsServiceRegistered(name, ServiceNamespace::User) ||
        IsServiceRegistered(name, ServiceNamespace::System)) {
      return {kServiceLookUpSuccess, kRegisteredPort};
    }
    return {kServiceLookUpUnknownService, kNullServicePort};
  }
};

}  // namespace

ServiceRegistry& ServiceRegistry::Real() {
  static auto* const real = new RealServiceRegistry;
  return *real;
}

ServiceLookUp LookUpService(std::string_view name) {
  return Backend<ServiceRegistry>::Get().LookUp(name);
}

}  // namespace qv::platform
