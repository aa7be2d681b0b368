#include "platform/desktop/DistributedNotifications.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <systemd/sd-bus.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/Backend.h"
#include "platform/desktop/DistributedNotificationsFake.h"
#include "platform/desktop/BusValues.h"
#include "platform/dispatch/Dispatch.h"
#include "tests/BusFixtures.h"

namespace qv::platform {
namespace {

using testing::SignalRecorder;
using testing::TestBus;
using testing::TestPeer;

constexpr std::uint32_t kBothBuses =
    kNotificationDeliverImmediately | kNotificationPostToAllSessions;

// The deadline counts from the call, so each wait asks for a fresh one. A wait whose condition
// comes true ends early.
std::chrono::steady_clock::time_point Soon() {
  return std::chrono::steady_clock::now() + std::chrono::seconds(10);
}

// A value of every kind a notification can carry, nested too.
PlistValue EveryKind() {
  const std::array<std::uint8_t, 16> uuid = {0xE6, 0x21, 0xE1, 0xF8, 0xC3, 0x6C, 0x49, 0x5A,
                                             0x93, 0xFC, 0x0C, 0x24, 0x7A, 0x3E, 0x6E, 0x5F};
  // Holds a zero and a byte that is never valid in UTF-8, so data sent as text would not come back
  // equal.
  const std::uint8_t bytes[] = {0, 1, 0xFF};
  // The integers are picked so that a narrower or differently signed type would spoil them:
  // 4000000000 is above the signed 32-bit maximum 2147483647, -5000000000 is below the 32-bit
  // minimum, and 18000000000000000000 is above the signed 64-bit maximum of about 9.22e18. The
  // type table in the first test compares its size with this dictionary, so a kind added here
  // needs a row there.
  return PlistValue::Dictionary({
      {"UInt32", PlistValue::UInt32(4000000000u)},
      {"Int32", PlistValue::Int32(-2)},
      {"Int64", PlistValue::Int64(-5000000000)},
      {"UInt64", PlistValue::UInt64(18000000000000000000u)},
      {"Real", PlistValue::Real(2.5)},
      {"Bool", PlistValue::True()},
      {"String", PlistValue::String("caf\xC3\xA9 \"quoted\"")},
      {"Data", PlistValue::Data(bytes)},
      {"Date", PlistValue::Date(123456789.5)},
      {"UUID", PlistValue::Uuid(uuid)},
      {"URL", PlistValue::Url("https://example.com/a?b=c")},
      {"Null", PlistValue::Null()},
      {"Array", PlistValue::Array({PlistValue::Int32(1), PlistValue::String("two")})},
      {"Dictionary", PlistValue::Dictionary({{"Inner", PlistValue::False()}})},
      {"EmptyArray", PlistValue::Array({})},
  });
}

// What the observers of one name saw, on the main thread.
struct Observed {
  std::string name;
  PlistValue userInfo;
  bool onMainThread;
};

// Probes are notifications whose user info holds "Probe": observers count them apart, by the
// probe's value (so that a late probe of one bus is not taken for one of the other), on the main
// thread, and record everything else.
std::map<std::string, int> gProbesSeen;

PlistValue Probe() { return PlistValue::Dictionary({{"Probe", PlistValue::True()}}); }

// The observer keeps a reference to `seen`, which must outlive every delivery that is not a probe.
// Probes never touch it, so one that arrives late cannot upset the sizes the tests wait for.
DistributedNotificationObserver Recording(std::vector<Observed>& seen) {
  return [&seen](std::string_view name, const PlistValue& userInfo) {
    const DictionaryObject* info = userInfo.AsDictionary();
    if (info != nullptr && info->Contains("Probe")) {
      ++gProbesSeen[info->Get("Probe").Description()];
      return;
    }
    // On Linux the thread id equals the process id only in the process's first thread, which is
    // the one running the tests and the main loop.
    seen.push_back({std::string(name), userInfo, gettid() == getpid()});
  };
}

// Observers are installed on the bus asynchronously: sends probes with `post` until one whose
// value has the description `tag` arrives (Probe() posts the boolean true).
void WaitUntilObserving(const std::function<void()>& post,
                        const std::string& tag = PlistValue::True().Description()) {
  // Counts carry over from one test to the next, and several tests share the default tag, so an
  // arrival is measured against the count at entry and not against zero.
  const int before = gProbesSeen[tag];
  ASSERT_TRUE(RunMainLoopUntil(
      [&] {
        if (gProbesSeen[tag] > before) return true;
        // Posted again on each check, because a signal sent before the match is installed is not
        // kept for the observer. Several probes may therefore still be on their way when the wait
        // ends.
        post();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // The empty item gives the main loop something to run while no probe has come back, so it
        // gets round to checking the condition, and sending the next probe, again.
        MainQueue()->Async([] {});
        return false;
      },
      Soon()));
}

TEST(RealDistributedNotifications, APostIsASignalOnTheSessionBusWithTypedValues) {
  SignalRecorder session(TestBus::Session);
  SignalRecorder system(TestBus::System);
  ASSERT_TRUE(session.Ready() && system.Ready());
  PostDistributedNotification("org.example.typed", EveryKind(), kNotificationDeliverImmediately);
  PostDistributedNotification("org.example.both", nullptr, kBothBuses);

  ASSERT_TRUE(session.WaitForSignals(2));
  ASSERT_TRUE(system.WaitForSignals(1));
  const auto posted = session.Signals();
  EXPECT_EQ(posted[0].name, "org.example.typed");
  const std::map<std::string, std::string> types = {
      {"UInt32", "u"},  {"Int32", "i"},          {"Int64", "x"},      {"UInt64", "t"},
      {"Real", "d"},    {"Bool", "b"},           {"String", "s"},     {"Data", "ay"},
      {"Date", "(sv)"}, {"UUID", "(sv)"},        {"URL", "(sv)"},     {"Null", "(sv)"},
      {"Array", "av"},  {"Dictionary", "a{sv}"}, {"EmptyArray", "av"}};
  ASSERT_EQ(posted[0].userInfo.size(), types.size());
  for (const auto& [key, type] : types)
    EXPECT_EQ(posted[0].userInfo.at(key).signature, type) << key;
  EXPECT_EQ(posted[0].userInfo.at("UInt32").text, "4000000000");
  EXPECT_EQ(posted[0].userInfo.at("String").text, "caf\xC3\xA9 \"quoted\"");
  EXPECT_EQ(posted[1].name, "org.example.both");
  EXPECT_TRUE(posted[1].userInfo.empty());
  // The system bus has the post to all sessions, and not the one before it, which would have
  // arrived first on the same connection.
  const auto onSystem = system.Signals();
  ASSERT_EQ(onSystem.size(), 1u);
  EXPECT_EQ(onSystem[0].name, "org.example.both");
}

TEST(RealDistributedNotifications, ObserversGetTheirNameFromBothBusesOnTheMainThread) {
  std::vector<Observed> status, other;
  AddDistributedNotificationObserver("org.example.status", Recording(status));
  AddDistributedNotificationObserver("org.example.other", Recording(other));
  TestPeer sessionPeer(TestBus::Session);
  TestPeer systemPeer(TestBus::System);
  const auto emit = [](TestPeer& peer, const char* name, const char* key, const char* message) {
    peer.With([&](sd_bus* bus) {
      return sd_bus_emit_signal(bus, "/org/vorlix/DistributedNotifications",
                                "org.vorlix.DistributedNotifications", "Posted", "sa{sv}", name, 1,
                                key, "s", message);
    });
  };
  WaitUntilObserving([&] { emit(sessionPeer, "org.example.status", "Probe", "session"); },
                     "session");
  WaitUntilObserving([&] { emit(systemPeer, "org.example.status", "Probe", "system"); }, "system");

  emit(systemPeer, "org.example.status", "Message", "from the system bus");
  emit(sessionPeer, "org.example.unobserved", "Message", "nobody");
  emit(sessionPeer, "org.example.status", "Message", "from the session bus");
  ASSERT_TRUE(RunMainLoopUntil([&] { return status.size() == 2; }, Soon()));
  std::vector<std::string> messages;
  for (const Observed& seen : status) {
    EXPECT_EQ(seen.name, "org.example.status");
    EXPECT_TRUE(seen.onMainThread);
    messages.push_back(seen.userInfo.AsDictionary()->Get("Message").Description());
  }
  std::sort(messages.begin(), messages.end());  // two buses: no order between them
  EXPECT_EQ(messages, (std::vector<std::string>{"from the session bus", "from the system bus"}));
  EXPECT_TRUE(other.empty());
}

TEST(RealDistributedNotifications, WhatIsPostedIsWhatObserversGet) {
  std::vector<Observed> seen;
  AddDistributedNotificationObserver("org.example.roundtrip", Recording(seen));
  WaitUntilObserving([] { PostDistributedNotification("org.example.roundtrip", Probe(), 0); });

  const PlistValue everyKind = EveryKind();
  // Goes to the session bus alone, so the observer gets one copy although it listens on both
  // buses.
  PostDistributedNotification("org.example.roundtrip", everyKind, kNotificationDeliverImmediately);
  ASSERT_TRUE(RunMainLoopUntil([&] { return !seen.empty(); }, Soon()));
  EXPECT_TRUE(seen[0].userInfo.Equals(everyKind)) << seen[0].userInfo.Description();
}

// How the text and the nesting are mended is BusValues' own (BusValuesTests.cpp); here, that a post
// holding both reaches observers and leaves the connection able to post again.
TEST(RealDistributedNotifications, APostTheBusWouldRefuseIsMendedAndTheConnectionLives) {
  std::vector<Observed> seen;
  AddDistributedNotificationObserver("org.example.mended", Recording(seen));
  WaitUntilObserving([] { PostDistributedNotification("org.example.mended", Probe(), 0); });

  // Nested deeper than the bus allows a message to be.
  PlistValue deep = PlistValue::Int32(7);
  for (int level = 0; level < 40; ++level) deep = PlistValue::Array({deep});
  PostDistributedNotification(
      "org.example.mended",
      PlistValue::Dictionary({{"Broken", PlistValue::String(std::string("a\xFF\0b\xC3", 5))},
                              {std::string("key\xFE"), PlistValue::Int32(1)},
                              {"Deep", deep}}),
      0);
  PostDistributedNotification("org.example.mended",
                              PlistValue::Dictionary({{"After", PlistValue::True()}}), 0);
  ASSERT_TRUE(RunMainLoopUntil([&] { return seen.size() == 2; }, Soon()));
  const DictionaryObject* info = seen[0].userInfo.AsDictionary();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Get("Broken").Description(),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_TRUE(info->Get("Deep").AsArray() != nullptr);
  EXPECT_TRUE(seen[1].userInfo.AsDictionary()->Get("After").Equals(PlistValue::True()));
}

TEST(RealDistributedNotifications, ANameTheMatchRuleCannotHoldIsStillObservedAlone) {
  std::vector<Observed> quoted;
  AddDistributedNotificationObserver("org.example.it's", Recording(quoted));
  WaitUntilObserving([] { PostDistributedNotification("org.example.it's", Probe(), 0); });
  PostDistributedNotification("org.example.its", nullptr, 0);
  PostDistributedNotification("org.example.it's",
                              PlistValue::Dictionary({{"n", PlistValue::Int32(2)}}), 0);
  ASSERT_TRUE(RunMainLoopUntil([&] { return !quoted.empty(); }, Soon()));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  RunMainLoopUntil([] { return false; },
                   std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  ASSERT_EQ(quoted.size(), 1u);
  EXPECT_EQ(quoted[0].name, "org.example.it's");
}

// How each D-Bus type reads is BusValues' own (BusValuesTests.cpp); here, that a peer's post of
// types no writer of ours makes, or without user info, reaches observers.
TEST(RealDistributedNotifications, ForeignPostsReachObservers) {
  std::vector<Observed> seen;
  AddDistributedNotificationObserver("org.example.foreign", Recording(seen));
  TestPeer peer(TestBus::Session);
  WaitUntilObserving([] { PostDistributedNotification("org.example.foreign", Probe(), 0); });
  peer.With([](sd_bus* bus) {
    sd_bus_emit_signal(bus, "/org/vorlix/DistributedNotifications",
                       "org.vorlix.DistributedNotifications", "Posted", "sa{sv}",
                       "org.example.foreign", 2, "Byte", "y", 200, "Pair", "(is)", 1, "one");
    // No user info at all.
    return sd_bus_emit_signal(bus, "/org/vorlix/DistributedNotifications",
                              "org.vorlix.DistributedNotifications", "Posted", "s",
                              "org.example.foreign");
  });
  ASSERT_TRUE(RunMainLoopUntil([&] { return seen.size() == 2; }, Soon()));
  EXPECT_TRUE(seen[0].userInfo.Equals(PlistValue::Dictionary({
      {"Byte", PlistValue::UInt32(200)},
      {"Pair", PlistValue::Array({PlistValue::Int32(1), PlistValue::String("one")})},
  }))) << seen[0].userInfo.Description();
  EXPECT_TRUE(seen[1].userInfo.IsNothing());
}

TEST(RealDistributedNotifications, PostsFromManyThreadsAllArrive) {
  SignalRecorder session(TestBus::Session);
  ASSERT_TRUE(session.Ready());
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        PostDistributedNotification(
            "org.example.threads",
            PlistValue::Dictionary(
                {{"Message", PlistValue::String(std::to_string(t * kEach + i))}}),
            kNotificationDeliverImmediately);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(session.WaitForSignals(kThreads * kEach));
  std::set<std::string> messages;
  for (const auto& signal : session.Signals()) messages.insert(signal.userInfo.at("Message").text);
  EXPECT_EQ(messages.size(), static_cast<std::size_t>(kThreads * kEach));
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
  EXPECT_TRUE(
      posts[0].userInfo.Equals(PlistValue::Dictionary({{"Message", PlistValue::String("one")}})));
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
  // Joining first makes sure that all 4 × 100 posts are in before they are counted.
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
      PlistValue message =
          userInfo.IsNothing() ? PlistValue() : userInfo.AsDictionary()->Get("Message");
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
