#include "platform/desktop/AlertSound.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "platform/Backend.h"
#include "platform/desktop/AlertSoundFake.h"

namespace qv::platform {
namespace {

TEST(AlertSound, RealBackendReturnsAndWritesNothing) {
  ::testing::internal::CaptureStderr();
  PlayAlertSound(kUserPreferredAlertSound);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(AlertSound, FakeKeepsEverySoundFromEveryThread) {
  FakeAlertSound fake;
  ScopedBackend<AlertSound> scoped(fake);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([] {
      for (int j = 0; j < 100; ++j) PlayAlertSound(kUserPreferredAlertSound);
    });
  }
  for (auto& thread : threads) thread.join();
  const std::vector<std::uint32_t> played = fake.Played();
  ASSERT_EQ(played.size(), 400u);
  EXPECT_EQ(played.front(), 4096u);
}

}  // namespace
}  // namespace qv::platform
