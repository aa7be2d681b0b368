#include "platform/messaging/Message.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <limits>
#include <thread>
#include <vector>

#include "platform/values/ErrorValue.h"

namespace qv::platform {
namespace {

TEST(Message, PropertyListsConvertBothWaysKeepingHowNumbersWereMade) {
  const PlistValue numbers[] = {
      PlistValue::Int32(std::numeric_limits<std::int32_t>::min()),
      PlistValue::Int64(std::numeric_limits<std::int64_t>::max()),
      PlistValue::UInt32(std::numeric_limits<std::uint32_t>::max()),
      PlistValue::UInt64(std::numeric_limits<std::uint64_t>::max()),
      PlistValue::Real(2.5),
  };
  for (const PlistValue& n : numbers) {
    const PlistValue back = PlistFromMessage(MessageFromPlist(n));
    ASSERT_TRUE(back.AsNumber());
    EXPECT_EQ(back.AsNumber()->type(), n.AsNumber()->type());
    EXPECT_TRUE(back.Equals(n));
  }
  const PlistValue tree = PlistValue::Dictionary(
      {{"s", PlistValue::String("t\xC3\xA9xt")},
       {"b", PlistValue::False()},
       {"d", PlistValue::Date(12.25)},
       {"data", PlistValue::Data(std::vector<std::uint8_t>{1, 2})},
       {"null", PlistValue::Null()},
       {"uuid", PlistValue::Uuid({9})},
       {"url", PlistValue::Url("https://example.com/a")},
       {"list", PlistValue::MutableArray({PlistValue::Dictionary({}), PlistValue::True()})}});
  const Message message = MessageFromPlist(tree);
  ASSERT_TRUE(message.Is(MessageKind::Dictionary));
  EXPECT_EQ(message.Entries()[0].key, "s") << "order kept";
  EXPECT_TRUE(message.Get("b").Is(MessageKind::Bool));
  EXPECT_TRUE(message.Get("url").Is(MessageKind::URL));
  const PlistValue back = PlistFromMessage(message);
  EXPECT_TRUE(back.Equals(tree));
  EXPECT_TRUE(back.AsDictionary()->Get("b").IsSameObject(PlistValue::False()));
  EXPECT_TRUE(back.AsDictionary()->Get("null").IsSameObject(PlistValue::Null()));
}

TEST(Message, FixedTreesAreSharedAndChangesLeaveThem) {
  const PlistValue fixed = PlistValue::Dictionary(
      {{"a", PlistValue::Int32(1)}, {"list", PlistValue::Array({PlistValue::String("x")})}});
  Message message = MessageFromPlist(fixed);
  EXPECT_TRUE(PlistFromMessage(message).IsSameObject(fixed)) << "shared, not copied";
  EXPECT_EQ(message.Count(), 2u);
  EXPECT_TRUE(message.Get("list").IsSameObject(message.Get("list"))) << "nodes made once";
  EXPECT_TRUE(
      PlistFromMessage(message.Get("list")).IsSameObject(fixed.AsDictionary()->Get("list")));

  // A change reaches the message's form, never the tree it stood on.
  message.Set("b", Message::Bool(true));
  Message list = message.Get("list");
  list.Append(Message::Null());
  const PlistValue changed = PlistFromMessage(message);
  EXPECT_TRUE(changed.Equals(PlistValue::Dictionary(
      {{"a", PlistValue::Int32(1)},
       {"list", PlistValue::Array({PlistValue::String("x"), PlistValue::Null()})},
       {"b", PlistValue::True()}})));
  EXPECT_EQ(fixed.AsDictionary()->Count(), 2u);
  EXPECT_EQ(fixed.AsDictionary()->Get("list").AsArray()->Count(), 1u);

  // A mutable tree is frozen first: later changes to it do not reach the message.
  PlistValue growing = PlistValue::MutableDictionary({{"a", PlistValue::Int32(1)}});
  const Message snapshot = MessageFromPlist(growing);
  growing.AsMutableDictionary()->Set("b", PlistValue::Int32(2));
  EXPECT_EQ(snapshot.Count(), 1u);
  EXPECT_EQ(PlistFromMessage(snapshot).AsDictionary()->Count(), 1u);
  EXPECT_FALSE(PlistFromMessage(snapshot).IsMutable());
}

// Readers on several threads may be the first to look into a message standing on a tree.
TEST(Message, FirstLooksFromManyThreadsSeeOneSetOfNodes) {
  std::vector<PlistValue> items;
  for (int i = 0; i < 200; ++i)
    items.push_back(PlistValue::Dictionary({{"i", PlistValue::Int32(i)}}));
  const Message message = MessageFromPlist(PlistValue::Array(std::move(items)));
  std::vector<const Message*> seen(4);
  std::vector<std::thread> readers;
  for (std::size_t t = 0; t < seen.size(); ++t)
    readers.emplace_back([&, t] { seen[t] = message.Elements().data(); });
  for (std::thread& reader : readers) reader.join();
  for (const Message* first : seen) EXPECT_EQ(first, seen[0]);
  ASSERT_EQ(message.Elements().size(), 200u);
  EXPECT_EQ(message.Elements()[199].Get("i").Int64Value(), 199);
}

TEST(Message, ValuesWithoutAMessageFormFailTheWholeConversion) {
  const char16_t lone[] = {u'a', 0xD800};
  const PlistValue cases[] = {
      PlistValue(),
      ErrorValue::Make("D", 1).AsValue(),
      PlistValue::Dictionary({{"deep", PlistValue::Array({PlistValue::Opaque("QVThing", "x")})}}),
      PlistValue::StringFromUtf16({lone, 2}),
  };
  for (const PlistValue& value : cases)
    EXPECT_FALSE(MessageFromPlist(value)) << value.Description();
  EXPECT_TRUE(PlistFromMessage(MessageFromPlist(PlistValue::StringFromUtf16(u"ok")))
                  .Equals(PlistValue::String("ok")));
}

TEST(Message, KindsWithoutAPropertyListFormFailTheWholeConversion) {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Message inDictionary = Message::Dictionary();
  inDictionary.Set("ok", Message::String("x"));
  inDictionary.Set("fd", Message::FileDescriptor(fd));
  const Message cases[] = {
      Message(),           Message::FileDescriptor(fd),  Message::SharedMemory(fd, 1),
      Message::Error("x"), Message::ConnectionInvalid(), Message::Connection(nullptr),
      inDictionary};
  ::close(fd);
  for (const Message& m : cases) EXPECT_FALSE(PlistFromMessage(m));
}

TEST(Message, DescriptorsAreDuplicatedAndClosedWithTheLastReference) {
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  Message held = Message::FileDescriptor(pipe[1]);
  ASSERT_TRUE(held);
  const int copy = held.Descriptor();
  EXPECT_NE(copy, pipe[1]);
  // Plain dup clears close-on-exec on the new descriptor, so the flag has to be asked for when
  // duplicating.
  EXPECT_EQ(::fcntl(copy, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ::close(pipe[1]);
  // The read end, pipe[0], must still be open here, or the write would raise SIGPIPE.
  ASSERT_EQ(::write(copy, "y", 1), 1) << "the message's own descriptor outlives the caller's";
  Message shared = held;
  held = Message();
  EXPECT_NE(::fcntl(copy, F_GETFD), -1);
  shared = Message();
  // The number is free once the last reference goes. Nothing may open a descriptor before this
  // check, since it could take the same number.
  EXPECT_EQ(::fcntl(copy, F_GETFD), -1);
  ::close(pipe[0]);
  EXPECT_FALSE(Message::FileDescriptor(-1));
}

TEST(Message, ConnectionErrorsAreSharedAndDescribed) {
  EXPECT_TRUE(Message::ConnectionInvalid().IsSameObject(Message::ConnectionInvalid()));
  EXPECT_EQ(Message::ConnectionInvalid().ErrorCode(), MessageError::Invalid);
  EXPECT_EQ(Message::ConnectionInterrupted().ErrorCode(), MessageError::Interrupted);
  EXPECT_EQ(Message::ConnectionInterrupted().Get(kMessageErrorDescriptionKey).Text(),
            "Connection interrupted");
  EXPECT_EQ(Message::Error("why").ErrorCode(), MessageError::Other);
  EXPECT_FALSE(Message::Error(std::nullopt).Get(kMessageErrorDescriptionKey));
  // SocketConnection asks every event for its ErrorCode, so ordinary messages must answer None.
  EXPECT_EQ(Message::String("x").ErrorCode(), MessageError::None);
}

TEST(Message, DictionarySetReplacesInPlace) {
  Message d = Message::Dictionary();
  d.Set("a", Message::Int64(1));
  d.Set("b", Message::Int64(2));
  d.Set("a", Message::Int64(3));
  // Setting an empty message adds no entry: a, b, a again and c leave a count of 2, with "a" still
  // first and now 3.
  d.Set("c", Message());
  ASSERT_EQ(d.Count(), 2u);
  EXPECT_EQ(d.Entries()[0].key, "a");
  EXPECT_EQ(d.Get("a").Int64Value(), 3);
  EXPECT_FALSE(d.Get("c"));
}

}  // namespace
}  // namespace qv::platform
