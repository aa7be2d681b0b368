#include "platform/desktop/AlertSound.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Backend.h"
#include "platform/desktop/AlertSoundFake.h"
#include "platform/process/Settings.h"
#include "tests/BusFixtures.h"
#include "tests/ChildTest.h"
#include "tests/TestRoot.h"

namespace qv::platform {
namespace {

// Whether a thread named `name` runs in this process now.
bool ThreadRuns(const std::string& name) {
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

std::string Contents(const std::string& path) {
  std::ostringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// The sound system's configuration is a pipe that nobody writes: whoever reads it waits forever.
// The real backend still returns, the wait for the sound gives up at its deadline, and the process
// ends with its own exit status, before exit-time code registered earlier can run (it could free
// what the sound system's thread is using).
TEST(AlertSound, RealBackendReturnsWhileTheSoundSystemHangs) {
  if (testing::InChildTest()) {
    std::atexit([] { std::fputs("exit-time code ran\n", stderr); });
    PlayAlertSound(kUserPreferredAlertSound);
    PlayAlertSound(kUserPreferredAlertSound);
    const bool finished =
        WaitForAlertSounds(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    std::exit(finished ? 4 : 3);
  }
  const std::string fifo = QvRoot() + "/alsa.conf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string output = QvRoot() + "/hanging-sound.txt";
  const auto child =
      testing::RunCurrentTestInChild({"ALSA_CONFIG_PATH=" + fifo, "CANBERRA_DRIVER=alsa"}, output);
  EXPECT_FALSE(child.hung) << "playing the sound waited for the sound system";
  EXPECT_EQ(child.exitStatus, 3) << Contents(output) << child.output;
  EXPECT_EQ(Contents(output), "");
}

// Where no sound can be played the wait ends at once, and exit goes on as usual.
TEST(AlertSound, RealBackendFinishesWhereNothingPlays) {
  if (testing::InChildTest()) {
    std::atexit([] { std::fputs("exit-time code ran\n", stderr); });
    PlayAlertSound(kUserPreferredAlertSound);
    const bool finished =
        WaitForAlertSounds(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    std::exit(finished ? 3 : 4);
  }
  const std::string output = QvRoot() + "/no-sound.txt";
  const auto child = testing::RunCurrentTestInChild({"CANBERRA_DRIVER=null"}, output);
  EXPECT_FALSE(child.hung);
  EXPECT_EQ(child.exitStatus, 3) << child.output;
  EXPECT_EQ(Contents(output), "exit-time code ran\n");
}

// Once the wait for the sounds has ended, the thread that reached the sound system has ended as
// well, not only finished its work: exit-time code (and a leak check) must not find it on its way
// out. Each run is a process of its own, since a process lets go of the sound system once.
TEST(AlertSound, NoSoundThreadOutlivesTheWait) {
  if (testing::InChildTest()) {
    PlayAlertSound(kUserPreferredAlertSound);
    const bool finished =
        WaitForAlertSounds(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    std::exit(!finished ? 4 : ThreadRuns("AlertSound") ? 5 : 3);
  }
  const std::string output = QvRoot() + "/thread-after-wait.txt";
  for (int run = 0; run < 20; ++run) {
    const auto child = testing::RunCurrentTestInChild({"CANBERRA_DRIVER=null"}, output);
    ASSERT_FALSE(child.hung);
    ASSERT_EQ(child.exitStatus, 3) << "run " << run << ": 5 is a sound thread still there\n"
                                   << child.output;
  }
}

// On a machine without a sound card (as where the tests run) ALSA has a dozen lines to say about
// every sound; none of them reaches standard error.
TEST(AlertSound, RealBackendWritesNothingToStandardError) {
  if (testing::InChildTest()) {
    for (int i = 0; i < 3; ++i) {
      PlayAlertSound(kUserPreferredAlertSound);
      // The sound queue's thread ends once the sound is started, or has failed to start.
      ASSERT_TRUE(testing::WaitFor([] { return !ThreadRuns("AlertSound"); }));
    }
    return;
  }
  const std::string output = QvRoot() + "/sound-stderr.txt";
  const auto child = testing::RunCurrentTestInChild({}, output);
  ASSERT_FALSE(child.hung);
  EXPECT_EQ(child.exitStatus, 0) << child.output;
  EXPECT_EQ(Contents(output), "");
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
