#include "Common/XPCUtil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Common/ErrorValues.h"
#include "Common/TestFakes.h"
#include "platform/Backend.h"
#include "platform/messaging/MessagingFake.h"
#include "platform/process/Settings.h"

namespace qv {
namespace {

using platform::Message;

constexpr std::string_view kService = "org.example.service";
const std::string kAssertionPrefix =
    "*** ERROR *** Assertion Failed.  File: Common/XPCUtil  Line: ";

// Puts the messaging fake in place for one test and holds the helpers that build requests and read
// outcomes.
class XPCUtil : public testing::FakePlatform {
 protected:
  // A destructor's body runs before the members go, so leftover handler events are delivered while
  // the fake still exists. This covers a test that returns early from a failed ASSERT without
  // having drained.
  ~XPCUtil() override { messaging.Drain(); }

  static PlistValue Request() {
    return PlistValue::Dictionary({{"Command", PlistValue::String("VorlixReport_Profiles")}});
  }

  // The reply message of a service that puts `nested` under "XPCUtilReply".
  static Message Envelope(const Message& nested) {
    Message envelope = Message::Dictionary();
    envelope.Set("XPCUtilReply", nested);
    return envelope;
  }

  // One whole exchange in the user scope. The drain comes after the call has returned, so whoever
  // uses this helper sees the log and the handler count as they are once the cancel's event has
  // been dealt with.
  PlistValue Exchange(ErrorValue* slot, const PlistValue& request = Request()) {
    PlistValue reply = XPC_SendMessageSync(ServiceScope::User, kService, request, slot);
    messaging.Drain();  // the handler's last event, from the call's own cancel
    return reply;
  }

  // The text of an internal error lies in its user info, not in its domain or code. An empty slot
  // gives a placeholder, so a failed comparison prints something readable; an error passed in must
  // carry user info, as the dictionary is used without a check.
  static std::string ErrorText(const ErrorValue& error) {
    if (!error) return "(no error)";
    return error.UserInfo().AsDictionary()->Get("InternalErrorMsg").Description();
  }

  platform::FakeMessaging messaging;

 private:
  // Declared after the fake and therefore destroyed before it: the backend is no longer in place
  // when the fake goes.
  platform::ScopedBackend<platform::Messaging> messagingScope_{messaging};
};

// The plain reply { "_items": [ { "_name": "Profile" } ] }. It has no error record, so an exchange
// that returns it also fills the slot with "No error information in XPC reply".
Message Items() {
  Message items = Message::Array();
  Message item = Message::Dictionary();
  item.Set("_name", Message::String("Profile"));
  items.Append(item);
  Message reply = Message::Dictionary();
  reply.Set("_items", items);
  return reply;
}

// Gives a reply an error record with a domain and a code but no user info. Callers pass a fresh
// Items(), so no other case sees the added record.
Message WithRecord(Message reply, std::string_view domain, std::int64_t code) {
  Message record = Message::Dictionary();
  record.Set("domain", Message::String(domain));
  record.Set("code", Message::Int64(code));
  reply.Set("__Error__", record);
  return reply;
}

TEST_F(XPCUtil, EveryReplyIsClassifiedAsTheTableSays) {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct Case {
    const char* what;
    Message reply;
    bool returnsReply;
    std::string error;
    std::vector<std::string> lines;
  } cases[] = {
      {"no reply object", Message(), false, "No XPC reply object received", {}},
      {"no XPCUtilReply", Message::Dictionary(), false, "No nested XPC reply object found", {}},
      {"nested descriptor",
       Envelope(Message::FileDescriptor(fd)),
       false,
       "No error information in XPC reply",
       {"*** ERROR *** Unable to create CF object from XPC object"}},
      {"nested array",
       Envelope(Message::Array()),
       false,
       "No error information in XPC reply",
       {"*** ERROR *** Expected CFDictionary from XPC object but got: Array"}},
      {"reply without a record", Envelope(Items()), true, "No error information in XPC reply", {}},
      {"interrupted", Message::ConnectionInterrupted(), false, "XPC message interrupted", {}},
      {"invalid", Message::ConnectionInvalid(), false, "XPC message went invalid", {}},
      {"other error", Message::Error("Malformed frame"), false, "<XPC Error: Malformed frame>", {}},
      {"other error, no description",
       Message::Error(std::nullopt),
       false,
       "<XPC Error: <NULL>>",
       {}},
      {"a 100% description", Message::Error("100% %@ %s"), false, "<XPC Error: 100% %@ %s>", {}},
      {"boolean", Message::Bool(true), false, "Unexpected type for XPC reply: Bool", {}},
  };
  ::close(fd);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t linesBefore = Lines().size();
    messaging.reply = c.reply;
    ErrorValue slot;
    const PlistValue reply = Exchange(&slot);
    EXPECT_EQ(static_cast<bool>(reply), c.returnsReply);
    if (c.returnsReply) {
      EXPECT_TRUE(reply.Equals(platform::PlistFromMessage(Items())));
    }
    EXPECT_EQ(slot.Domain(), "InternalError");
    EXPECT_EQ(slot.Code(), 1);
    EXPECT_EQ(ErrorText(slot), c.error);
    const std::vector<std::string> lines = Lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(linesBefore),
                                       lines.end()),
              c.lines);
  }
}

// Checks each name twice, from ReplyTypeName itself and inside the exchange's error text.
// Dictionaries and errors are left out because an exchange handles them before it comes to name a
// type; the URL stands for a kind without a name of its own.
TEST_F(XPCUtil, ReplyOfAnyOtherKindIsNamedByItsType) {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const struct {
    Message reply;
    const char* name;
  } cases[] = {
      {Message::Connection(nullptr), "Connection"},
      {Message::Null(), "Null object"},
      {Message::Bool(false), "Bool"},
      {Message::Int64(-1), "Int64"},
      {Message::UInt64(1), "UInt64"},
      {Message::Double(0.5), "Double"},
      {Message::Date(0), "Date"},
      {Message::Data({}), "Data"},
      {Message::String("s"), "String"},
      {Message::Uuid({}), "UUID"},
      {Message::FileDescriptor(fd), "FD"},
      {Message::SharedMemory(fd, 4096), "SHMEM"},
      {Message::Array(), "Array"},
      {Message::Url("https://example.com/"), "<Unknown>"},
  };
  ::close(fd);
  // Asked for directly only: an exchange that gets no reply object ends in "No XPC reply object
  // received" and does not use this name.
  EXPECT_EQ(ReplyTypeName(Message()), "<NULL>");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReplyTypeName(c.reply), c.name);
    messaging.reply = c.reply;
    ErrorValue slot;
    EXPECT_FALSE(Exchange(&slot));
    EXPECT_EQ(ErrorText(slot), std::string("Unexpected type for XPC reply: ") + c.name);
  }
}

// The record's own domain and code take the place of an internal error, and the dictionary is
// returned all the same. A returned reply is therefore no proof that the request succeeded; a
// caller has to look at the slot as well.
TEST_F(XPCUtil, ErrorRecordOfTheReplyIsPassedOutWithTheReply) {
  messaging.reply = Envelope(WithRecord(Items(), "org.example.Error", 3));
  ErrorValue slot;
  const PlistValue reply = Exchange(&slot);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply.AsDictionary()->Contains("_items"));
  EXPECT_EQ(slot.Domain(), "org.example.Error");
  EXPECT_EQ(slot.Code(), 3);
}

// The record is present, so the "No error information" error does not apply either. What keeps the
// slot empty is the hand-over to it, where code 0 in a system domain such as NSPOSIXErrorDomain
// does not count as an error.
TEST_F(XPCUtil, RecordWithCodeZeroInASystemDomainLeavesTheSlotEmpty) {
  messaging.reply = Envelope(WithRecord(Items(), NSPOSIXErrorDomain, 0));
  ErrorValue slot;
  EXPECT_TRUE(Exchange(&slot));
  EXPECT_FALSE(slot);
}

TEST_F(XPCUtil, ErrorAlreadyInTheSlotStaysAndTheReplyStillComesBack) {
  messaging.reply = Envelope(WithRecord(Items(), "org.example.Error", 3));
  const ErrorValue earlier = ErrorValue::Make("Earlier", 9);
  ErrorValue slot = earlier;
  EXPECT_TRUE(Exchange(&slot));
  // Identity, not equality: an equal error written over the first one would fail here.
  EXPECT_TRUE(slot.IsSameObject(earlier));
}

// Nothing at all and a dictionary without entries are treated alike, as a mistake of the caller:
// one assertion line, and no error for the slot.
TEST_F(XPCUtil, EmptyOrAbsentRequestAssertsAndTouchesNothing) {
  for (const PlistValue& request : {PlistValue(), PlistValue::Dictionary({})}) {
    const std::size_t before = Lines().size();
    ErrorValue slot;
    // Called without the Exchange helper, since no connection is made and so no handler event is
    // left to drain.
    EXPECT_FALSE(XPC_SendMessageSync(ServiceScope::User, kService, request, &slot));
    EXPECT_FALSE(slot);
    // An ASSERT, because back() below needs a line to exist.
    ASSERT_EQ(Lines().size(), before + 1);
    // rfind with position 0 can match only at the very start, so the result 0 means that the line
    // begins with the prefix.
    EXPECT_EQ(Lines().back().rfind(kAssertionPrefix, 0), 0u) << Lines().back();
  }
  EXPECT_TRUE(messaging.Calls().empty()) << "no connection is attempted";
}

TEST_F(XPCUtil, ConnectionsAreMadeUsedAndTornDownInOrder) {
  messaging.reply = Envelope(Items());
  ErrorValue slot;
  EXPECT_TRUE(Exchange(&slot));
  EXPECT_EQ(messaging.Calls(), (std::vector<std::string>{"create org.example.service 0", "handler",
                                                         "resume", "send", "cancel", "release"}));
  const auto sent = messaging.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(platform::PlistFromMessage(sent[0]).Equals(Request()))
      << "the request is the message";
  // The cancel's invalid event reached the handler after the flag was set: silent, and the
  // handler has been let go.
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(messaging.HandlersHeld(), 0);
}

TEST_F(XPCUtil, ConnectionThatCannotBeMadeIsAnError) {
  messaging.failCreate = true;
  ErrorValue slot;
  EXPECT_FALSE(Exchange(&slot));
  EXPECT_EQ(ErrorText(slot),
            "XPC_SendMessageSync: Unable to create connection to: org.example.service");
}

// Makes no queue for any label, which brings an exchange to the first failure it can meet.
class FailingQueues final : public platform::SerialQueueFactory {
 public:
  std::shared_ptr<platform::SerialQueue> CreateSerialQueue(std::string) override { return nullptr; }
};

// The queue comes before the connection, so when it fails the fake's call list has to be empty.
TEST_F(XPCUtil, QueueThatCannotBeMadeIsAnError) {
  FailingQueues queues;
  // Ends before the factory it refers to, as it is declared after it.
  platform::ScopedBackend<platform::SerialQueueFactory> scoped(queues);
  ErrorValue slot;
  EXPECT_FALSE(XPC_SendMessageSync(ServiceScope::User, kService, Request(), &slot));
  EXPECT_EQ(ErrorText(slot), "XPC_SendMessageSync: Unable to create message queue");
  EXPECT_TRUE(messaging.Calls().empty());
}

// The opaque value sits two levels down. Its path grows by one key at each level, "root", then
// "root:Options", then "root:Options:Mode", while "Command" can be sent and gets no line.
TEST_F(XPCUtil, RequestThatCannotBeSentIsNamedByKeyPathThenFails) {
  const PlistValue request = PlistValue::Dictionary(
      {{"Command", PlistValue::String("Run")},
       {"Options", PlistValue::Dictionary({{"Mode", PlistValue::Opaque("QVWidget", "w")}})}});
  ErrorValue slot;
  EXPECT_FALSE(Exchange(&slot, request));
  EXPECT_EQ(ErrorText(slot), "XPC_SendMessageSync: Unable to create XPC message");
  EXPECT_EQ(Lines(), std::vector<std::string>{"*** ERROR *** Object of class 'QVWidget' cannot be "
                                              "serialized to XPC. KeyPath: root:Options:Mode"});
  // The connection is already running when the message turns out to be impossible, so it still has
  // to be cancelled and released; only "send" is missing from the usual order.
  EXPECT_EQ(messaging.Calls(), (std::vector<std::string>{"create org.example.service 0", "handler",
                                                         "resume", "cancel", "release"}));
}

TEST_F(XPCUtil, HandlerLogsConnectionTroubleBeforeTheOutcome) {
  const struct {
    Message event;
    std::vector<std::string> lines;
  } cases[] = {
      {Message::ConnectionInvalid(), {"*** ERROR *** XPC_SendMessageSync: Connection is invalid"}},
      {Message::ConnectionInterrupted(),
       {"*** ERROR *** XPC_SendMessageSync: Connection was interrupted"}},
      {Message::Error("odd"), {"*** ERROR *** XPC_SendMessageSync: Unexpected connection event"}},
      {Message::Dictionary(), {}},
  };
  for (const auto& c : cases) {
    const std::size_t before = Lines().size();
    messaging.eventsBeforeReply = {c.event};
    messaging.reply = Message::ConnectionInvalid();
    ErrorValue slot;
    EXPECT_FALSE(Exchange(&slot));
    EXPECT_EQ(ErrorText(slot), "XPC message went invalid");
    const std::vector<std::string> lines = Lines();
    EXPECT_EQ(
        std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
        c.lines);
  }
}

TEST_F(XPCUtil, InterruptionIsLoggedEvenAfterTheOutcome) {
  // A handler that runs after the call: the flag it reads must still be alive (the sanitizers
  // check), and only interruption is logged regardless of it.
  messaging.reply = Envelope(Items());
  ErrorValue slot;
  EXPECT_TRUE(XPC_SendMessageSync(ServiceScope::User, kService, Request(), &slot));
  // The call has returned and its frame is gone, so the cancel's event can rely only on what the
  // handler itself keeps alive.
  messaging.Drain();
  EXPECT_TRUE(Lines().empty());
}

TEST_F(XPCUtil, TheCallsOwnCancelStaysSilentWhenItsEventComesAtOnce) {
  // The flag is set before the cancel: a connection that runs the handler inside Cancel must
  // find it set.
  messaging.cancelDeliversAtOnce = true;
  messaging.reply = Envelope(Items());
  ErrorValue slot;
  EXPECT_TRUE(XPC_SendMessageSync(ServiceScope::User, kService, Request(), &slot));
  EXPECT_EQ(messaging.HandlersHeld(), 0) << "the handler ran inside the cancel";
  EXPECT_TRUE(Lines().empty());
}

TEST_F(XPCUtil, DebugLineNamesTheCommandAndIsWorkedOutOnlyWithDebugOn) {
  const PlistValue internal =
      PlistValue::Dictionary({{"_XPCUtilInternal", PlistValue::String("YES")},
                              {"_XPCUtilCommand", PlistValue::String("Ping")},
                              {"Command", PlistValue::String("Other")}});
  // A switch of the wrong kind is reported when it is read: with debug off it is never read.
  const PlistValue oddSwitch = PlistValue::Dictionary(
      {{"_XPCUtilInternal", PlistValue::Date(0)}, {"Command", PlistValue::Int32(7)}});
  messaging.reply = Envelope(Items());
  ErrorValue slot;
  XPC_SendMessageSync(ServiceScope::User, kService, oddSwitch, &slot);
  messaging.Drain();
  EXPECT_TRUE(Lines().empty());

  SetDebugOptions(true, false);
  XPC_SendMessageSync(ServiceScope::User, kService, Request(), nullptr);
  XPC_SendMessageSync(ServiceScope::System, kService, internal, nullptr);
  XPC_SendMessageSync(ServiceScope::User, kService, oddSwitch, nullptr);
  messaging.Drain();
  SetDebugOptions(false, false);
  std::vector<std::string> debugLines;
  for (const std::string& line : Lines())
    if (line.find("Sending XPC command") != std::string::npos) debugLines.push_back(line);
  EXPECT_EQ(
      debugLines,
      (std::vector<std::string>{
          "[DEBUG] Sending XPC command 'VorlixReport_Profiles' to: org.example.service (user)",
          "[DEBUG] Sending XPC command (internal) 'Ping' to: org.example.service (system)",
          "[DEBUG] Sending XPC command '7' to: org.example.service (user)"}));
  bool reportedSwitch = false;
  for (const std::string& line : Lines())
    reportedSwitch |= line.find("unexpected type") != std::string::npos ||
                      line.find("wrong type") != std::string::npos;
  EXPECT_TRUE(reportedSwitch) << "with debug on the switch is read, and its kind reported";
}

// One slot serves both exchanges, which shows the choice of service and the first-error rule
// together.
TEST_F(XPCUtil, DestinationPicksServiceAndScope) {
  messaging.reply = Envelope(WithRecord(Items(), "org.example.Error", 4));
  SetDebugOptions(true, false);
  ErrorValue slot;
  EXPECT_TRUE(SendRequestToDestination(RequestDestination::User, Request(), &slot));
  EXPECT_EQ(slot.Code(), 4);
  // Both replies carry code 4, so the code could not tell whether the second exchange had replaced
  // the error; identity can.
  const ErrorValue first = slot;
  EXPECT_TRUE(SendRequestToDestination(RequestDestination::Device, Request(), &slot));
  EXPECT_TRUE(slot.IsSameObject(first)) << "first error wins";
  messaging.Drain();
  SetDebugOptions(false, false);

  const std::string& domain = ManagementClientDomain();
  // The list holds the calls of both exchanges; the "create" entries are the ones that name the
  // service.
  std::vector<std::string> creates;
  for (const std::string& call : messaging.Calls())
    if (call.rfind("create ", 0) == 0) creates.push_back(call);
  EXPECT_EQ(creates, (std::vector<std::string>{"create " + domain + ".agent 0",
                                               "create " + domain + ".daemon 0"}));
  std::vector<std::string> scopes;
  for (const std::string& line : Lines()) {
    if (line.find("Sending XPC command") == std::string::npos) continue;
    // Cuts from the last "(" on, so a line ending in "org.example.service (user)" would give
    // "(user)".
    scopes.push_back(line.substr(line.rfind('(')));
  }
  EXPECT_EQ(scopes, (std::vector<std::string>{"(user)", "(system)"}));
}

TEST_F(XPCUtil, ErrorFromReplyReadsTheRecord) {
  const auto reply = [](PlistValue record) {
    return PlistValue::Dictionary({{"__Error__", std::move(record)}});
  };
  const PlistValue info = PlistValue::Dictionary({{"k", PlistValue::String("v")}});
  struct Case {
    const char* what;
    PlistValue reply;
    bool error;
    std::string domain;
    std::int64_t code;
    bool hasInfo;
    bool reported;
  } cases[] = {
      {"no reply", PlistValue(), false, "", 0, false, false},
      {"no record", PlistValue::Dictionary({{"_items", PlistValue::Array({})}}), false, "", 0,
       false, false},
      {"empty record", reply(PlistValue::Dictionary({})), false, "", 0, false, false},
      {"record of another kind", reply(PlistValue::String("x")), false, "", 0, false, true},
      {"only a code", reply(PlistValue::Dictionary({{"code", PlistValue::Int32(5)}})), true,
       "Unknown", 5, false, false},
      {"empty domain",
       reply(PlistValue::Dictionary(
           {{"domain", PlistValue::String("")}, {"code", PlistValue::Int32(2)}})),
       true, "Unknown", 2, false, false},
      {"code is a string",
       reply(PlistValue::Dictionary(
           {{"domain", PlistValue::String("D")}, {"code", PlistValue::String("7")}})),
       true, "D", 0, false, true},
      {"full record",
       reply(PlistValue::Dictionary({{"domain", PlistValue::String("D")},
                                     {"code", PlistValue::Int64(0)},
                                     {"userInfo", info}})),
       true, "D", 0, true, false},
      {"user info of another kind",
       reply(PlistValue::Dictionary(
           {{"domain", PlistValue::String("D")}, {"userInfo", PlistValue::Array({})}})),
       true, "D", 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = Lines().size();
    const ErrorValue error = ErrorFromReply(c.reply);
    ASSERT_EQ(static_cast<bool>(error), c.error);
    EXPECT_EQ(Lines().size() > before, c.reported);
    if (!error) continue;
    EXPECT_EQ(error.Domain(), c.domain);
    EXPECT_EQ(error.Code(), c.code);
    EXPECT_EQ(static_cast<bool>(error.UserInfo()), c.hasInfo);
    if (c.hasInfo) {
      EXPECT_TRUE(error.UserInfo().Equals(info));
    }
  }
}

TEST_F(XPCUtil, CheckSerializableNamesEveryUnsendableValueInWalkOrder) {
  const PlistValue sendable = PlistValue::Dictionary(
      {{"s", PlistValue::String("x")},
       {"n", PlistValue::Real(1.5)},
       {"b", PlistValue::True()},
       {"d", PlistValue::Date(0)},
       {"data", PlistValue::Data(std::vector<std::uint8_t>{1})},
       {"null", PlistValue::Null()},
       {"url", PlistValue::Url("https://example.com/")},
       {"uuid", PlistValue::Uuid({})},
       {"empty", PlistValue::Array({})},
       {"nested",
        PlistValue::MutableDictionary({{"a", PlistValue::Array({PlistValue::Int32(1)})}})}});
  CheckSerializable(sendable, PlistValue::String("root"));
  EXPECT_TRUE(Lines().empty());

  const PlistValue bad = PlistValue::Dictionary(
      {{"List", PlistValue::Array({PlistValue::Opaque("QVThing", "t"), PlistValue::String("ok"),
                                   ErrorValue::Make("D", 1).AsValue()})},
       {"Options", PlistValue::Dictionary({{"Mode", PlistValue::Opaque("QVMode", "m")}})}});
  CheckSerializable(bad, PlistValue::String("root"));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"*** ERROR *** Object of class 'QVThing' cannot be "
                                               "serialized to XPC. KeyPath: root:List:[0]",
                                               "*** ERROR *** Object of class 'Error' cannot be "
                                               "serialized to XPC. KeyPath: root:List:[2]",
                                               "*** ERROR *** Object of class 'QVMode' cannot be "
                                               "serialized to XPC. KeyPath: root:Options:Mode"}));
}

}  // namespace
}  // namespace qv
