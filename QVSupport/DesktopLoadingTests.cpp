// The shared platform library loads the desktop services' backends, and with them libsystemd and
// libcanberra, only when a notification or a sound is first asked for. A process of its own, as
// a host is: nothing before this test may have asked.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "platform/desktop/AlertSound.h"
#include "platform/desktop/DistributedNotifications.h"

namespace qv {
namespace {

bool Loaded(const std::string& object) {
  void* handle = ::dlopen(object.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) ::dlclose(handle);
  return handle != nullptr;
}

TEST(DesktopLoadingTest, TheDesktopLibrariesLoadAtTheFirstNotificationAndNotBefore) {
  // No bus answers: the post is lost, as it is on a machine without one.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qv-session-bus", 1);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qv-system-bus", 1);
  const std::string module = QV_DESKTOP_MODULE_PATH;
  for (const std::string& object :
       {std::string("libsystemd.so.0"), std::string("libcanberra.so.0"), module})
    EXPECT_FALSE(Loaded(object)) << object << " is loaded at the start";

  // What every host does at its end: with no sound asked for, there is nothing to load or wait for.
  EXPECT_TRUE(platform::WaitForAlertSounds(std::chrono::steady_clock::now()));
  EXPECT_FALSE(Loaded("libcanberra.so.0"));
  EXPECT_FALSE(Loaded(module));

  platform::PostDistributedNotification("com.example.loading.test", PlistValue(), 0);
  for (const std::string& object :
       {std::string("libsystemd.so.0"), std::string("libcanberra.so.0"), module})
    EXPECT_TRUE(Loaded(object)) << object << " is not loaded after a post";
}

}  // namespace
}  // namespace qv
