#include "platform/desktop/BusConnection.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/AlertSound.h"
#include "platform/desktop/DistributedNotifications.h"
#include "platform/desktop/UserNotifications.h"
#include "platform/process/Settings.h"
#include "tests/BusFixtures.h"
#include "tests/ChildTest.h"
#include "tests/TestRoot.h"

namespace qv::platform {
namespace {

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string Contents(const std::string& path) {
  std::ostringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

const PlistValue& Contents() {
  static const PlistValue contents =
      PlistValue::Dictionary({{kCFUserNotificationAlertHeaderKey, PlistValue::String("Header")},
                              {kCFUserNotificationAlertMessageKey, PlistValue::String("Message")}});
  return contents;
}

// Everything a process does on the buses, in a process that has none.
TEST(BusConnection, WithoutABusEverythingGoesOnQuietly) {
  if (testing::InChildTest()) {
    EXPECT_EQ(BusConnection::Get(BusKind::Session), nullptr);
    EXPECT_EQ(BusConnection::Get(BusKind::System), nullptr);
    for (int i = 0; i < 1000; ++i) {
      PostDistributedNotification("org.example.nobus",
                                  PlistValue::Dictionary({{"n", PlistValue::Int32(i)}}),
                                  kNotificationDeliverImmediately | kNotificationPostToAllSessions);
    }
    AddDistributedNotificationObserver("org.example.nobus",
                                       [](std::string_view, const PlistValue&) {});
    std::int32_t error = 0;
    EXPECT_EQ(CreateUserNotification(0, 0, Contents(), &error), nullptr);
    EXPECT_EQ(error, kUserNotificationUnavailable);
    PlayAlertSound(kUserPreferredAlertSound);
    return;
  }
  const std::string output = QvRoot() + "/no-bus.txt";
  const auto child = testing::RunCurrentTestInChild({"QV_TEST_NO_BUS=1"}, output);
  ASSERT_FALSE(child.hung);
  EXPECT_EQ(child.exitStatus, 0) << Contents(output);
  EXPECT_EQ(Contents(output), "") << "nothing is said about the missing bus";
}

// A bus that takes the connection and then never answers: posts still return at once, and an
// alert gives up with a code instead of waiting for ever.
TEST(BusConnection, ABusThatNeverAnswersBlocksNothing) {
  if (testing::InChildTest()) {
    // Connecting needs no accept() from the other side, so the silent bus still gives a
    // connection.
    ASSERT_NE(BusConnection::Get(BusKind::Session), nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([] {
        for (int i = 0; i < 2000; ++i)
          PostDistributedNotification("org.example.hung", nullptr, kNotificationDeliverImmediately);
      });
    }
    for (auto& thread : threads) thread.join();
    // What waits for the bus is bounded: the posts past the bound were dropped.
    const std::uint64_t waiting = BusConnection::Get(BusKind::Session)->With([](sd_bus* bus) {
      // Runs under the connection's lock, so the count is not taken while the connection's thread
      // is writing.
      std::uint64_t n = 0;
      sd_bus_get_n_queued_write(bus, &n);
      return n;
    });
    EXPECT_LE(waiting, 4096u + 1u);  // the Hello call waits too
    // Four threads post 2000 each, 8000 in all, which is well past the bound. The lower limit
    // shows that the queue really filled, and that the posts were not simply thrown away.
    EXPECT_GE(waiting, 4000u);
    std::int32_t error = 0;
    EXPECT_EQ(CreateUserNotification(0, 0, Contents(), &error), nullptr);
    EXPECT_EQ(error, -ETIMEDOUT);
    return;
  }
  const std::string path = QvRoot() + "/silent-bus";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, because copy() adds no terminator: the zeroed address must keep at least one
  // NUL after the path.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 16), 0);  // never accepted: the client's connect still succeeds
  const std::string output = QvRoot() + "/silent-bus.txt";
  // The child has to sit through the alert's own timeout, hence the long limit. The listener stays
  // open until the child is done, or its connection would be refused or cut instead of left
  // unanswered.
  const auto child = testing::RunCurrentTestInChild(
      {"QV_TEST_GIVEN_BUS=1", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + path}, output,
      std::chrono::seconds(60));
  ::close(listener);
  ASSERT_FALSE(child.hung);
  EXPECT_EQ(child.exitStatus, 0) << Contents(output);
}

}  // namespace
}  // namespace qv::platform
