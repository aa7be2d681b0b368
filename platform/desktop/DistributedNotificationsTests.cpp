#include "platform/desktop/DistributedNotifications.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/Backend.h"
#include "platform/desktop/DistributedNotificationsFake.h"

namespace qv::platform {
namespace {

TEST(DistributedNotifications, RealBackendReturnsAtOnce) {
  PostDistributedNotification("org.example.test", PlistValue::Dictionary({}),
                              kNotificationDeliverImmediately | kNotificationPostToAllSessions);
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

}  // namespace
}  // namespace qv::platform
