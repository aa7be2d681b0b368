// The utility layer on the real desktop backends, against private buses: assertion alerts on a
// notification server, error-message notifications on the buses, the management-status
// notification from another process, and a process without any bus.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Common/AssertionAlerts.h"
#include "Common/LogWriter.h"
#include "ConfigProfiles/CPCommon/ConfigProfileUtil.h"
#include "ConfigProfiles/CPCommon/ConfigProfileUtilInternal.h"
#include "platform/Backend.h"
#include "platform/desktop/BusConnection.h"
#include "platform/desktop/UserNotifications.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/plist/PlistFile.h"
#include "platform/process/Bundles.h"
#include "platform/process/ProcessInfo.h"
#include "platform/process/Settings.h"
#include "platform/process/SystemLogFake.h"
#include "tests/AssertionAlertText.h"
#include "tests/BusFixtures.h"
#include "tests/ChildTest.h"
#include "tests/TestRoot.h"

namespace qv {
namespace {

using testing::FakeNotificationServer;
using testing::SignalRecorder;
using testing::TestBus;

// Drives the assertion alerts, error-message posts and managed-preferences cache of the process,
// and checks what arrives on private buses or in a fake log. Peers record bus traffic on their own
// threads while the test thread runs the main loop, so a test acts, runs the loop or waits until
// the record is long enough, then compares. What a process can show only once, or must come from
// another process, runs in a child that re-enters the same test. Each wait built on this deadline
// gives up ten seconds after the call.
std::chrono::steady_clock::time_point Soon() {
  return std::chrono::steady_clock::now() + std::chrono::seconds(10);
}

// Runs the main loop until everything posted to the main queue so far has run.
void DrainMainQueue() {
  bool drained = false;
  platform::MainQueue()->Async([&] { drained = true; });
  platform::RunMainLoopUntil([&] { return drained; }, Soon());
}

// A file that is missing or empty gives an empty string, because inserting no characters only sets
// failbit on the string stream.
std::string Contents(const std::string& path) {
  std::ostringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

class AssertionAlertsOnAServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Ready());
    SetDebugOptions(true, false);
  }

  // The alert left on screen is dismissed, so the next test starts with none.
  void TearDown() override {
    for (const auto& notify : server_.Notifies()) {
      // An updated alert is recorded twice under one id, and Close erases that id, so this check
      // keeps the closed signal from going out twice. With recorded ids 1, 1, 2 and 1 already
      // dismissed, only 2 is closed.
      if (server_.IsOpen(notify.id)) server_.Close(notify.id);
    }
    // The closed signal has to cross the bus first; the drain then runs the main-queue work it has
    // caused by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    DrainMainQueue();
    SetDebugOptions(false, false);
  }

  // Runs the main loop until the server has been asked `count` times in all.
  void RunUntilNotifies(std::size_t count) {
    ASSERT_TRUE(
        platform::RunMainLoopUntil([&] { return server_.Notifies().size() >= count; }, Soon()));
    DrainMainQueue();
  }

  static std::string Header() {
    return "Assertion failed in " + platform::VisibleProcessName() + " [" +
           std::to_string(::getpid()) + "]";
  }
  // The total keeps running across the tests of one process, so a test reads it from the body it
  // received instead of assuming a value.
  static std::uint64_t Total(const std::string& body) { return testing::AlertTotal(body); }
  static std::string Body(std::string_view text, std::uint64_t total) {
    return testing::AlertBody(text, total);
  }

  FakeNotificationServer server_;
};

TEST_F(AssertionAlertsOnAServer, OneAssertionIsOneNotificationWithTheExactTexts) {
  AssertionFailed("Common/CFUtil", 42);
  RunUntilNotifies(1);
  const auto notifies = server_.Notifies();
  ASSERT_EQ(notifies.size(), 1u);
  EXPECT_EQ(notifies[0].summary, Header());
  EXPECT_EQ(notifies[0].body,
            Body("Assertion Failed.  File: Common/CFUtil  Line: 42", Total(notifies[0].body)));
  // AlertTotal gives 0 for a body without a total, so this rules out a missing one.
  EXPECT_GE(Total(notifies[0].body), 1u);
  // A replaced id of 0 asks the server for a new notification.
  EXPECT_EQ(notifies[0].replacesId, 0u);
  EXPECT_EQ(notifies[0].appName, platform::VisibleProcessName());
  // Urgency 2 is critical and a timeout of 0 means the alert does not expire. A call without the
  // urgency hint leaves the optional empty and fails here.
  EXPECT_EQ(notifies[0].urgency, std::optional<std::uint8_t>(2));
  EXPECT_EQ(notifies[0].expireTimeout, 0);
}

// All three assertions are raised before the main loop runs, so they are pending together. The
// alert carries the last text and counts the others: 3 raised less 1 shown gives "2 more".
TEST_F(AssertionAlertsOnAServer, ABurstIsOneNotification) {
  AssertionFailed("Common/XPCUtil", 1);
  AssertionFailed("Common/XPCUtil", 2);
  AssertionFailedMessage("third <%@>", PlistValue::Int32(3));
  RunUntilNotifies(1);
  // A wrongly sent second notification would come late, so the test waits a little longer before
  // it requires exactly one.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  DrainMainQueue();
  const auto notifies = server_.Notifies();
  ASSERT_EQ(notifies.size(), 1u);
  // The server shows markup, so the body's angle brackets are escaped.
  EXPECT_EQ(notifies[0].body,
            Body("third &lt;3&gt;\n(and 2 more assertions)", Total(notifies[0].body)));
}

TEST_F(AssertionAlertsOnAServer, AShownAlertIsUpdatedInPlaceAndAClosedOneIsShownAnew) {
  AssertionFailed("Common/CFUtil", 1);
  RunUntilNotifies(1);
  const std::uint32_t first = server_.Notifies()[0].id;
  const std::uint64_t total = Total(server_.Notifies()[0].body);

  AssertionFailed("Common/CFUtil", 2);
  RunUntilNotifies(2);
  EXPECT_EQ(server_.Notifies()[1].replacesId, first);
  EXPECT_EQ(server_.Notifies()[1].body,
            Body("Assertion Failed.  File: Common/CFUtil  Line: 2", total + 1));

  server_.Close(first);  // the user dismisses it
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  DrainMainQueue();
  AssertionFailed("Common/CFUtil", 3);
  RunUntilNotifies(3);
  const auto third = server_.Notifies()[2];
  EXPECT_EQ(third.replacesId, 0u);
  EXPECT_NE(third.id, first);
  EXPECT_EQ(third.body, Body("Assertion Failed.  File: Common/CFUtil  Line: 3", total + 2));
}

// Both recorders are members, so their match rules are in place before the test body logs
// anything.
class ErrorMessageNotifications : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_.Ready() && system_.Ready());
    SetDebugOptions(false, true);
    SetLogComponent(PlistValue::String("QVR_Profiles"));
  }
  void TearDown() override { SetDebugOptions(false, false); }

  SignalRecorder session_{TestBus::Session};
  SignalRecorder system_{TestBus::System};
};

TEST_F(ErrorMessageNotifications, AnErrorLineIsPostedWithTypedFacts) {
  LogError("Sending request to varnoc for system profile report");
  ASSERT_TRUE(session_.WaitForSignals(1));
  const auto signal = session_.Signals().at(0);
  EXPECT_EQ(signal.name, ErrorMessageNotification());
  // The line's prefix carries the effective user id, while the UID entry below carries the real
  // one; the two differ in a process that runs with changed privileges.
  const std::string line = "*** ERROR *** [QVR_Profiles:" + std::to_string(::geteuid()) +
                           "] Sending request to varnoc for system profile report";
  const std::map<std::string, SignalRecorder::Entry> expected = {
      {"UID", {"u", std::to_string(::getuid())}},
      {"PID", {"u", std::to_string(::getpid())}},
      {"ProcName", {"s", platform::ProcessName().value_or("")}},
      {"MessageLevel", {"i", "2"}},
      {"Message", {"s", line}},
  };
  // The equal size catches extra entries, and at() throws for a missing key, so together they
  // require exactly these keys.
  ASSERT_EQ(signal.userInfo.size(), expected.size());
  for (const auto& [key, entry] : expected) {
    EXPECT_EQ(signal.userInfo.at(key).signature, entry.signature) << key;
    EXPECT_EQ(signal.userInfo.at(key).text, entry.text) << key;
  }

  // Root posts to all sessions, so the system bus has it too; anyone else's stays in the session.
  LogError("second");
  ASSERT_TRUE(session_.WaitForSignals(2));
  if (::getuid() == 0) {
    ASSERT_TRUE(system_.WaitForSignals(2));
    EXPECT_EQ(system_.Signals()[0].userInfo.at("Message").text, line);
  } else {
    // Absence cannot be waited for, so a stray post gets 100 ms to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(system_.Signals().empty());
  }
}

TEST_F(ErrorMessageNotifications, ADebugLineIsNeverPosted) {
  SetDebugOptions(true, true);
  LogDebug("a debug line");
  LogError("an error line");
  ASSERT_TRUE(session_.WaitForSignals(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(session_.Signals().size(), 1u);
  EXPECT_NE(session_.Signals()[0].userInfo.at("Message").text.find("an error line"),
            std::string::npos);
}

// A round trip on the process's own connection to the system bus: once it is back, the bus has
// seen everything the connection sent before, the observers' match rules among them.
void RoundTripOnTheSystemBus() {
  platform::BusConnection* connection = platform::BusConnection::Get(platform::BusKind::System);
  ASSERT_NE(connection, nullptr);
  const int r = connection->With([](sd_bus* bus) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int result = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus", "GetId", &error, &reply, "");
    // The error and the reply are released on success and failure alike; the result is negative
    // when the call failed.
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return result;
  });
  ASSERT_GE(r, 0);
}

void WriteManagedPreferences(bool enableDebug, std::time_t modified) {
  const std::string& path = detail::ManagedPreferencesPath();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::string xml;
  ASSERT_TRUE(
      WritePlistXml(PlistValue::Dictionary({{"EnableDebug", PlistValue::Bool(enableDebug)}}), xml));
  std::ofstream(path, std::ios::trunc) << xml;
  const timespec times[2] = {{modified, 0}, {modified, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(ManagementStatus, ANotificationFromAnotherProcessOnTheSystemBusDropsTheStaleEntry) {
  if (testing::InChildTest()) {
    // The other process: it posts the management-status notification on the system bus.
    testing::TestPeer poster(TestBus::System);
    ASSERT_TRUE(poster.Connected());
    const int r = poster.With([](sd_bus* bus) {
      return sd_bus_emit_signal(bus, "/org/vorlix/DistributedNotifications",
                                "org.vorlix.DistributedNotifications", "Posted", "sa{sv}",
                                ManagementStatusNotification().c_str(), 1, "Domains", "as", 1,
                                "org.vorlix.varnoc");
    });
    ASSERT_GE(r, 0);
    return;
  }
  WriteManagedPreferences(false, 1000000000);
  EXPECT_FALSE(AdminPrefBool(PlistValue::String("EnableDebug")));  // read and cached
  RoundTripOnTheSystemBus();  // the cache's observer now listens

  WriteManagedPreferences(true, 1000000100);
  EXPECT_FALSE(AdminPrefBool(PlistValue::String("EnableDebug"))) << "served from the cache";

  const auto child =
      testing::RunCurrentTestInChild({"QV_TEST_GIVEN_BUS=1"}, QvRoot() + "/poster.txt");
  ASSERT_FALSE(child.hung);
  ASSERT_EQ(child.exitStatus, 0) << Contents(QvRoot() + "/poster.txt");
  const auto cached = [] {
    const PlistValue snapshot = detail::AdminPrefsCacheSnapshot();
    const DictionaryObject* cache = snapshot.AsDictionary();
    return cache != nullptr && cache->Contains(detail::ManagedPreferencesPath());
  };
  ASSERT_TRUE(platform::RunMainLoopUntil([&] { return !cached(); }, Soon()))
      << "the notification did not drop the entry";
  EXPECT_TRUE(AdminPrefBool(PlistValue::String("EnableDebug"))) << "the file is read again";
}

// With no bus at all the layer goes on: error lines are written and posted to nowhere, an
// assertion's alert cannot be made and says so in the log, and nothing waits.
TEST(WithoutABus, EverythingGoesOnAndTheAlertSaysItCouldNotBeMade) {
  if (testing::InChildTest()) {
    platform::FakeSystemLog log;
    platform::ScopedBackend<platform::SystemLog> scoped(log);
    SetDebugOptions(true, true);
    LogError("an error line");
    AssertionFailed("Common/CFUtil", 7);
    ASSERT_TRUE(platform::RunMainLoopUntil([&] { return log.Lines().size() >= 3; }, Soon()));
    const auto lines = log.Lines();
    EXPECT_EQ(lines.back(), "*** ERROR *** (" +
                                std::to_string(platform::kUserNotificationUnavailable) +
                                ") creating assertion notification");
    return;
  }
  const std::string output = QvRoot() + "/no-bus.txt";
  const auto child = testing::RunCurrentTestInChild({"QV_TEST_NO_BUS=1"}, output);
  ASSERT_FALSE(child.hung);
  EXPECT_EQ(child.exitStatus, 0) << Contents(output);
}

}  // namespace
}  // namespace qv
