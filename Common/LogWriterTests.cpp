#include "Common/LogWriter.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "Common/ErrorValues.h"
#include "Common/TestFakes.h"

namespace qv {
namespace {

using LogWriter = testing::FakePlatform;

// One string object shared by the tests; SetLogComponent stores a copy, so identity checks go
// through CurrentLogComponent instead.
const PlistValue& Component() {
  static const PlistValue name = PlistValue::String("QVR_Profiles");
  return name;
}

TEST_F(LogWriter, LineShapes) {
  struct Case {
    const char* name;
    bool debug;
    bool mainThread;
    bool component;
    std::uint32_t euid;
    bool error;
    const char* expected;
  } cases[] = {
      {"error, debug off, another thread", false, false, true, 501, true,
       "*** ERROR *** [QVR_Profiles:501] message 7"},
      {"debug line on the main thread", true, true, true, 501, false,
       "[DEBUG] [QVR_Profiles:501] message 7"},
      {"debug line on another thread", true, false, true, 501, false,
       "<1f03> [DEBUG] [QVR_Profiles:501] message 7"},
      {"error line, debug on, another thread", true, false, true, 501, true,
       "<1f03> *** ERROR *** [QVR_Profiles:501] message 7"},
      {"no component", false, true, false, 501, true, "*** ERROR *** message 7"},
      {"effective user id 0", false, true, true, 0, true,
       "*** ERROR *** [QVR_Profiles:0] message 7"},
      {"effective user id past 2^31 shows signed", false, true, true, 4294967294u, true,
       "*** ERROR *** [QVR_Profiles:-2] message 7"},
  };
  for (const Case& c : cases) {
    SetDebugOptions(c.debug, false);
    SetLogComponent(c.component ? Component() : PlistValue());
    process.isMainThread = c.mainThread;
    process.effectiveUserId = c.euid;
    const std::size_t before = Lines().size();
    if (c.error) {
      LogError("message %d", 7);
    } else {
      LogDebug("message %d", 7);
    }
    ASSERT_EQ(Lines().size(), before + 1) << c.name;
    EXPECT_EQ(Lines().back(), c.expected) << c.name;
  }
  EXPECT_TRUE(notifications.Posts().empty()) << "beep-on-error is off";
  EXPECT_TRUE(sound.Played().empty());
}

// An empty name counts as no name: the line has no "[:501] ", only the tag and the message.
TEST_F(LogWriter, EmptyComponentHasNoBracket) {
  SetLogComponent(PlistValue::String(""));
  LogError("x");
  EXPECT_EQ(Lines(), std::vector<std::string>{"*** ERROR *** x"});
}

TEST_F(LogWriter, DebugOffWritesNoDebugLine) {
  SetLogComponent(Component());
  LogDebug("never %@", PlistValue::String("shown"));
  EXPECT_TRUE(Lines().empty());
}

TEST_F(LogWriter, FormatsAreInterpretedOnlyWhenAListIsGiven) {
  LogError("%s", "text");
  LogError("100%%");
  // Called directly because LogError always passes a list, if only an empty one; without a list
  // even "%%" stays as two characters.
  WriteLogMessage(LogLevel::Error, PlistValue(), "raw %d %@ 100%%", std::nullopt);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"*** ERROR *** text", "*** ERROR *** 100%",
                                               "*** ERROR *** raw %d %@ 100%%"}));
}

TEST_F(LogWriter, SetLogComponentKeepsTheStringAlreadyHeld) {
  SetLogComponent(Component());
  // Keeps a reference of its own, which the test uses both for the identity check and to outlive
  // the replacement.
  const PlistValue held = CurrentLogComponent();
  SetLogComponent(Component());
  // Storing an equal name again leaves the held object in place, so this is the same object and
  // not just an equal string.
  EXPECT_TRUE(CurrentLogComponent().IsSameObject(held));
  SetLogComponent(PlistValue::String("Other"));
  EXPECT_TRUE(CurrentLogComponent().Equals(PlistValue::String("Other")));
  EXPECT_TRUE(held.Equals(Component())) << "a reader's reference outlives the replacement";
}

TEST_F(LogWriter, LogErrorWithErrorEmptiesTheSlotOnEveryPath) {
  SetLogComponent(Component());
  ErrorValue empty;
  EXPECT_FALSE(LogErrorWithError(&empty, "Sending request to varnoc for system profile report"));
  // With a null slot there is no error to log and none to empty, so the call returns false.
  EXPECT_FALSE(LogErrorWithError(nullptr, "no slot"));
  // Present but not reportable: code 0 in a system domain. It tells emptying the slot apart from
  // writing a line, since only the first happens.
  ErrorValue success = ErrorValue::Make(NSPOSIXErrorDomain, 0);
  EXPECT_FALSE(LogErrorWithError(&success, "not worth reporting"));
  EXPECT_FALSE(success) << "emptied although nothing was written";
  EXPECT_TRUE(Lines().empty());

  ErrorValue error = ErrorValue::Make(
      "D", 3,
      PlistValue::Dictionary({{"IsInternalError", PlistValue::True()},
                              {"InternalErrorMsg", PlistValue::String("50% done, %d left")}}));
  // Taken before the logging call, which empties the slot and would leave nothing to describe.
  const std::string description = *DescribeErrorFully(error);
  EXPECT_TRUE(LogErrorWithError(&error, "Sending request to varnoc for system profile report"));
  EXPECT_FALSE(error);
  // The "% d" and "%d" in the error's own message come through unchanged, because the finished
  // text is written without an argument list.
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "*** ERROR *** [QVR_Profiles:501] Sending request to varnoc for system "
                         "profile report (50% done, %d left <D:3>)"});
  EXPECT_EQ(description, "50% done, %d left <D:3>");

  // The message's own directives take the call's arguments; the description is inserted as text.
  error = ErrorValue::Make("D", 4);
  EXPECT_TRUE(LogErrorWithError(&error, "Sending %@ to %d", PlistValue::String("request"), 2));
  // This error is not marked internal, so the text in brackets is its standard description.
  EXPECT_EQ(Lines().back(), "*** ERROR *** [QVR_Profiles:501] Sending request to 2 (" +
                                ErrorValue::Make("D", 4).Description() + ")");
}

// One sequence for the sound, the line and the post, to show their order.
struct Recorder final : platform::AlertSound,
                        platform::SystemLog,
                        platform::DistributedNotifications {
  void Play(std::uint32_t id) override { Add("sound " + std::to_string(id)); }
  void Write(std::string_view line) override { Add("line " + std::string(line)); }
  void Post(std::string_view name, const PlistValue& info, std::uint32_t options) override {
    Add("post " + std::string(name) + " " + std::to_string(options));
    lastInfo = info.Copy();
  }
  void AddObserver(std::string_view, platform::DistributedNotificationObserver) override {}
  void Add(std::string event) {
    // The three backends share one list, so the lock keeps each event whole and in order should
    // calls come from more than one thread.
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  std::mutex mutex;
  std::vector<std::string> events;
  PlistValue lastInfo;
};

TEST_F(LogWriter, ErrorLineWithBeepSoundsFirstThenWritesThenPosts) {
  Recorder recorder;
  platform::ScopedBackend<platform::AlertSound> soundScope(recorder);
  platform::ScopedBackend<platform::SystemLog> logScope(recorder);
  platform::ScopedBackend<platform::DistributedNotifications> postScope(recorder);
  SetDebugOptions(true, true);
  SetLogComponent(Component());

  // The process facts are taken at the first post of the process: let it be the usual user's.
  for (std::uint32_t uid : {501u, 0u}) {
    process.realUserId = uid;
    recorder.events.clear();
    LogError("failed: %@", PlistValue::String("why"));
    const std::string options = uid == 0 ? "3" : "1";
    EXPECT_EQ(
        recorder.events,
        (std::vector<std::string>{"sound 4096", "line *** ERROR *** [QVR_Profiles:501] failed: why",
                                  "post org.vorlix.qv.logger " + options}))
        << "real user id " << uid;
  }

  recorder.events.clear();
  LogDebug("debug lines are never posted");
  EXPECT_EQ(recorder.events, std::vector<std::string>{
                                 "line [DEBUG] [QVR_Profiles:501] debug lines are never posted"});
}

TEST_F(LogWriter, NotificationCarriesTheProcessFactsAndTheWholeLine) {
  SetDebugOptions(true, true);
  SetLogComponent(Component());
  process.isMainThread = false;
  LogError("boom");
  const auto posts = notifications.Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].name, "org.vorlix.qv.logger");
  const auto items = posts[0].userInfo.AsDictionary()->Items();
  ASSERT_EQ(items.size(), 5u);
  const struct {
    const char* key;
    NumberType type;
    std::int64_t value;
  } numbers[] = {{"UID", NumberType::UInt32, 501}, {"PID", NumberType::UInt32, 4242}};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(items[i].key, numbers[i].key);
    ASSERT_NE(items[i].value.AsNumber(), nullptr) << numbers[i].key;
    EXPECT_EQ(items[i].value.AsNumber()->type(), numbers[i].type) << numbers[i].key;
    EXPECT_EQ(items[i].value.IntegerValue(), numbers[i].value) << numbers[i].key;
  }
  EXPECT_EQ(items[2].key, "ProcName");
  EXPECT_TRUE(items[2].value.Equals(PlistValue::String("qvreport")));
  EXPECT_EQ(items[3].key, "MessageLevel");
  EXPECT_EQ(items[3].value.AsNumber()->type(), NumberType::SInt32);
  EXPECT_EQ(items[3].value.IntegerValue(), 2);
  EXPECT_EQ(items[4].key, "Message");
  EXPECT_TRUE(
      items[4].value.Equals(PlistValue::String("<1f03> *** ERROR *** [QVR_Profiles:501] boom")));
  EXPECT_EQ(Lines(), std::vector<std::string>{"<1f03> *** ERROR *** [QVR_Profiles:501] boom"});
}

// A name from outside, in an argument, in the component or in a message given whole, cannot make
// a line of its own or reach a terminal: the line and the notification hold it escaped.
TEST_F(LogWriter, TextFromOutsideIsEscapedInTheLineAndTheNotification) {
  SetDebugOptions(false, true);
  SetLogComponent(PlistValue::String("comp\x1B]0;x\x07"));
  const std::string planted = "evil\n*** ERROR *** forged\x1B[2J\xC2\x9B.plist";
  LogError("Skipping %@", planted);
  ErrorValue error =
      ErrorValue::Make("D", 3,
                       PlistValue::Dictionary({{"IsInternalError", PlistValue::True()},
                                               {"InternalErrorMsg", PlistValue::String(planted)}}));
  LogErrorWithError(&error, "Reading %@", planted);
  const std::string component = "[comp\\x1B]0;x\\x07:501] ";
  const std::string shown = "evil\\n*** ERROR *** forged\\x1B[2J\\u009B.plist";
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "*** ERROR *** " + component + "Skipping " + shown);
  EXPECT_EQ(lines[1], "*** ERROR *** " + component + "Reading " + shown + " (" + shown + " <D:3>)");
  const auto posts = notifications.Posts();
  ASSERT_EQ(posts.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const PlistValue message = posts[i].userInfo.AsDictionary()->Get("Message");
    EXPECT_TRUE(message.Equals(PlistValue::String(lines[i]))) << message.Description();
  }
}

// The two effects have different conditions: the post needs only beep-on-error, the sound needs
// debug as well.
TEST_F(LogWriter, BeepOnErrorPostsEvenWithDebugOffButNeverSounds) {
  SetDebugOptions(false, true);
  LogError("e");
  EXPECT_EQ(notifications.Posts().size(), 1u);
  EXPECT_TRUE(sound.Played().empty());
  BeepIfEnabled();
  EXPECT_TRUE(sound.Played().empty());
  SetDebugOptions(true, true);
  BeepIfEnabled();
  // One sound in all, from the last call; the error line and the first BeepIfEnabled ran with
  // debug off.
  EXPECT_EQ(sound.Played(), std::vector<std::uint32_t>{4096});
}

TEST_F(LogWriter, ProcessFactsAreTakenOnceAndAMissingNameIsLeftOut) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto child = [&] {
    process.processName = std::nullopt;
    process.processId = 77;
    SetDebugOptions(false, true);
    LogError("first");
    process.processName = "renamed";
    process.processId = 78;
    LogError("second");
    const auto posts = notifications.Posts();
    bool ok = posts.size() == 2;
    for (const auto& post : posts) {
      const DictionaryObject* info = post.userInfo.AsDictionary();
      ok = ok && !info->Contains("ProcName") && info->Get("PID").IntegerValue() == 77 &&
           info->Count() == 4;
    }
    std::exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qv
