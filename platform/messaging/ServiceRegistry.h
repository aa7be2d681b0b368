#pragma once
// The service registration look-up: is a service registered under a name, in the service
// namespace of the calling process?
//
// The calling process's namespace is its user's (when usable) together with the system's, in that
// order, as connections resolve names (Messaging.h). A name counts as registered when a live
// listener accepts at its socket in either. The answer is a status and a port, as callers of
// such a look-up expect: status kServiceLookUpSuccess with a port that is not kNullServicePort
// when registered; kServiceLookUpUnknownService with the null port otherwise. The port stands for
// the registration only; nothing can be sent to it.
//
// LookUpService forwards to the backend in place (Backend<ServiceRegistry>). Any thread; never
// blocks on a listener (one connect and close per namespace).

#include <cstdint>
#include <string_view>

namespace qv::platform {

using ServicePort = std::uint32_t;
inline constexpr ServicePort kNullServicePort = 0;

inline constexpr std::int32_t kServiceLookUpSuccess = 0;
inline constexpr std::int32_t kServiceLookUpUnknownService = 1102;

struct ServiceLookUp {
  std::int32_t status = kServiceLookUpUnknownService;
  ServicePort port = kNullServicePort;
};

class ServiceRegistry {
 public:
  virtual ~ServiceRegistry() = default;
  virtual ServiceLookUp LookUp(std::string_view name) = 0;

  // The Linux backend over IsServiceRegistered, made once and never torn down.
  static ServiceRegistry& Real();
};

ServiceLookUp LookUpService(std::string_view name);

}  // namespace qv::platform
