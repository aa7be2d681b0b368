#pragma once
// A fixture for the utility layer's tests: every platform service the layer reaches is a fake for
// the length of one test, and the process-wide switches start off. The alert left on screen by a
// test is answered at its end, so the next test starts with none.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Common/LogWriter.h"
#include "platform/Backend.h"
#include "platform/desktop/AlertSoundFake.h"
#include "platform/desktop/DistributedNotificationsFake.h"
#include "platform/desktop/UserNotificationsFake.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/process/BundlesFake.h"
#include "platform/process/ProcessInfoFake.h"
#include "platform/process/SystemLogFake.h"

namespace qv::testing {

class FakePlatform : public ::testing::Test {
 protected:
  FakePlatform() {
    SetDebugOptions(false, false);
    SetLogComponent(PlistValue());
  }

  ~FakePlatform() override {
    DrainMainQueue();
    for (const auto& request : alerts.Requests())
      if (request.alert) alerts.Answer(request.alert, 0);
    DrainMainQueue();
    SetDebugOptions(false, false);
  }

  // Runs the main loop until everything posted to the main queue so far has run.
  static void DrainMainQueue() {
    bool done = false;
    platform::MainQueue()->Async([&done] { done = true; });
    platform::RunMainLoopUntil([&done] { return done; },
                               std::chrono::steady_clock::now() + std::chrono::seconds(30));
  }

  std::vector<std::string> Lines() const { return log.Lines(); }

  platform::FakeSystemLog log;
  platform::FakeProcessFacts process;
  platform::FakeAlertSound sound;
  platform::FakeDistributedNotifications notifications;
  platform::FakeUserNotifications alerts;
  platform::FakeBundles bundles;

 private:
  platform::ScopedBackend<platform::SystemLog> logScope_{log};
  platform::ScopedBackend<platform::ProcessFacts> processScope_{process};
  platform::ScopedBackend<platform::AlertSound> soundScope_{sound};
  platform::ScopedBackend<platform::DistributedNotifications> notificationsScope_{notifications};
  platform::ScopedBackend<platform::UserNotifications> alertsScope_{alerts};
  platform::ScopedBackend<platform::Bundles> bundlesScope_{bundles};
};

}  // namespace qv::testing
