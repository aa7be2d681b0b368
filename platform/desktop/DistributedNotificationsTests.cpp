#include "platform/desktop/DistributedNotifications.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/Backend.h"
#include "platform/desktop/DistributedNotificationsFake.h"
#include "platform/dispatch/Dispatch.h"

namespace qv::platform {
namespace {

TEST(DistributedNotifications, RealBackendReturnsAndWritesNothing) {
  ::testing::internal::CaptureStderr();
  PostDistributedNotification("org.example.test", PlistValue::Dictionary({}),
                              kNotificationDeliverImmediately | kNotificationPostToAllSessions);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(DistributedNotifications, FakeKeepsThePostAsItStoodAtTheCall) {
  FakeDistributedNotifications fake;
  ScopedBackend<DistributedNotifications> scoped(fake);
  PlistValue userInfo = PlistValue::MutableDictionary({{"Message", PlistValue::String("one")}});
  PostDistributedNotification("org.example.logger", userInfo, kNotificationDeliverImmediately);
  userInfo.AsMutableDictionary()->Set("Message", PlistValue::String("changed later"));
  PostDistributedNotification("org.example.none", nullptr, 3);

  const auto posts = fake.Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].name, "org.example.logger");
  EXPECT_TRUE(posts[0].userInfo.Equals(
      PlistValue::Dictionary({{"Message", PlistValue::String("one")}})));
  EXPECT_EQ(posts[0].options, 1u);
  EXPECT_TRUE(posts[1].userInfo.IsNothing());
  EXPECT_EQ(posts[1].options, 3u);
}

TEST(DistributedNotifications, FakeKeepsPostsFromEveryThread) {
  FakeDistributedNotifications fake;
  ScopedBackend<DistributedNotifications> scoped(fake);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([] {
      for (int j = 0; j < 100; ++j) {
        PostDistributedNotification("n", PlistValue::Dictionary({}),
                                    kNotificationDeliverImmediately);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(fake.Posts().size(), 400u);
}

TEST(DistributedNotifications, FakeDeliversToObserversOfTheNameOnTheMainThread) {
  FakeDistributedNotifications fake;
  ScopedBackend<DistributedNotifications> scoped(fake);
  struct Seen {
    std::string observer, name, message;
    bool onMainThread;
  };
  std::vector<Seen> seen;  // touched on the main thread only
  auto observe = [&seen](std::string tag) {
    return [&seen, tag](std::string_view name, const PlistValue& userInfo) {
      PlistValue message = userInfo.IsNothing() ? PlistValue() : userInfo.AsDictionary()->Get("Message");
      seen.push_back({tag, std::string(name),
                      message.IsNothing() ? "" : std::string(message.AsString()->Utf8View()),
                      gettid() == getpid()});
    };
  };
  AddDistributedNotificationObserver("org.example.status", observe("first"));
  AddDistributedNotificationObserver("org.example.status", observe("second"));
  AddDistributedNotificationObserver("org.example.other", observe("other"));
  EXPECT_EQ(fake.ObserverCount("org.example.status"), 2u);

  std::thread([&fake] {
    fake.Deliver("org.example.status",
                 PlistValue::Dictionary({{"Message", PlistValue::String("changed")}}));
  }).join();
  fake.Deliver("org.example.status");
  EXPECT_TRUE(seen.empty());  // nothing runs until the main loop does
  RunMainLoopUntil([&seen] { return seen.size() == 4; },
                   std::chrono::steady_clock::now() + std::chrono::seconds(10));

  ASSERT_EQ(seen.size(), 4u);
  const char* order[] = {"first", "second", "first", "second"};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].observer, order[i]);
    EXPECT_EQ(seen[i].name, "org.example.status");
    EXPECT_EQ(seen[i].message, i < 2 ? "changed" : "");
    EXPECT_TRUE(seen[i].onMainThread);
  }
}

}  // namespace
}  // namespace qv::platform
