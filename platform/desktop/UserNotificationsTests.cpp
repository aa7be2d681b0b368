#include "platform/desktop/UserNotifications.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/Backend.h"
#include "platform/desktop/UserNotificationsFake.h"
#include "platform/dispatch/Dispatch.h"

namespace qv::platform {
namespace {

TEST(UserNotifications, RealBackendIsUnavailableAndSaysSo) {
  const PlistValue contents = PlistValue::Dictionary(
      {{kCFUserNotificationAlertHeaderKey, PlistValue::String("Header")},
       {kCFUserNotificationAlertMessageKey, PlistValue::String("Message")}});
  std::int32_t error = 0;
  const UserNotificationRef alert = CreateUserNotification(0, 0, contents, &error);
  EXPECT_EQ(alert, nullptr);
  EXPECT_EQ(error, kUserNotificationUnavailable);
  EXPECT_NE(error, 0);
  EXPECT_EQ(CreateUserNotification(0, 0, contents, nullptr), nullptr);
  EXPECT_EQ(UpdateUserNotification(alert, 0, 0, contents), kUserNotificationUnavailable);
  const UserNotificationSourceRef source = CreateUserNotificationRunLoopSource(
      alert, [](const UserNotificationRef&, std::uint32_t) {}, 0);
  EXPECT_EQ(source, nullptr);
  AddUserNotificationSourceToMainLoop(source);
  RemoveUserNotificationSourceFromMainLoop(source);
}

PlistValue Contents(const char* message) {
  return PlistValue::Dictionary(
      {{kCFUserNotificationAlertMessageKey, PlistValue::String(message)}});
}

// Runs the main loop until every item posted so far has run.
void DrainMainQueue() {
  bool drained = false;
  MainQueue()->Async([&] { drained = true; });
  ASSERT_TRUE(RunMainLoopUntil([&] { return drained; },
                               std::chrono::steady_clock::now() + std::chrono::seconds(10)));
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
        alert, [this](const UserNotificationRef& answered, std::uint32_t flags) {
          responses_.push_back({answered, flags});
        }, 0);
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
  fake_.Answer(alert, 2);
  EXPECT_TRUE(responses_.empty());  // not before the main loop runs
  DrainMainQueue();
  ASSERT_EQ(responses_.size(), 1u);
  EXPECT_EQ(responses_[0].alert, alert);
  EXPECT_EQ(responses_[0].flags, 1u);
}

TEST_F(FakeAlerts, AnAnswerFromAnotherThreadArrivesOnTheMainThread) {
  const UserNotificationRef alert = Show("shown");
  std::thread([&] { fake_.Answer(alert, 0); }).join();
  DrainMainQueue();
  EXPECT_EQ(responses_.size(), 1u);
}

TEST_F(FakeAlerts, NoAnswerReachesASourceThatIsNotAdded) {
  const UserNotificationRef alert = Show("shown");
  fake_.Answer(alert, 0);
  RemoveUserNotificationSourceFromMainLoop(source_);  // before the answer is delivered
  EXPECT_FALSE(fake_.HasAddedSource(alert));
  DrainMainQueue();
  EXPECT_TRUE(responses_.empty());
}

TEST_F(FakeAlerts, TheCallbackMayRemoveItsOwnSource) {
  const UserNotificationRef alert = CreateUserNotification(0, 0, Contents("shown"), nullptr);
  UserNotificationSourceRef source;
  source = CreateUserNotificationRunLoopSource(
      alert, [&](const UserNotificationRef&, std::uint32_t) {
        RemoveUserNotificationSourceFromMainLoop(source);
        source.reset();
      }, 0);
  AddUserNotificationSourceToMainLoop(source);
  fake_.Answer(alert, 0);
  DrainMainQueue();
  EXPECT_EQ(source, nullptr);
  EXPECT_FALSE(fake_.HasAddedSource(alert));
}

TEST_F(FakeAlerts, SourcesCanBeMadeToFail) {
  const UserNotificationRef alert = CreateUserNotification(0, 0, Contents("shown"), nullptr);
  fake_.SetSourcesFail(true);
  EXPECT_EQ(CreateUserNotificationRunLoopSource(
                alert, [](const UserNotificationRef&, std::uint32_t) {}, 0),
            nullptr);
}

}  // namespace
}  // namespace qv::platform
