#include "platform/desktop/UserNotifications.h"

#include <gtest/gtest.h>

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/Backend.h"
#include "platform/desktop/UserNotificationsFake.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/process/ProcessInfoFake.h"
#include "tests/BusFixtures.h"

namespace qv::platform {
namespace {

PlistValue Contents(const char* message) {
  return PlistValue::Dictionary(
      {{kCFUserNotificationAlertMessageKey, PlistValue::String(message)}});
}

// Runs the main loop until every item posted so far has run.
void DrainMainQueue() {
  bool drained = false;
  MainQueue()->Async([&] { drained = true; });
  // The condition is tested after each item, so the loop ends right after the marker has run.
  // Items posted behind the marker stay queued for the next run.
  ASSERT_TRUE(RunMainLoopUntil([&] { return drained; },
                               std::chrono::steady_clock::now() + std::chrono::seconds(10)));
}

PlistValue Alert(const char* header, const char* message) {
  return PlistValue::Dictionary(
      {{kCFUserNotificationAlertHeaderKey, PlistValue::String(header)},
       {kCFUserNotificationAlertMessageKey, PlistValue::String(message)}});
}

// The real backend against a notification server of the test's own on the private session bus.
class RealAlerts : public ::testing::Test {
 protected:
  struct Response {
    UserNotificationRef alert;
    std::uint32_t flags;
    bool onMainThread;
  };

  RealAlerts() { process_.launchArguments = {}; }

  // A fatal failure here makes gtest skip the test body, so no test runs against a server that is
  // not ready.
  void SetUp() override { ASSERT_TRUE(server_->Ready()); }

  UserNotificationSourceRef Listen(const UserNotificationRef& alert) {
    return CreateUserNotificationRunLoopSource(
        alert,
        [this](const UserNotificationRef& answered, std::uint32_t flags) {
          responses_.push_back({answered, flags, gettid() == getpid()});
        },
        0);
  }

  // Runs the main loop a while, so that an answer that should not come has had its chance.
  static void RunMainLoopAWhile() {
    // The answer crosses the bus before it can reach the main queue, and draining at once could
    // finish before it got there. An empty `responses_` afterwards means that nothing came within
    // about 50 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    DrainMainQueue();
  }

  FakeProcessFacts process_;
  // Declared after `process_`, so it is destroyed first and the fake outlives its use as the
  // backend.
  ScopedBackend<ProcessFacts> processScope_{process_};
  std::unique_ptr<testing::FakeNotificationServer> server_ =
      std::make_unique<testing::FakeNotificationServer>();
  std::vector<Response> responses_;
};

TEST_F(RealAlerts, CreateAndUpdateAreNotifyCallsWithTheAlertsTexts) {
  std::int32_t error = -1;
  const UserNotificationRef alert = CreateUserNotification(
      0, 0, Alert("Assertion failed in qvreport [4242]", "a < b & c > d"), &error);
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(UpdateUserNotification(alert, 0, 0, Alert("Header", "second\ntext")), 0);

  const auto notifies = server_->Notifies();
  ASSERT_EQ(notifies.size(), 2u);
  const auto& shown = notifies[0];
  EXPECT_EQ(shown.appName, "qvreport");
  EXPECT_EQ(shown.replacesId, 0u);
  EXPECT_EQ(shown.icon, "");
  EXPECT_EQ(shown.summary, "Assertion failed in qvreport [4242]");
  EXPECT_EQ(shown.body, "a &lt; b &amp; c &gt; d");  // the server shows markup
  EXPECT_EQ(shown.actions, (std::vector<std::string>{"default", "OK"}));
  EXPECT_EQ(shown.urgency, std::optional<std::uint8_t>(2));
  EXPECT_EQ(shown.expireTimeout, 0);
  EXPECT_EQ(notifies[1].replacesId, shown.id);
  EXPECT_EQ(notifies[1].body, "second\ntext");
}

TEST_F(RealAlerts, TimeoutAndLevelBecomeExpiryAndUrgency) {
  struct Case {
    double timeout;
    std::uint32_t flags;
    std::int32_t expire;
    std::uint8_t urgency;
  };
  const Case cases[] = {
      {0, 0, 0, 2}, {30, 1, 30000, 1}, {0.5, 2, 500, 1}, {-1, 3, 0, 0}, {1e12, 0, 2147483647, 2}};
  for (const Case& c : cases) CreateUserNotification(c.timeout, c.flags, Alert("h", "m"), nullptr);
  const auto notifies = server_->Notifies();
  ASSERT_EQ(notifies.size(), std::size(cases));
  for (std::size_t i = 0; i < notifies.size(); ++i) {
    EXPECT_EQ(notifies[i].expireTimeout, cases[i].expire) << i;
    EXPECT_EQ(notifies[i].urgency, std::optional<std::uint8_t>(cases[i].urgency)) << i;
  }
}

TEST_F(RealAlerts, ABodyGoesAsItIsToAServerWithoutMarkup) {
  // The old server has to go first. Assigning alone would build the new one while the old one
  // still held the bus name.
  server_.reset();
  server_ = std::make_unique<testing::FakeNotificationServer>(/*bodyMarkup=*/false);
  ASSERT_TRUE(testing::WaitFor([&] { return server_->Ready(); }));
  ASSERT_NE(CreateUserNotification(0, 0, Alert("h", "a < b & c"), nullptr), nullptr);
  ASSERT_EQ(server_->Notifies().size(), 1u);
  EXPECT_EQ(server_->Notifies()[0].body, "a < b & c");
}

TEST_F(RealAlerts, TheServersAnswerReachesTheSourceOnceOnTheMainThread) {
  const UserNotificationRef alert = CreateUserNotification(0, 0, Alert("h", "m"), nullptr);
  ASSERT_NE(alert, nullptr);
  const UserNotificationSourceRef source = Listen(alert);
  AddUserNotificationSourceToMainLoop(source);
  const std::uint32_t id = server_->Notifies().at(0).id;
  server_->InvokeAction(id, "default");
  server_->Close(id, 2);  // servers close the alert after the action: still one answer
  ASSERT_TRUE(RunMainLoopUntil([&] { return !responses_.empty(); },
                               std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  // The wait above ends with the first answer, so a second one caused by `Close` would show only
  // if the loop runs on.
  RunMainLoopAWhile();
  ASSERT_EQ(responses_.size(), 1u);
  EXPECT_EQ(responses_[0].alert, alert);
  EXPECT_EQ(responses_[0].flags, kUserNotificationDefaultResponse);
  EXPECT_TRUE(responses_[0].onMainThread);
}

TEST_F(RealAlerts, OnlyTheServerThatHoldsTheAlertCanAnswerIt) {
  const UserNotificationRef alert = CreateUserNotification(0, 0, Alert("h", "m"), nullptr);
  const UserNotificationSourceRef source = Listen(alert);
  AddUserNotificationSourceToMainLoop(source);
  const std::uint32_t id = server_->Notifies().at(0).id;
  testing::TestPeer impostor(testing::TestBus::Session);
  // Sends the very signal the server would send, with the right id, from another bus connection.
  // Only the sender differs, so only a check of the sender can reject it.
  impostor.With([id](sd_bus* bus) {
    return sd_bus_emit_signal(bus, "/org/freedesktop/Notifications",
                              "org.freedesktop.Notifications", "NotificationClosed", "uu", id, 2u);
  });
  RunMainLoopAWhile();
  EXPECT_TRUE(responses_.empty());
  // The real server's close must still get through, which shows that the silence before came from
  // ignoring the impostor and not from a source that hears nothing.
  server_->Close(id, 1);  // expired
  ASSERT_TRUE(RunMainLoopUntil([&] { return !responses_.empty(); },
                               std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  EXPECT_EQ(responses_[0].flags, kUserNotificationCancelResponse);
}

TEST_F(RealAlerts, AnAnswerBeforeTheSourceIsAddedArrivesWhenItIs) {
  const UserNotificationRef alert = CreateUserNotification(0, 0, Alert("h", "m"), nullptr);
  const UserNotificationSourceRef source = Listen(alert);
  server_->Close(server_->Notifies().at(0).id);
  RunMainLoopAWhile();
  EXPECT_TRUE(responses_.empty());
  AddUserNotificationSourceToMainLoop(source);
  // There is no sleep here: the answer already came in, so adding the source must deliver it no
  // later than the items ahead of the drain's marker.
  DrainMainQueue();
  EXPECT_EQ(responses_.size(), 1u);
}

TEST_F(RealAlerts, NoAnswerReachesARemovedSource) {
  const UserNotificationRef alert = CreateUserNotification(0, 0, Alert("h", "m"), nullptr);
  const UserNotificationSourceRef source = Listen(alert);
  AddUserNotificationSourceToMainLoop(source);
  RemoveUserNotificationSourceFromMainLoop(source);
  server_->Close(server_->Notifies().at(0).id);
  RunMainLoopAWhile();
  EXPECT_TRUE(responses_.empty());
}

TEST_F(RealAlerts, WithoutAServerCreateAndUpdateFailWithACode) {
  const UserNotificationRef alert = CreateUserNotification(0, 0, Alert("h", "m"), nullptr);
  ASSERT_NE(alert, nullptr);
  server_.reset();  // the name is free again: no server on the bus
  std::int32_t error = 0;
  EXPECT_EQ(CreateUserNotification(0, 0, Alert("h", "m"), &error), nullptr);
  EXPECT_EQ(error, -EHOSTUNREACH);
  EXPECT_EQ(UpdateUserNotification(alert, 0, 0, Alert("h", "m")), -EHOSTUNREACH);
  // Not an alert of this backend.
  EXPECT_NE(UpdateUserNotification(std::make_shared<UserNotification>(), 0, 0, Alert("h", "m")), 0);
  EXPECT_EQ(CreateUserNotificationRunLoopSource(
                std::make_shared<UserNotification>(),
                [](const UserNotificationRef&, std::uint32_t) {}, 0),
            nullptr);
}

class FakeAlerts : public ::testing::Test {
 protected:
  struct Response {
    UserNotificationRef alert;
    std::uint32_t flags;
  };

  // A shown alert with its response source added, as the assertion alert makes it.
  UserNotificationRef Show(const char* message) {
    std::int32_t error = -1;
    UserNotificationRef alert = CreateUserNotification(0, 0, Contents(message), &error);
    EXPECT_EQ(error, 0);
    source_ = CreateUserNotificationRunLoopSource(
        alert,
        [this](const UserNotificationRef& answered, std::uint32_t flags) {
          responses_.push_back({answered, flags});
        },
        0);
    AddUserNotificationSourceToMainLoop(source_);
    return alert;
  }

  FakeUserNotifications fake_;
  ScopedBackend<UserNotifications> scoped_{fake_};
  UserNotificationSourceRef source_;
  std::vector<Response> responses_;
};

TEST_F(FakeAlerts, KeepsCreatesAndUpdatesWithTheirContents) {
  PlistValue contents = Contents("first").MutableCopy();
  std::int32_t error = -1;
  const UserNotificationRef alert = CreateUserNotification(30, 3, contents, &error);
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(error, 0);
  // Changes the caller's dictionary after the create. The recorded request must still equal
  // `first`, so the fake may not share the mutable contents.
  contents.AsMutableDictionary()->Set(kCFUserNotificationAlertMessageKey, PlistValue::String("x"));
  EXPECT_EQ(UpdateUserNotification(alert, 0, 0, Contents("second")), 0);
  EXPECT_NE(CreateUserNotification(0, 0, Contents("other"), nullptr), alert);

  fake_.SetCreateError(-5);
  fake_.SetUpdateError(-6);
  EXPECT_EQ(CreateUserNotification(0, 0, Contents("failed"), &error), nullptr);
  EXPECT_EQ(error, -5);
  EXPECT_EQ(UpdateUserNotification(alert, 0, 0, Contents("failed update")), -6);

  using Kind = FakeUserNotifications::RequestKind;
  const auto requests = fake_.Requests();
  // Failed calls are recorded too: create, update, the second create, the failed create with a
  // null alert, and the failed update.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].kind, Kind::Create);
  EXPECT_EQ(requests[0].alert, alert);
  EXPECT_EQ(requests[0].timeout, 30);
  EXPECT_EQ(requests[0].flags, 3u);
  EXPECT_TRUE(requests[0].contents.Equals(Contents("first")));
  EXPECT_EQ(requests[1].kind, Kind::Update);
  EXPECT_TRUE(requests[1].contents.Equals(Contents("second")));
  EXPECT_EQ(requests[3].alert, nullptr);
  EXPECT_EQ(requests[4].kind, Kind::Update);
}

TEST_F(FakeAlerts, AnAnswerArrivesOnceOnTheMainQueue) {
  const UserNotificationRef alert = Show("shown");
  ASSERT_TRUE(fake_.HasAddedSource(alert));
  fake_.Answer(alert, 1);
  // The second answer must be dropped, not replace the first: the one response below carries flags
  // 1.
  fake_.Answer(alert, 2);
  EXPECT_TRUE(responses_.empty());  // not before the main loop runs
  DrainMainQueue();
  ASSERT_EQ(responses_.size(), 1u);
  EXPECT_EQ(responses_[0].alert, alert);
  EXPECT_EQ(responses_[0].flags, 1u);
}

TEST_F(FakeAlerts, AnAnswerFromAnotherThreadArrivesOnTheMainThread) {
  const UserNotificationRef alert = Show("shown");
  // Joining first makes sure the answer was given before the drain posts its marker.
  std::thread([&] { fake_.Answer(alert, 0); }).join();
  DrainMainQueue();
  EXPECT_EQ(responses_.size(), 1u);
}

TEST_F(FakeAlerts, NoAnswerReachesASourceThatIsNotAdded) {
  const UserNotificationRef alert = Show("shown");
  fake_.Answer(alert, 0);
  // The source was still added when the answer was given, so the fake has to check again at
  // delivery.
  RemoveUserNotificationSourceFromMainLoop(source_);  // before the answer is delivered
  EXPECT_FALSE(fake_.HasAddedSource(alert));
  DrainMainQueue();
  EXPECT_TRUE(responses_.empty());
}

TEST_F(FakeAlerts, TheCallbackMayRemoveItsOwnSource) {
  const UserNotificationRef alert = CreateUserNotification(0, 0, Contents("shown"), nullptr);
  UserNotificationSourceRef source;
  source = CreateUserNotificationRunLoopSource(
      alert,
      [&](const UserNotificationRef&, std::uint32_t) {
        RemoveUserNotificationSourceFromMainLoop(source);
        source.reset();
      },
      0);
  AddUserNotificationSourceToMainLoop(source);
  fake_.Answer(alert, 0);
  DrainMainQueue();
  EXPECT_EQ(source, nullptr);
  EXPECT_FALSE(fake_.HasAddedSource(alert));
}

TEST_F(FakeAlerts, SourcesCanBeMadeToFail) {
  const UserNotificationRef alert = CreateUserNotification(0, 0, Contents("shown"), nullptr);
  // Set after the alert is made: the alert is a valid one, and the null below comes from this
  // setting alone.
  fake_.SetSourcesFail(true);
  EXPECT_EQ(CreateUserNotificationRunLoopSource(
                alert, [](const UserNotificationRef&, std::uint32_t) {}, 0),
            nullptr);
}

}  // namespace
}  // namespace qv::platform
