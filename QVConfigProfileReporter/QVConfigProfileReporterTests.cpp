// The reporter against doubles: the host's base class (QVReporterDouble), the registry look-up,
// the messaging backend and the preferences store are fakes; the utility layer is real.

#include "QVConfigProfileReporter/QVConfigProfileReporter.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/LogWriter.h"
#include "Common/TestFakes.h"
#include "Common/XPCUtil.h"
#include "QVSupport/QVReporterDouble.h"
#include "platform/Backend.h"
#include "platform/files/PreferencesStoreFake.h"
#include "platform/messaging/MessagingFake.h"
#include "platform/messaging/ServiceRegistryFake.h"
#include "tests/TestRoot.h"

namespace qv {
namespace {

using platform::Message;

// The reporter builds the agent's name as its management domain plus ".agent", so these names must
// agree with that domain or the look-ups and preferences set here would not be found.
constexpr const char* kDomain = "org.vorlix.varnoc";
constexpr const char* kAgent = "org.vorlix.varnoc.agent";
constexpr const char* kDaemon = "org.vorlix.varnoc.daemon";
constexpr const char* kBundlePath = "/opt/qv/Reporters/QVConfigProfileReporter.bundle";
// Stops before the line number, so moving code in the reporter does not break the tests. Both
// assertions in updateDictionary match it; the set-up and the count tell them apart.
const std::string kAssertion =
    "Assertion Failed.  File: QVConfigProfileReporter/QVConfigProfileReporter  Line: ";
// Ends at the opening bracket because the text inside differs with the error; the tests check this
// start and the closing bracket.
const std::string kExchangeError =
    "*** ERROR *** [QVR_Profiles:501] Sending request to varnoc for system profile report (";

PlistValue S(const std::string& text) { return PlistValue::String(text); }
PlistValue Named(const std::string& name) { return PlistValue::Dictionary({{"_name", S(name)}}); }

PlistValue Success() {
  return PlistValue::Dictionary(
      {{"domain", S("NSCocoaErrorDomain")}, {"code", PlistValue::Int32(0)}});
}

class ProfilesReporter : public testing::FakePlatform {
 protected:
  // The base class double keeps its settings outside this object, so they are reset before and
  // after each test and cannot leak into the next one.
  ProfilesReporter() { testing::ResetReporterBase(); }
  // The body runs before the members are destroyed, so the drain still finds the fakes installed.
  ~ProfilesReporter() override {
    messaging.Drain();
    testing::ResetReporterBase();
  }

  // Mutable, because the reporter adds to this same object, and without "_items", so a test can
  // tell whether a run created the array.
  static PlistValue FreshSection() {
    return PlistValue::MutableDictionary({{"_name", S("Configuration Profiles")}});
  }

  PlistValue Run(const PlistValue& section, platform::BundleRef bundle) {
    QVConfigProfileReporter reporter(std::move(bundle));
    PlistValue result = reporter.updateDictionary(section);
    messaging.Drain();
    return result;
  }
  PlistValue Run(const PlistValue& section = FreshSection()) {
    return Run(section, Bundle(kBundlePath));
  }

  static platform::BundleRef Bundle(const std::string& path) {
    return std::make_shared<const platform::Bundle>(path, PlistValue::Dictionary({}));
  }

  // The service answers with this reply dictionary, inside its envelope.
  void ReplyWith(const PlistValue& reply) {
    Message envelope = Message::Dictionary();
    envelope.Set("XPCUtilReply", platform::MessageFromPlist(reply));
    messaging.reply = envelope;
  }

  void Preference(const char* key, const PlistValue& value) {
    preferences.Set(kDomain, key, value);
  }

  // Counts lines, not occurrences: each comparison adds 0 or 1, so a line holding the text twice
  // counts once. Lines from earlier runs in the test are included.
  std::size_t LinesContaining(const std::string& text) const {
    std::size_t count = 0;
    for (const std::string& line : Lines()) count += line.find(text) != std::string::npos;
    return count;
  }

  // Pass the line count taken before a run: with 3 lines then and 5 now, LinesSince(3) gives the
  // last two. The count must not exceed the present number of lines.
  std::vector<std::string> LinesSince(std::size_t first) const {
    const std::vector<std::string> all = Lines();
    return std::vector<std::string>(all.begin() + static_cast<long>(first), all.end());
  }

  static std::vector<std::string> ItemNames(const PlistValue& section) {
    std::vector<std::string> names;
    const PlistValue items = section.AsDictionary()->Get("_items");
    if (items.AsArray() == nullptr) return {"<no items>"};
    for (const PlistValue& item : *items.AsArray())
      names.push_back(item.AsDictionary()->Get("_name").Description());
    return names;
  }

  platform::FakeMessaging messaging;
  platform::FakeServiceRegistry registry;
  platform::FakePreferencesStore preferences;

 private:
  // Declared after the fakes, so each fake exists before it is installed and is uninstalled before
  // it is destroyed.
  platform::ScopedBackend<platform::Messaging> messagingScope_{messaging};
  platform::ScopedBackend<platform::ServiceRegistry> registryScope_{registry};
  platform::ScopedBackend<platform::PreferencesStore> preferencesScope_{preferences};
};

TEST_F(ProfilesReporter, PreferenceSwitches) {
  struct Case {
    const char* what;
    PlistValue enableDebug, beepOnError;
    bool debugBefore, beepBefore;
    bool debugAfter, beeps;
    std::size_t reads;
  };
  const Case cases[] = {
      {"not set: both switches stay off", PlistValue(), PlistValue::True(), false, false, false,
       false, 1},
      {"false: both switches keep what they had", S("NO"), PlistValue::True(), true, true, true,
       true, 1},
      {"true, beep false", PlistValue::True(), PlistValue::False(), false, true, true, false, 2},
      {"true, beep true", S("YES"), PlistValue::Int32(1), false, false, true, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::FakePreferencesStore store;
    platform::ScopedBackend<platform::PreferencesStore> scope(store);
    store.Set(kDomain, "EnableDebug", c.enableDebug);
    store.Set(kDomain, "BeepOnError", c.beepOnError);
    SetDebugOptions(c.debugBefore, c.beepBefore);
    const std::size_t playedBefore = sound.Played().size();
    Run();
    EXPECT_EQ(store.Calls(), c.reads);
    EXPECT_EQ(IsDebugEnabled(), c.debugAfter);
    BeepIfEnabled();
    EXPECT_EQ(sound.Played().size() > playedBefore, c.beeps);
    EXPECT_EQ(LinesContaining("[DEBUG] [QVR_Profiles:501] Sending XPC command") > 0, c.debugAfter);
    SetDebugOptions(false, false);
  }
}

TEST_F(ProfilesReporter, DestinationFollowsTheAgentsRegistration) {
  struct Case {
    const char* what;
    std::optional<platform::ServiceLookUp> agent;
    const char* service;
    const char* scope;
  };
  const Case cases[] = {
      {"registered", platform::ServiceLookUp{0, 7}, kAgent, "user"},
      {"not registered", std::nullopt, kDaemon, "system"},
      {"success with the null port", platform::ServiceLookUp{0, 0}, kDaemon, "system"},
      {"a port with a failed status", platform::ServiceLookUp{1102, 7}, kDaemon, "system"},
  };
  Preference("EnableDebug", PlistValue::True());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::FakeMessaging exchange;
    platform::ScopedBackend<platform::Messaging> messagingScope(exchange);
    platform::FakeServiceRegistry lookUp;
    platform::ScopedBackend<platform::ServiceRegistry> registryScope(lookUp);
    if (c.agent) lookUp.Answer(kAgent, *c.agent);
    const std::size_t linesBefore = Lines().size();
    Run();
    exchange.Drain();
    EXPECT_EQ(lookUp.LookedUp(), std::vector<std::string>{kAgent});
    ASSERT_FALSE(exchange.Calls().empty());
    EXPECT_EQ(exchange.Calls()[0], std::string("create ") + c.service + " 0");
    const std::vector<std::string> lines = LinesSince(linesBefore);
    const std::string notRegistered =
        "[DEBUG] [QVR_Profiles:501] varnoc agent not registered. Sending request to daemon.";
    const std::string sending = std::string(
                                    "[DEBUG] [QVR_Profiles:501] Sending XPC command "
                                    "'VorlixReport_Profiles' to: ") +
                                c.service + " (" + c.scope + ")";
    std::vector<std::string> debug;
    for (const std::string& line : lines)
      if (line.starts_with("[DEBUG]") && line.find("OUTERROR") == std::string::npos)
        debug.push_back(line);
    if (std::string(c.service) == kDaemon) {
      EXPECT_EQ(debug, (std::vector<std::string>{notRegistered, sending}));
    } else {
      EXPECT_EQ(debug, std::vector<std::string>{sending});
    }
    ASSERT_EQ(exchange.Sent().size(), 1u);
    EXPECT_TRUE(platform::PlistFromMessage(exchange.Sent()[0])
                    .Equals(PlistValue::Dictionary({{"Command", S("VorlixReport_Profiles")},
                                                    {"LocBundlePath", S(kBundlePath)}})));
  }
}

TEST_F(ProfilesReporter, ReplyItemsFollowTheSectionsOwnInOrder) {
  testing::SetReporterBasePrefills(PlistValue::Array({Named("a"), Named("b")}));
  ReplyWith(
      PlistValue::Dictionary({{"_items", PlistValue::Array({Named("c"), Named("d"), Named("e")})},
                              {"__Error__", Success()}}));
  const PlistValue section = FreshSection();
  const PlistValue result = Run(section);
  EXPECT_TRUE(result.IsSameObject(section));
  EXPECT_EQ(ItemNames(result), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(testing::ReporterBaseCalls(), 1);
}

TEST_F(ProfilesReporter, WhatEachReplyAdds) {
  struct Case {
    const char* what;
    Message reply;                   // what the exchange gets back
    std::vector<std::string> items;  // the section's items after the call; "..." ends a prefix
    bool errorLine;
    bool agent = false;
    bool noConnection = false;  // the exchange cannot make its connection
  };
  const auto envelope = [](const PlistValue& reply) {
    Message wrapped = Message::Dictionary();
    wrapped.Set("XPCUtilReply", platform::MessageFromPlist(reply));
    return wrapped;
  };
  const PlistValue record = PlistValue::Dictionary(
      {{"domain", S("org.vorlix.varnoc")},
       {"code", PlistValue::Int32(5)},
       {"userInfo",
        PlistValue::Dictionary({{"NSLocalizedDescription",
                                 S("Cannot read the profile folder /x: Too many open files")}})}});
  const PlistValue bareRecord =
      PlistValue::Dictionary({{"domain", S("org.vorlix.varnoc")}, {"code", PlistValue::Int32(7)}});
  const std::string unreadable = "** Error ** varnoc's reply could not be read (";
  const Case cases[] = {
      {"items and success",
       envelope(PlistValue::Dictionary(
           {{"_items", PlistValue::Array({Named("p")})}, {"__Error__", Success()}})),
       {"p"},
       false},
      {"no items", envelope(PlistValue::Dictionary({{"__Error__", Success()}})), {}, false},
      {"items that are no array: nothing to append, nothing reported",
       envelope(PlistValue::Dictionary({{"_items", Named("p")}, {"__Error__", Success()}})),
       {},
       false},
      {"items without a record: whole, with the line in the log",
       envelope(PlistValue::Dictionary({{"_items", PlistValue::Array({Named("p")})}})),
       {"p"},
       true},
      {"an error record beside the items: they, then its description",
       envelope(PlistValue::Dictionary(
           {{"_items", PlistValue::Array({Named("p"), Named("q")})}, {"__Error__", record}})),
       {"p", "q", "** Error ** Cannot read the profile folder /x: Too many open files"},
       true},
      {"a record without a description: the standard one",
       envelope(PlistValue::Dictionary({{"__Error__", bareRecord}})),
       {"** Error ** Error Domain=org.vorlix.varnoc Code=7 \"The operation couldn't be completed. "
        "(org.vorlix.varnoc error 7.)\""},
       true},
      {"no daemon",
       Message::ConnectionInvalid(),
       {"** Error ** varnoc is not running or not reachable: no daemon answers at its socket. "
        "Start it "
        "(systemctl enable --now varnoc-daemon.socket), or without systemd run \"varnoc daemon\" "
        "as "
        "root (the README, \"Without systemd\")"},
       true},
      {"an agent that refuses",
       Message::ConnectionInvalid(),
       {"** Error ** varnoc is not running or not reachable: this user's varnoc agent refused the "
        "request. Restart it (systemctl --user restart varnoc-agent.socket), or stop it to report "
        "through the daemon"},
       true,
       true},
      {"the daemon hangs up",
       Message::ConnectionInterrupted(),
       {"** Error ** varnoc did not answer: the daemon closed the connection without a reply. See "
        "its log (journalctl -u varnoc-daemon.service, or the system log) and restart it "
        "(systemctl restart varnoc-daemon.socket, or without systemd start \"varnoc daemon\" "
        "again as root)"},
       true},
      {"the agent hangs up",
       Message::ConnectionInterrupted(),
       {"** Error ** varnoc did not answer: this user's varnoc agent closed the connection without "
        "a reply. See its log (journalctl --user -u varnoc-agent.service) and restart it "
        "(systemctl --user restart varnoc-agent.socket)"},
       true,
       true},
      {"a malformed reply",
       Message::Error("frame of version 99"),
       {unreadable + "<XPC Error: frame of version 99>). Install varnoc and qvreport from the "
                     "same package version, and see varnoc's log for what it sent"},
       true},
      {"no reply object", Message(), {unreadable + "No XPC reply object received)..."}, true},
      {"no envelope",
       Message::Dictionary(),
       {unreadable + "No nested XPC reply object found)..."},
       true},
      {"a reply that is not a dictionary",
       Message::Bool(true),
       {unreadable + "Unexpected type for XPC reply: Bool)..."},
       true},
      {"a nested reply that is not a dictionary",
       envelope(PlistValue::Array({S("x")})),
       {unreadable + "No error information in XPC reply)..."},
       true},
      {"no connection made",
       Message(),
       {"** Error ** the request could not be sent to varnoc (XPC_SendMessageSync: Unable to "
        "create connection to: org.vorlix.varnoc.daemon). See the error lines of this run in the "
        "system log"},
       true,
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::FakeServiceRegistry lookUp;
    platform::ScopedBackend<platform::ServiceRegistry> registryScope(lookUp);
    if (c.agent) lookUp.Answer(kAgent, platform::ServiceLookUp{0, 7});
    messaging.reply = c.reply;
    messaging.failCreate = c.noConnection;
    const std::size_t linesBefore = Lines().size();
    const PlistValue result = Run();
    const std::vector<std::string> names = ItemNames(result);
    ASSERT_EQ(names.size(), c.items.size()) << ::testing::PrintToString(names);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (c.items[i].ends_with("...")) {
        EXPECT_TRUE(names[i].starts_with(c.items[i].substr(0, c.items[i].size() - 3))) << names[i];
      } else {
        EXPECT_EQ(names[i], c.items[i]);
      }
    }
    // The log keeps its one line of the request, whatever the section shows.
    std::vector<std::string> lines;
    for (const std::string& line : LinesSince(linesBefore))
      if (line.find("Sending request") != std::string::npos) lines.push_back(line);
    if (c.errorLine) {
      ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
      EXPECT_EQ(lines[0].rfind(kExchangeError, 0), 0u) << lines[0];
      EXPECT_TRUE(lines[0].ends_with(")")) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << lines[0];
    }
  }
  EXPECT_EQ(LinesContaining("Too many open files"), 1u);
  EXPECT_EQ(LinesContaining("Object is wrong type"), 0u);
}

TEST_F(ProfilesReporter, SectionWithoutItemsGetsOneAssertionAndNothingAppended) {
  testing::SetReporterBaseRemovesItems();
  ReplyWith(PlistValue::Dictionary(
      {{"_items", PlistValue::Array({Named("p")})}, {"__Error__", Success()}}));
  const PlistValue result = Run();
  EXPECT_FALSE(result.AsDictionary()->Contains("_items"));
  EXPECT_EQ(LinesContaining(kAssertion), 1u);
  EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(ProfilesReporter, BaseClassRaisingGivesTheHostsDictionaryWithOneErrorItem) {
  struct Case {
    const char* what;
    std::optional<std::string> description;  // none: the base raises no exception object
    PlistValue hostItems;                    // "_items" of the host's dictionary before the call
    std::vector<std::string> items;          // after; empty with no "_items" at all
    bool fixedHost = false;  // the host's dictionary cannot be changed, only its items
  };
  const Case cases[] = {
      {"no items yet",
       "the base class gave up",
       PlistValue(),
       {"** Error ** the base class gave up"}},
      {"items already there",
       "the base class gave up",
       PlistValue::MutableArray({Named("x")}),
       {"x", "** Error ** the base class gave up"}},
      {"a fixed dictionary whose items can be changed",
       "the base class gave up",
       PlistValue::MutableArray({Named("x")}),
       {"x", "** Error ** the base class gave up"},
       true},
      {"an empty description", "", PlistValue(), {}},
      {"a raised value that is no exception",
       std::nullopt,
       PlistValue(),
       {"** Error ** an exception of unknown type"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.description) {
      testing::SetReporterBaseRaises(*c.description);
    } else {
      testing::ReporterBaseBehaviour behaviour;
      behaviour.raiseNonException = true;
      testing::SetReporterBaseBehaviour(behaviour);
    }
    PlistValue host = FreshSection();
    if (c.hostItems) host.AsMutableDictionary()->Set("_items", c.hostItems);
    if (c.fixedHost) host = host.Copy();  // sharing the mutable items
    const PlistValue result = Run(host);
    EXPECT_TRUE(result.IsSameObject(host));
    if (c.items.empty()) {
      EXPECT_FALSE(result.AsDictionary()->Contains("_items"));
    } else {
      EXPECT_EQ(ItemNames(result), c.items);
    }
    EXPECT_TRUE(messaging.Sent().empty());
  }
  EXPECT_TRUE(Lines().empty());  // the exception is not logged
}

TEST_F(ProfilesReporter, BundlePathEmptyOrAbsent) {
  ReplyWith(PlistValue::Dictionary(
      {{"_items", PlistValue::Array({Named("p")})}, {"__Error__", Success()}}));
  // Empty: an assertion, and the request still goes out, with the empty path.
  const PlistValue withEmpty = Run(FreshSection(), Bundle(""));
  EXPECT_EQ(LinesContaining(kAssertion), 1u);
  EXPECT_EQ(ItemNames(withEmpty), std::vector<std::string>{"p"});
  ASSERT_EQ(messaging.Sent().size(), 1u);
  EXPECT_EQ(platform::PlistFromMessage(messaging.Sent()[0])
                .AsDictionary()
                ->Get("LocBundlePath")
                .Description(),
            "");

  // Absent: the request cannot be built, which becomes the error item; nothing is sent.
  const PlistValue withNone = Run(FreshSection(), nullptr);
  EXPECT_EQ(LinesContaining(kAssertion), 2u);
  EXPECT_EQ(ItemNames(withNone),
            std::vector<std::string>{"** Error ** dictionary given an absent value"});
  EXPECT_EQ(messaging.Sent().size(), 1u);
}

TEST_F(ProfilesReporter, LogComponentIsSetOnEveryCall) {
  // Starts from another component, so the check cannot pass on a value left by an earlier call.
  SetLogComponent(S("Other"));
  Run();
  EXPECT_TRUE(CurrentLogComponent().Equals(S("QVR_Profiles")));
}

}  // namespace
}  // namespace qv
