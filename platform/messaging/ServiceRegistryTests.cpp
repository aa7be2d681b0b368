/*
 * Runs LookUpService against a fake Messaging backend: a name registered in the user or the system
 * namespace must give success with a non-null port, and an unregistered one the unknown status
 * with the null port.
 */
#include "platform/messaging/ServiceRegistry.h"

#include <gtest/gtest.h>

#include "platform/Backend.h"
#include "platform/messaging/MessagingFake.h"

namespace qv::platform {
namespace {

TEST(ServiceRegistryTest, RegisteredInEitherNamespaceGivesSuccessAndAPort) {
  FakeMessaging messaging;
  ScopedBackend<Messaging> scope(messaging);
  messaging.registered = {{"org.example.user", ServiceNamespace::User},
                          {"org.example.system", ServiceNamespace::System}};
  for (const char* name : {"org.example.user", "org.example.system"}) {
    const ServiceLookUp found = LookUpService(name);
    EXPECT_EQ(found.status, kServiceLookUpSuccess) << name;
    EXPECT_NE(found.port, kNullServicePort) << name;
  }
  // This name is in neither namespace, so both are asked before the answer.
  const ServiceLookUp missing = LookUpService("org.example.absent");
  EXPECT_EQ(missing.status, kServiceLookUpUnknownService);
  EXPECT_EQ(missing.port, kNullServicePort);
}

}  // namespace
}  // namespace qv::platform
