#include "Common/AssertionAlerts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Common/TestFakes.h"
#include "tests/AssertionAlertText.h"

namespace qv {
namespace {

class AssertionAlerts : public testing::FakePlatform {
 protected:
  std::vector<platform::FakeUserNotifications::Request> Requests() const {
    return alerts.Requests();
  }
  static std::string Header(const platform::FakeUserNotifications::Request& r) {
    return r.contents.AsDictionary()
        ->Get(platform::kCFUserNotificationAlertHeaderKey)
        .Description();
  }
  static std::string Body(const platform::FakeUserNotifications::Request& r) {
    return r.contents.AsDictionary()
        ->Get(platform::kCFUserNotificationAlertMessageKey)
        .Description();
  }
  static std::uint64_t Total(const std::string& body) { return testing::AlertTotal(body); }
  static std::string ExpectedBody(std::string_view text, std::uint64_t total) {
    return testing::AlertBody(text, total);
  }
};

TEST_F(AssertionAlerts, AssertionFailedLogsOneErrorLineAndGoesOn) {
  AssertionFailed("Common/CFUtil", 42);
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "*** ERROR *** Assertion Failed.  File: Common/CFUtil  Line: 42"});
  // The assertion is merged into the alert source even with debug off, and ShowAssertionAlert()
  // turns back at its debug check. Without this drain the empty list would only show that the
  // handler had not run yet.
  DrainMainQueue();
  EXPECT_TRUE(Requests().empty()) << "debug off: no alert";
}

TEST_F(AssertionAlerts, OneAssertionShowsOneAlert) {
  SetDebugOptions(true, false);
  AssertionFailed("Common/XPCUtil", 7);
  EXPECT_TRUE(Requests().empty()) << "the alert waits for the main queue";
  DrainMainQueue();
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& alert = requests[0];
  EXPECT_EQ(alert.kind, platform::FakeUserNotifications::RequestKind::Create);
  EXPECT_EQ(alert.timeout, 0);
  EXPECT_EQ(alert.flags, 0u);
  // The header is built once per process from the process name and id, and 4242 is the id the fake
  // reports. A test that needs another name must therefore set it before the first alert of a
  // process.
  EXPECT_EQ(Header(alert), "Assertion failed in qvreport [4242]");
  const std::string body = Body(alert);
  // Assertions from earlier tests in the same process may already be counted, so the expected body
  // borrows the total it finds. The text and layout are still compared in full; of the number
  // itself only a lower bound is checked.
  EXPECT_EQ(body, ExpectedBody("Assertion Failed.  File: Common/XPCUtil  Line: 7", Total(body)));
  EXPECT_GE(Total(body), 1u);
  // Unless the source is on the main loop, the user's answer cannot reach
  // OnAssertionAlertResponse(), and the alert would remain the current one.
  EXPECT_TRUE(alerts.HasAddedSource(alert.alert));
}

TEST_F(AssertionAlerts, ABurstIsOneAlertAndAnAlertOnScreenIsUpdated) {
  SetDebugOptions(true, false);
  // Three entry points each merge 1 before the queue runs, so the handler is called once with 3
  // pending. It shows the latest text and 3 - 1 = 2 more.
  AssertionFailedMessage("first %@", PlistValue::Int32(1));
  AssertionFailedMessage("second");
  AssertionFailedFormat("third %s", "text");
  DrainMainQueue();
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::uint64_t total = Total(Body(requests[0]));
  EXPECT_EQ(Body(requests[0]), ExpectedBody("third text\n(and 2 more assertions)", total));

  // The first alert has not been answered, so it is still current and is updated. Only this one
  // assertion is pending, so the line about more assertions disappears.
  AssertionFailedMessage("fourth");
  DrainMainQueue();
  requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].kind, platform::FakeUserNotifications::RequestKind::Update);
  EXPECT_EQ(requests[1].alert, requests[0].alert);
  EXPECT_EQ(Body(requests[1]), ExpectedBody("fourth", total + 1));

  // The answer makes the response callback remove the source and clear the current alert. That is
  // why the fifth assertion creates a new alert instead of updating this one.
  alerts.Answer(requests[0].alert, 0);
  DrainMainQueue();
  EXPECT_FALSE(alerts.HasAddedSource(requests[0].alert)) << "answered: the source is removed";
  AssertionFailedMessage("fifth");
  DrainMainQueue();
  requests = Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].kind, platform::FakeUserNotifications::RequestKind::Create);
  EXPECT_NE(requests[2].alert, requests[0].alert);
  EXPECT_EQ(Body(requests[2]), ExpectedBody("fifth", total + 2)) << "the total goes on counting";
}

TEST_F(AssertionAlerts, WithDebugOffNothingIsShownAndTheRunIsNotCarriedOver) {
  SetDebugOptions(true, false);
  AssertionFailedMessage("before");
  DrainMainQueue();
  ASSERT_EQ(Requests().size(), 1u);
  const std::uint64_t before = Total(Body(Requests()[0]));

  SetDebugOptions(false, false);
  AssertionFailedMessage("unseen 1");
  AssertionFailedMessage("unseen 2");
  // This drain uses up the two pending assertions while debug is off. Left undrained, they would
  // join the next one as a burst of 3, and its alert would speak of 2 more.
  DrainMainQueue();
  EXPECT_EQ(Requests().size(), 1u) << "nothing shown with debug off";
  EXPECT_EQ(Lines().size(), 3u) << "but every assertion is logged";

  SetDebugOptions(true, false);
  AssertionFailedMessage("seen");
  DrainMainQueue();
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The counter is raised on the asserting thread whatever the debug setting, so the two unseen
  // assertions and the seen one make 3.
  EXPECT_EQ(Body(requests[1]), ExpectedBody("seen", before + 3))
      << "no \"more assertions\" for the unseen, but the total counts them";
}

TEST_F(AssertionAlerts, AHoldJudgesWhatCameDuringItByTheSwitchesAtItsEnd) {
  {
    const AssertionAlertHold hold;
    AssertionFailedMessage("first");
    DrainMainQueue();  // the handler runs with debug still off
    AssertionFailedMessage("second");
    DrainMainQueue();
    EXPECT_TRUE(Requests().empty());
    SetDebugOptions(true, false);  // as a reporter does after reading its preferences
  }
  DrainMainQueue();
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::uint64_t total = Total(Body(requests[0]));
  EXPECT_EQ(Body(requests[0]), ExpectedBody("second\n(and 1 more assertions)", total))
      << "both kept runs are one burst";

  // Switched off for good: what came during the hold is dropped at its end, not carried over.
  SetDebugOptions(false, false);
  {
    const AssertionAlertHold outer;
    {
      const AssertionAlertHold inner;
      AssertionFailedMessage("unseen");
      DrainMainQueue();
    }
    DrainMainQueue();
    EXPECT_EQ(Requests().size(), 1u) << "kept while any hold lives";
  }
  DrainMainQueue();
  EXPECT_EQ(Requests().size(), 1u);
  SetDebugOptions(true, false);
  AssertionFailedMessage("seen");
  DrainMainQueue();
  requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(Body(requests[1]), ExpectedBody("seen", total + 2));
}

TEST_F(AssertionAlerts, TheTotalCountsFromTheStartOfTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto child = [&] {
    SetDebugOptions(true, false);
    AssertionFailed("Common/CFUtil", 1);
    DrainMainQueue();
    AssertionFailed("Common/CFUtil", 2);
    AssertionFailed("Common/CFUtil", 3);
    DrainMainQueue();
    const auto requests = Requests();
    const bool ok =
        requests.size() == 2 &&
        Body(requests[0]) == ExpectedBody("Assertion Failed.  File: Common/CFUtil  Line: 1", 1) &&
        Body(requests[1]) ==
            ExpectedBody("Assertion Failed.  File: Common/CFUtil  Line: 3\n(and 1 more assertions)",
                         3);
    std::exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(AssertionAlerts, FailuresToShowGoStraightToTheSystemLog) {
  SetDebugOptions(true, false);
  // With a component set, lines from the log writer carry a bracket such as "[QVR_Profiles:501]".
  // Its absence below shows that the alert code wrote to the system log directly.
  SetLogComponent(PlistValue::String("QVR_Profiles"));
  alerts.SetCreateError(-95);
  AssertionFailedMessage("a");
  DrainMainQueue();
  // One line is the assertion's own, the other the failed create. The failure is not reported as
  // an assertion, which would schedule another alert and could repeat without end.
  ASSERT_EQ(Lines().size(), 2u);
  EXPECT_EQ(Lines()[1], "*** ERROR *** (-95) creating assertion notification")
      << "no bracket: not written through the log writer";

  // The failed create left no current alert, so this run takes the create path again. It succeeds,
  // and the third assertion then takes the update path, where the next error is set.
  alerts.SetCreateError(0);
  AssertionFailedMessage("b");
  DrainMainQueue();
  ASSERT_EQ(Requests().size(), 2u) << "a failed create is tried again at the next run";
  alerts.SetUpdateError(-3);
  AssertionFailedMessage("c");
  DrainMainQueue();
  EXPECT_EQ(Lines().back(), "*** ERROR *** (-3) updating assertion notification");
}

TEST_F(AssertionAlerts, AnAlertWithoutAResponseSourceStaysCurrent) {
  // Such an alert stays for the rest of the process, so this runs in a process of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto child = [&] {
    SetDebugOptions(true, false);
    // Without a source nothing is added to the main loop, so the answer below reaches no callback
    // and the current alert is never cleared. The second assertion must then update the same
    // alert.
    alerts.SetSourcesFail(true);
    AssertionFailedMessage("a");
    DrainMainQueue();
    alerts.Answer(Requests().at(0).alert, 0);
    DrainMainQueue();
    AssertionFailedMessage("b");
    DrainMainQueue();
    const auto requests = Requests();
    std::exit(requests.size() == 2 &&
                      requests[1].kind == platform::FakeUserNotifications::RequestKind::Update &&
                      requests[1].alert == requests[0].alert
                  ? 0
                  : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// A backend that answers late: it keeps every response callback it was given, so a test can call
// one for an alert that has gone and been replaced. Everything else is the fixture's fake.
struct LateAnsweringAlerts final : platform::UserNotifications {
  explicit LateAnsweringAlerts(platform::FakeUserNotifications& inner) : fake(inner) {}
  platform::UserNotificationRef Create(double timeout, std::uint32_t flags,
                                       const PlistValue& contents, std::int32_t* error) override {
    return fake.Create(timeout, flags, contents, error);
  }
  std::int32_t Update(const platform::UserNotificationRef& alert, double timeout,
                      std::uint32_t flags, const PlistValue& contents) override {
    return fake.Update(alert, timeout, flags, contents);
  }
  platform::UserNotificationSourceRef CreateSource(const platform::UserNotificationRef& alert,
                                                   platform::UserNotificationCallback callback,
                                                   std::int64_t order) override {
    kept.push_back(callback);
    return fake.CreateSource(alert, std::move(callback), order);
  }
  void AddSource(const platform::UserNotificationSourceRef& source) override {
    fake.AddSource(source);
  }
  void RemoveSource(const platform::UserNotificationSourceRef& source) override {
    fake.RemoveSource(source);
  }
  platform::FakeUserNotifications& fake;
  std::vector<platform::UserNotificationCallback> kept;  // main thread only
};

TEST_F(AssertionAlerts, ALateAnswerToAReplacedAlertLeavesTheCurrentOneAlone) {
  // Declared before the scoped backend, so it is destroyed after it.
  LateAnsweringAlerts late(alerts);
  platform::ScopedBackend<platform::UserNotifications> scoped(late);
  SetDebugOptions(true, false);
  AssertionFailedMessage("a");
  DrainMainQueue();
  const platform::UserNotificationRef first = Requests().at(0).alert;
  alerts.Answer(first, 0);
  DrainMainQueue();
  AssertionFailedMessage("b");
  DrainMainQueue();
  ASSERT_EQ(late.kept.size(), 2u);
  const platform::UserNotificationRef second = Requests().at(1).alert;
  ASSERT_NE(second, first);

  // The callback compares the alert it is given with the current one and returns on a mismatch.
  // Without that check it would remove the second alert's source and clear the current alert, and
  // the next assertion would create a third alert.
  late.kept[0](first, 0);  // the first alert's answer, once more and too late
  AssertionFailedMessage("c");
  DrainMainQueue();
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].kind, platform::FakeUserNotifications::RequestKind::Update);
  EXPECT_EQ(requests[2].alert, second) << "the alert on screen is still the current one";
  EXPECT_TRUE(alerts.HasAddedSource(second));
}

TEST_F(AssertionAlerts, TextsAreCutAt511Bytes) {
  SetDebugOptions(true, false);
  // The words before the path take 25 bytes, so the 511 that fit leave room for 486 of the 600
  // letters and nothing after them.
  const std::string path(600, 'p');
  AssertionFailed(path.c_str(), 12);
  const std::string text = ("Assertion Failed.  File: " + path).substr(0, 511);
  EXPECT_EQ(Lines().back(), "*** ERROR *** " + text) << "the line number is lost";
  DrainMainQueue();
  const std::string body = Body(Requests().back());
  EXPECT_EQ(body, ExpectedBody(text, Total(body)));
}

TEST_F(AssertionAlerts, ACutInsideACharacterStillShowsTheAlert) {
  SetDebugOptions(true, false);
  // Two bytes, then two-byte characters: the 511th byte is the first half of one.
  std::string text = "xx";
  for (int i = 0; i < 300; ++i) text += "\xC3\xA9";
  AssertionFailedFormat("%s", text.c_str());
  EXPECT_EQ(Lines().back(), "*** ERROR *** " + text.substr(0, 510) + "\\xC3")
      << "the line carries the cut, escaped";
  DrainMainQueue();
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string body = Body(requests[0]);
  EXPECT_EQ(body, ExpectedBody(text.substr(0, 510), Total(body)));
}

TEST_F(AssertionAlerts, HeaderNamesTheBundleOfTheExecutable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto child = [&] {
    process.launchArguments = {"/opt/qv/Report.app/Contents/Linux/qvreport", "--x"};
    bundles.Add("/opt/qv/Report.app/Contents/Linux/qvreport", "/opt/qv/Report.app",
                PlistValue::Dictionary(
                    {{"CFBundleVisibleComponentName", PlistValue::String("System Report")}}));
    SetDebugOptions(true, false);
    AssertionFailedMessage("a");
    DrainMainQueue();
    const auto requests = Requests();
    std::exit(requests.size() == 1 &&
                      Header(requests[0]) == "Assertion failed in System Report [4242]"
                  ? 0
                  : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(AssertionAlerts, HeaderFallsBackToTheProcessName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string exe = "/opt/qv/Report.app/Contents/Linux/qvreport";
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    PlistValue info;  // the bundle's information dictionary; nothing for no bundle
  } cases[] = {
      {"no launch arguments", {}, PlistValue::Dictionary({})},
      {"outside a bundle", {"/usr/bin/qvreport"}, {}},
      {"no visible name", {exe}, PlistValue::Dictionary({})},
      {"an empty visible name",
       {exe},
       PlistValue::Dictionary({{"CFBundleVisibleComponentName", PlistValue::String("")}})},
      {"a visible name that is not a string",
       {exe},
       PlistValue::Dictionary({{"CFBundleVisibleComponentName", PlistValue::Int32(1)}})},
  };
  for (const auto& c : cases) {
    // The name is found once per process, so each case has a process of its own.
    const auto child = [&] {
      process.launchArguments = c.arguments;
      if (c.info) bundles.Add(exe, "/opt/qv/Report.app", c.info);
      process.processName = "qvreport-main";
      SetDebugOptions(true, false);
      AssertionFailedMessage("a");
      DrainMainQueue();
      const auto requests = Requests();
      std::exit(requests.size() == 1 &&
                        Header(requests[0]) == "Assertion failed in qvreport-main [4242]"
                    ? 0
                    : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "") << c.name;
  }
}

TEST_F(AssertionAlerts, ThreadsAssertAndLogWhileTheMainLoopShowsAlerts) {
  SetDebugOptions(true, false);
  SetLogComponent(PlistValue::String("QVR_Profiles"));
  AssertionFailedMessage("baseline");
  DrainMainQueue();
  const std::uint64_t baseline = Total(Body(Requests().back()));

  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &running] {
      for (int i = 0; i < kEach; ++i) {
        AssertionFailedMessage("thread %d assertion %d", t, i);
        LogError("thread %d line %d", t, i);
      }
      running.fetch_sub(1);
    });
  }
  // The main thread shows and updates the alert while the others assert.
  while (running.load() > 0) DrainMainQueue();
  for (auto& thread : threads) thread.join();
  DrainMainQueue();

  const auto requests = Requests();
  EXPECT_EQ(Total(Body(requests.back())), baseline + kThreads * kEach);
  int creates = 0;
  for (const auto& r : requests)
    creates += r.kind == platform::FakeUserNotifications::RequestKind::Create;
  EXPECT_EQ(creates, 1) << "one alert, updated in place";

  int assertionLines = 0;
  int errorLines = 0;
  for (const std::string& line : Lines()) {
    int t = -1, i = -1, end = 0;
    if (std::sscanf(line.c_str(), "*** ERROR *** [QVR_Profiles:501] thread %d assertion %d%n", &t,
                    &i, &end) == 2 &&
        end == static_cast<int>(line.size())) {
      ++assertionLines;
    } else if (std::sscanf(line.c_str(), "*** ERROR *** [QVR_Profiles:501] thread %d line %d%n", &t,
                           &i, &end) == 2 &&
               end == static_cast<int>(line.size())) {
      ++errorLines;
    }
  }
  EXPECT_EQ(assertionLines, kThreads * kEach) << "every line whole";
  EXPECT_EQ(errorLines, kThreads * kEach);
}

}  // namespace
}  // namespace qv
