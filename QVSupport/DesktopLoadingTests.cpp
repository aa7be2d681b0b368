// The shared platform library loads the desktop services' backends only when they are first asked
// for: libsystemd with the notifications' module at the first notification, libcanberra with the
// sound's module at the first sound, and neither with the other. Each test in a process of its own,
// as a host is: nothing before it may have asked.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/desktop/AlertSound.h"
#include "platform/desktop/DistributedNotifications.h"
#include "tests/ChildTest.h"

namespace qv {
namespace {

bool Loaded(const std::string& object) {
  void* handle = ::dlopen(object.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) ::dlclose(handle);
  return handle != nullptr;
}

const std::vector<std::string> kBusObjects{"libsystemd.so.0", QV_DESKTOP_MODULE_PATH};
const std::vector<std::string> kSoundObjects{"libcanberra.so.0", "libasound.so.2",
                                             QV_SOUND_MODULE_PATH};

void ExpectLoaded(const std::vector<std::string>& objects, bool loaded, const char* when) {
  for (const std::string& object : objects)
    EXPECT_EQ(Loaded(object), loaded)
        << object << (loaded ? " is not" : " is") << " loaded " << when;
}

// Each test in a process of its own, whatever runs it: what one loads stays loaded.
bool RanInChild() {
  if (testing::InChildTest()) return false;
  const testing::ChildResult child = testing::RunCurrentTestInChild(
      {// No bus answers: a post is lost, as it is on a machine without one.
       "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/qv-session-bus",
       "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/qv-system-bus",
       // A sound is loaded, not played: no sound server is asked, nor started.
       "CANBERRA_DRIVER=null"},
      "/dev/null");
  EXPECT_EQ(child.exitStatus, 0) << child.output;
  return true;
}

TEST(DesktopLoadingTest, ANotificationLoadsTheBusLibraryAndNoSoundLibrary) {
  if (RanInChild()) return;
  ExpectLoaded(kBusObjects, false, "at the start");
  ExpectLoaded(kSoundObjects, false, "at the start");
  // Every reporter observes a notification for its administrative preferences.
  platform::AddDistributedNotificationObserver("com.example.loading.test",
                                               [](std::string_view, const PlistValue&) {});
  platform::PostDistributedNotification("com.example.loading.test", PlistValue(), 0);
  ExpectLoaded(kBusObjects, true, "after a notification");
  ExpectLoaded(kSoundObjects, false, "after a notification");
  // What every host does at its end: with no sound asked for, there is nothing to load or wait for.
  EXPECT_TRUE(platform::WaitForAlertSounds(std::chrono::steady_clock::now()));
  ExpectLoaded(kSoundObjects, false, "after the wait at the end");
}

TEST(DesktopLoadingTest, ASoundLoadsTheSoundLibrariesAndNotTheNotificationsModule) {
  if (RanInChild()) return;
  ExpectLoaded(kSoundObjects, false, "at the start");
  platform::PrepareAlertSound();
  ExpectLoaded(kSoundObjects, true, "once a sound is prepared");
  // The sound system may bring libsystemd of its own; the notifications stay unloaded.
  ExpectLoaded({QV_DESKTOP_MODULE_PATH}, false, "once a sound is prepared");
  EXPECT_TRUE(
      platform::WaitForAlertSounds(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
}

}  // namespace
}  // namespace qv
