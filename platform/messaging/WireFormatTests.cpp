#include "platform/messaging/WireFormat.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

namespace qv::platform::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
Bytes U32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}
Bytes U64(std::uint64_t v) {
  return Cat({U32(static_cast<std::uint32_t>(v)), U32(static_cast<std::uint32_t>(v >> 32))});
}
Bytes T(Tag tag) { return {static_cast<std::uint8_t>(tag)}; }
Bytes Text(std::string_view s) {
  return Cat({U32(static_cast<std::uint32_t>(s.size())), Bytes(s.begin(), s.end())});
}
Bytes Header(std::size_t bodyLength, std::uint8_t descriptors = 0, std::uint64_t id = 1,
             std::uint64_t replyTo = 0) {
  return Cat({{'Q', 'V', 'M', 'F', kVersion, descriptors, 0, 0},
              U32(static_cast<std::uint32_t>(bodyLength)),
              U64(id),
              U64(replyTo)});
}
Bytes Frame(const Bytes& body, std::uint8_t descriptors = 0) {
  return Cat({Header(body.size(), descriptors), body});
}

Message Dict(std::string_view key, Message value) {
  Message d = Message::Dictionary();
  d.Set(key, std::move(value));
  return d;
}

// F_GETFD fails on a number that is not open. Numbers are reused by later opens, so the answer
// means something only if nothing was opened since the descriptor in question was closed.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Two fresh descriptors (a pipe) for a frame to carry.
std::vector<OwnedFd> Pipe(int (&raw)[2]) {
  // raw keeps the bare numbers, read end first, so that a test can still ask about them after the
  // owners have moved or gone. Ownership lies with the returned vector alone: a test must not
  // close raw itself.
  EXPECT_EQ(::pipe2(raw, O_CLOEXEC), 0);
  std::vector<OwnedFd> fds;
  fds.emplace_back(raw[0]);
  fds.emplace_back(raw[1]);
  return fds;
}

// Encodes, then decodes with the descriptors the encoder names duplicated as a receiver would
// get them.
Message RoundTrip(const Message& m, FrameHeader& header) {
  Bytes frame;
  std::vector<int> borrowed;
  const Expected<void> encoded = EncodeFrame(m, 7, 3, frame, borrowed);
  EXPECT_TRUE(encoded) << encoded.error();
  std::vector<OwnedFd> received;
  for (int fd : borrowed) received.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  Expected<Message> back = DecodeFrame(frame, received, header);
  EXPECT_TRUE(back) << back.error();
  return std::move(back).value_or(Message());
}

TEST(WireFormat, EveryKindRoundTrips) {
  int raw[2];
  std::vector<OwnedFd> pipe = Pipe(raw);
  Message nested = Message::Dictionary();
  Message list = Message::Array();
  // The second argument marks a number as made from 32 bits, which selects the narrower tag on the
  // wire and must survive the trip.
  list.Append(Message::Int64(-5, true));
  list.Append(Message::Dictionary());
  list.Append(Message::Array());
  nested.Set("list", list);
  const std::array<std::uint8_t, 16> uuid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::uint8_t bytes[] = {0, 0xff, 0x80};
  // Values sit where a codec slips most easily: the ends of the integer ranges, negative zero,
  // infinity, empty string and data, and text holding a zero byte together with two-byte and
  // four-byte UTF-8.
  const Message cases[] = {
      Message::String(""),
      Message::String(std::string("a\0b \xC3\xA9 \xF0\x9F\x98\x80", 11)),
      Message::Int64(std::numeric_limits<std::int64_t>::min()),
      Message::Int64(std::numeric_limits<std::int32_t>::min(), true),
      Message::UInt64(std::numeric_limits<std::uint64_t>::max()),
      Message::UInt64(std::numeric_limits<std::uint32_t>::max(), true),
      Message::Double(-0.0),
      Message::Double(std::numeric_limits<double>::infinity()),
      Message::Bool(true),
      Message::Bool(false),
      Message::Null(),
      Message::Date(-1.5e9),
      Message::Data(bytes),
      Message::Data({}),
      Message::Uuid(uuid),
      Message::Url("file:///tmp/x"),
      nested,
  };
  for (const Message& m : cases) {
    FrameHeader header;
    const Message back = RoundTrip(m, header);
    ASSERT_TRUE(back);
    EXPECT_EQ(header.messageId, 7u);
    EXPECT_EQ(header.replyTo, 3u);
    // Fatal, because the comparisons below ask the same accessors of every case and say little
    // once the kinds differ.
    ASSERT_EQ(back.kind(), m.kind());
    EXPECT_EQ(back.Text(), m.Text());
    EXPECT_EQ(back.Int64Value(), m.Int64Value());
    EXPECT_EQ(back.UInt64Value(), m.UInt64Value());
    EXPECT_EQ(back.MadeFrom32Bits(), m.MadeFrom32Bits());
    // Negative and positive zero compare equal, so the sign has to be checked apart from the
    // value.
    EXPECT_EQ(std::signbit(back.DoubleValue()), std::signbit(m.DoubleValue()));
    EXPECT_EQ(back.DoubleValue(), m.DoubleValue());
    EXPECT_EQ(back.BoolValue(), m.BoolValue());
    EXPECT_TRUE(std::ranges::equal(back.Bytes(), m.Bytes()));
    EXPECT_EQ(back.Count(), m.Count());
  }
  // Count in the loop looks only at the top level, so the nested case is decoded again here and
  // its elements are checked one by one, in order.
  FrameHeader header;
  const Message back = RoundTrip(nested, header);
  const Message backList = back.Get("list");
  ASSERT_EQ(backList.Elements().size(), 3u);
  EXPECT_EQ(backList.Elements()[0].Int64Value(), -5);
  EXPECT_TRUE(backList.Elements()[0].MadeFrom32Bits());
  EXPECT_TRUE(backList.Elements()[1].Is(MessageKind::Dictionary));

  // NaN keeps its bits.
  const Message nan = RoundTrip(Message::Double(std::nan("")), header);
  // NaN is not equal even to itself, so it could not pass the equality checks of the table and
  // gets its own trip.
  EXPECT_TRUE(std::isnan(nan.DoubleValue()));

  // Descriptors travel by index; the received ones are new descriptors to the same file.
  Message carrier = Message::Dictionary();
  carrier.Set("fd", Message::FileDescriptor(raw[1]));
  // The pipe's read end serves as the shared-memory descriptor here: what is checked is that the
  // kind and the size arrive, and nothing is mapped.
  carrier.Set("shm", Message::SharedMemory(raw[0], 4096));
  const Message got = RoundTrip(carrier, header);
  EXPECT_EQ(header.descriptorCount, 2);
  ASSERT_TRUE(got.Get("fd").Is(MessageKind::FileDescriptor));
  ASSERT_TRUE(got.Get("shm").Is(MessageKind::SharedMemory));
  EXPECT_EQ(got.Get("shm").SharedMemorySize(), 4096u);
  // Writing through the received descriptor and reading from the original end proves that both
  // belong to one pipe. The byte waits in the pipe's buffer, so one thread can do both without
  // blocking.
  ASSERT_EQ(::write(got.Get("fd").Descriptor(), "x", 1), 1);
  char c = 0;
  ASSERT_EQ(::read(raw[0], &c, 1), 1);
  EXPECT_EQ(c, 'x');
}

TEST(WireFormat, MalformedFramesAreRejectedWhole) {
  const Bytes okBody = Cat({T(Tag::Null)});
  Bytes deep;
  for (std::size_t i = 0; i < kMaxDepth; ++i) deep = Cat({deep, T(Tag::Array), U32(1)});
  deep = Cat({deep, T(Tag::Array), U32(0)});
  Bytes largeWithRepeat = Cat({T(Tag::Dictionary), U32(40)});
  for (int i = 0; i < 40; ++i)
    largeWithRepeat =
        Cat({largeWithRepeat, Text("k" + std::to_string(i == 39 ? 3 : i)), T(Tag::Null)});
  const struct {
    const char* what;
    Bytes frame;
  } cases[] = {
      {"bad magic", Cat({{'Q', 'V', 'M', 'X', kVersion, 0, 0, 0}, U32(1), U64(1), U64(0), okBody})},
      {"another version", Cat({{'Q', 'V', 'M', 'F', 2, 0, 0, 0}, U32(1), U64(1), U64(0), okBody})},
      {"reserved bytes",
       Cat({{'Q', 'V', 'M', 'F', kVersion, 0, 0, 1}, U32(1), U64(1), U64(0), okBody})},
      {"message id 0", Cat({Header(1, 0, 0), okBody})},
      {"body over the limit", Cat({Header(kMaxBodySize + 1), okBody})},
      {"descriptors over the limit", Cat({Header(1, kMaxDescriptors + 1), okBody})},
      {"truncated header", Bytes{'Q', 'V', 'M', 'F'}},
      {"truncated body", Cat({Header(5), okBody})},
      {"bytes after the frame", Cat({Header(1), okBody, okBody})},
      {"trailing bytes in the body", Frame(Cat({okBody, okBody}))},
      {"empty body", Frame({})},
      {"unknown tag", Frame({0x7f})},
      {"tag 0", Frame({0x00})},
      {"truncated integer", Frame(Cat({T(Tag::Int64), U32(1)}))},
      {"truncated string", Frame(Cat({T(Tag::String), U32(10), {'a'}}))},
      {"string not UTF-8", Frame(Cat({T(Tag::String), Text("\xC3\x28")}))},
      {"overlong UTF-8", Frame(Cat({T(Tag::String), Text("\xC0\xAF")}))},
      {"surrogate in UTF-8", Frame(Cat({T(Tag::Url), Text("\xED\xA0\x80")}))},
      {"key not UTF-8", Frame(Cat({T(Tag::Dictionary), U32(1), Text("\xFF"), T(Tag::Null)}))},
      {"key given twice",
       Frame(Cat({T(Tag::Dictionary), U32(2), Text("k"), T(Tag::Null), Text("k"), T(Tag::True)}))},
      {"key given twice in a large dictionary", Frame(largeWithRepeat)},
      {"count larger than the body", Frame(Cat({T(Tag::Array), U32(0xFFFFFFFF), T(Tag::Null)}))},
      {"dictionary count larger than the body",
       Frame(Cat({T(Tag::Dictionary), U32(3), Text("a"), T(Tag::Null)}))},
      {"data longer than the body", Frame(Cat({T(Tag::Data), U32(0x7FFFFFFF)}))},
      {"nested too deep", Frame(deep)},
      {"truncated UUID", Frame(Cat({T(Tag::Uuid), U64(0)}))},
      {"descriptor index without descriptors", Frame(Cat({T(Tag::Descriptor), U32(0)}))},
      {"descriptor index inside a container without descriptors",
       Frame(Cat({T(Tag::Array), U32(1), T(Tag::SharedMemory), U32(0), U64(8)}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<OwnedFd> none;
    FrameHeader header;
    const Expected<Message> decoded = DecodeFrame(c.frame, none, header);
    ASSERT_FALSE(decoded);
    EXPECT_FALSE(decoded.error().empty());
  }
  // The deepest nesting allowed still decodes.
  Bytes deepest;
  for (std::size_t i = 1; i < kMaxDepth; ++i) deepest = Cat({deepest, T(Tag::Array), U32(1)});
  deepest = Cat({deepest, T(Tag::Array), U32(0)});
  std::vector<OwnedFd> none;
  FrameHeader header;
  const Expected<Message> decoded = DecodeFrame(Frame(deepest), none, header);
  EXPECT_TRUE(decoded) << decoded.error();
}

// The limits as numbers, each just past and just within, and the reason each refusal gives.
TEST(WireFormat, DecoderLimitsHoldAtTheirNumbers) {
  const auto nested = [](Tag tag, int levels) {
    Bytes out;
    for (int i = 1; i < levels; ++i)
      out = Cat({out, T(tag), U32(1), tag == Tag::Dictionary ? Text("k") : Bytes{}});
    return Cat({out, T(tag), U32(0)});
  };
  const auto scalarInside = [](int levels) {
    Bytes out;
    for (int i = 0; i < levels; ++i) out = Cat({out, T(Tag::Array), U32(1)});
    return out;
  };
  const auto nulls = [](std::size_t count) {
    return Cat({T(Tag::Array), U32(static_cast<std::uint32_t>(count)), Bytes(count, 0x0B)});
  };
  const struct {
    const char* what;
    Bytes body;
    const char* error;  // nullptr: decodes
  } cases[] = {
      {"arrays 128 deep", nested(Tag::Array, 128), nullptr},
      {"arrays 129 deep", nested(Tag::Array, 129), "containers nested too deep"},
      {"dictionaries 128 deep", nested(Tag::Dictionary, 128), nullptr},
      {"dictionaries 129 deep", nested(Tag::Dictionary, 129), "containers nested too deep"},
      // Only containers count as levels: a scalar inside the 128th is not a 129th.
      {"a scalar inside the 128th array", Cat({scalarInside(128), T(Tag::Null)}), nullptr},
      {"a scalar inside the 129th array", Cat({scalarInside(129), T(Tag::Null)}),
       "containers nested too deep"},
      {"no body", {}, "a body length of 0"},
      {"a descriptor value in a frame without descriptors", Cat({T(Tag::Descriptor), U32(0)}),
       kDescriptorValueWithoutDescriptors.data()},
      // The body's own value counts: an array and 2^20 - 1 elements fill the frame.
      {"2^20 values", nulls((1u << 20) - 1), nullptr},
      {"2^20 + 1 values", nulls(1u << 20), "more values than a frame may hold"},
      // An entry takes at least 5 bytes (key length and tag), an element 1.
      {"2 entries in 10 bytes",
       Cat({T(Tag::Dictionary), U32(2), Text(""), T(Tag::Null), U32(0), T(Tag::Null)}),
       "a key given twice in one dictionary"},
      {"2 entries in 9 bytes", Cat({T(Tag::Dictionary), U32(2), Text(""), T(Tag::Null), U32(0)}),
       "a count larger than the body can hold"},
      {"3 elements in 2 bytes", Cat({T(Tag::Array), U32(3), T(Tag::Null), T(Tag::Null)}),
       "a count larger than the body can hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<OwnedFd> none;
    FrameHeader header;
    const Expected<Message> decoded = DecodeFrame(Frame(c.body), none, header);
    if (c.error == nullptr) {
      EXPECT_TRUE(decoded) << decoded.error();
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), c.error);
    }
  }
}

TEST(WireFormat, DescriptorsAreClosedOnEveryErrorPath) {
  const struct {
    const char* what;
    Bytes body;
    std::uint8_t headerCount;
  } cases[] = {
      {"index out of range", Cat({T(Tag::Descriptor), U32(2)}), 2},
      {"used twice",
       Cat({T(Tag::Array), U32(2), T(Tag::Descriptor), U32(0), T(Tag::Descriptor), U32(0)}), 2},
      {"one left unused", Cat({T(Tag::Descriptor), U32(1)}), 2},
      {"fault after a descriptor was taken",
       Cat({T(Tag::Array), U32(2), T(Tag::Descriptor), U32(0), {0x7f}}), 2},
      {"count differs from the header", Cat({T(Tag::Descriptor), U32(0)}), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int raw[2];
    std::vector<OwnedFd> fds = Pipe(raw);
    FrameHeader header;
    EXPECT_FALSE(DecodeFrame(Cat({Header(c.body.size(), c.headerCount), c.body}), fds, header));
    EXPECT_FALSE(IsOpen(raw[0]));
    EXPECT_FALSE(IsOpen(raw[1]));
  }
  // And a frame that takes them keeps them open until the message goes.
  int raw[2];
  std::vector<OwnedFd> fds = Pipe(raw);
  const Bytes body =
      Cat({T(Tag::Array), U32(2), T(Tag::Descriptor), U32(1), T(Tag::Descriptor), U32(0)});
  FrameHeader header;
  Expected<Message> decoded = DecodeFrame(Frame(body, 2), fds, header);
  ASSERT_TRUE(decoded) << decoded.error();
  Message kept = *std::move(decoded);
  EXPECT_EQ(kept.Elements()[0].Descriptor(), raw[1]);
  EXPECT_TRUE(IsOpen(raw[0]));
  kept = Message();
  EXPECT_FALSE(IsOpen(raw[0]));
  EXPECT_FALSE(IsOpen(raw[1]));
}

TEST(WireFormat, EncoderRefusesWhatAPeerWouldReject) {
  Message tooDeep = Message::Array();
  for (std::size_t i = 0; i < kMaxDepth; ++i) {
    Message outer = Message::Array();
    outer.Append(tooDeep);
    tooDeep = outer;
  }
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  Message manyFds = Message::Array();
  for (std::size_t i = 0; i <= kMaxDescriptors; ++i) manyFds.Append(Message::FileDescriptor(fd));
  ::close(fd);
  Message withError = Message::Dictionary();
  withError.Set("e", Message::Error("x"));
  const struct {
    const char* what;
    Message message;
  } cases[] = {
      {"nothing", Message()},
      {"an error", withError},
      {"a connection", Message::Connection(nullptr)},
      {"a string not UTF-8", Message::String("\xFF")},
      {"nested too deep", tooDeep},
      {"too many descriptors", manyFds},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes frame = {9};
    std::vector<int> fds = {42};
    const Expected<void> encoded = EncodeFrame(c.message, 1, 0, frame, fds);
    ASSERT_FALSE(encoded);
    EXPECT_FALSE(encoded.error().empty());
    EXPECT_EQ(frame, Bytes{9}) << "left as it was";
    EXPECT_EQ(fds, std::vector<int>{42});
  }
}

// A message standing on a property-list tree and one built node by node are the same frame, and a
// frame without descriptors comes back as the same tree, numbers made as they were.
TEST(WireFormat, PropertyListTreesEncodeAsNodesDoAndDecodeBack) {
  const std::array<std::uint8_t, 16> uuid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::uint8_t bytes[] = {0, 0xff, 0x80};
  const struct {
    const char* key;
    PlistValue tree;
    Message nodes;
  } cases[] = {
      {"string", PlistValue::String("t\xC3\xA9xt"), Message::String("t\xC3\xA9xt")},
      {"int32", PlistValue::Int32(-7), Message::Int64(-7, true)},
      {"int64", PlistValue::Int64(-7), Message::Int64(-7)},
      {"uint32", PlistValue::UInt32(7), Message::UInt64(7, true)},
      {"uint64", PlistValue::UInt64(std::numeric_limits<std::uint64_t>::max()),
       Message::UInt64(std::numeric_limits<std::uint64_t>::max())},
      {"real", PlistValue::Real(-0.0), Message::Double(-0.0)},
      {"true", PlistValue::True(), Message::Bool(true)},
      {"false", PlistValue::False(), Message::Bool(false)},
      {"null", PlistValue::Null(), Message::Null()},
      {"date", PlistValue::Date(12.25), Message::Date(12.25)},
      {"data", PlistValue::Data(bytes), Message::Data(bytes)},
      {"uuid", PlistValue::Uuid(uuid), Message::Uuid(uuid)},
      {"url", PlistValue::Url("https://example.com/a"), Message::Url("https://example.com/a")},
      {"array", PlistValue::Array({PlistValue::Int32(1), PlistValue::Array({})}),
       [] {
         Message list = Message::Array();
         list.Append(Message::Int64(1, true));
         list.Append(Message::Array());
         return list;
       }()},
      {"dictionary", PlistValue::Dictionary({{"k", PlistValue::Dictionary({})}}),
       Dict("k", Message::Dictionary())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const PlistValue tree = PlistValue::Dictionary({{c.key, c.tree}});
    const Message fromTree = MessageFromPlist(tree);
    ASSERT_TRUE(MessageBuilder::Tree(fromTree)) << "stands on the tree";
    Bytes treeFrame, nodeFrame;
    std::vector<int> fds;
    ASSERT_TRUE(EncodeFrame(fromTree, 1, 0, treeFrame, fds));
    ASSERT_TRUE(EncodeFrame(Dict(c.key, c.nodes), 1, 0, nodeFrame, fds));
    EXPECT_EQ(treeFrame, nodeFrame);
    std::vector<OwnedFd> none;
    FrameHeader header;
    Expected<Message> decoded = DecodeFrame(treeFrame, none, header);
    ASSERT_TRUE(decoded) << decoded.error();
    const Message back = *std::move(decoded);
    ASSERT_TRUE(MessageBuilder::Tree(back));
    const PlistValue value = PlistFromMessage(back);
    EXPECT_TRUE(value.Equals(tree));
    const PlistValue inner = value.AsDictionary()->Get(c.key);
    if (inner.AsNumber()) {
      EXPECT_EQ(inner.AsNumber()->type(), c.tree.AsNumber()->type());
    }
    // Its message nodes, made on first look, are those of the frame.
    EXPECT_EQ(back.Get(c.key).kind(), c.nodes.kind());
    EXPECT_EQ(back.Get(c.key).MadeFrom32Bits(), c.nodes.MadeFrom32Bits());
    EXPECT_EQ(back.Get(c.key).Count(), c.nodes.Count());
  }
}

// A tree encoded into a frame and decoded back, or why either failed.
Expected<Message> ThroughFrame(const PlistValue& tree) {
  Bytes frame;
  std::vector<int> fds;
  if (Expected<void> encoded = EncodeFrame(MessageFromPlist(tree), 1, 0, frame, fds); !encoded) {
    return Unexpected(std::move(encoded).error());
  }
  std::vector<OwnedFd> none;
  FrameHeader header;
  return DecodeFrame(frame, none, header);
}

// Dictionaries on either side of the sizes where the decoder changes how it gathers entries and
// looks for repeated keys.
TEST(WireFormat, DictionariesOfEverySizeClassDecodeWhole) {
  for (const std::size_t size : {0u, 1u, 7u, 8u, 9u, 16u, 17u, 40u}) {
    SCOPED_TRACE(size);
    std::vector<std::string> keys;
    std::vector<std::string_view> views;
    std::vector<PlistValue> values;
    for (std::size_t i = 0; i < size; ++i) keys.push_back("key" + std::to_string(i));
    for (std::size_t i = 0; i < size; ++i) {
      views.push_back(keys[i]);
      values.push_back(PlistValue::Int32(static_cast<std::int32_t>(i)));
    }
    const PlistValue tree = PlistValue::Dictionary(views, values);
    Expected<Message> decoded = ThroughFrame(tree);
    ASSERT_TRUE(decoded) << decoded.error();
    const Message back = *std::move(decoded);
    EXPECT_TRUE(PlistFromMessage(back).Equals(tree));
    ASSERT_EQ(back.Entries().size(), size);
    if (size > 0) {
      EXPECT_EQ(back.Entries()[size - 1].key, keys[size - 1]) << "order kept";
    }
  }
}

// A report repeats a few short texts in every item: each is decoded once and shared. Texts that
// meet in the decoder's memory of recent ones (a thousand distinct ones do) still come back as
// themselves.
TEST(WireFormat, RepeatedShortTextsDecodeAsOneSharedString) {
  std::vector<PlistValue> texts = {PlistValue::String("Verified"), PlistValue::String("Verified")};
  for (int i = 0; i < 1000; ++i) {
    texts.push_back(PlistValue::String("Verified"));
    texts.push_back(PlistValue::String("text " + std::to_string(i)));
  }
  const PlistValue tree = PlistValue::Array(std::vector<PlistValue>(texts));
  Expected<Message> decoded = ThroughFrame(tree);
  ASSERT_TRUE(decoded) << decoded.error();
  const PlistValue back = PlistFromMessage(*decoded);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back.Equals(tree));
  const ArrayObject& list = *back.AsArray();
  EXPECT_TRUE(list.At(0).IsSameObject(list.At(1)));
}

// The limits hold for trees as for nodes.
TEST(WireFormat, EncoderRefusesTreesAPeerWouldReject) {
  PlistValue deep = PlistValue::Array({});
  for (std::size_t i = 0; i < kMaxDepth; ++i) deep = PlistValue::Array({deep});
  const PlistValue tooDeep = deep;
  const PlistValue badKey = PlistValue::Dictionary({{"\xFF", PlistValue::Null()}});
  const PlistValue badUrl = PlistValue::Array({PlistValue::Url("\xC0\xAF")});
  const PlistValue tooMany =
      PlistValue::Array(std::vector<PlistValue>(kMaxValues, PlistValue::Null()));
  for (const PlistValue* tree : {&tooDeep, &badKey, &badUrl, &tooMany}) {
    const Message m = MessageFromPlist(*tree);
    ASSERT_TRUE(MessageBuilder::Tree(m));
    Bytes frame = {9};
    std::vector<int> fds;
    const Expected<void> encoded = EncodeFrame(m, 1, 0, frame, fds);
    ASSERT_FALSE(encoded);
    EXPECT_FALSE(encoded.error().empty());
    EXPECT_EQ(frame, Bytes{9}) << "left as it was";
  }
  // One value fewer (the array itself counts) fits.
  const Message most = MessageFromPlist(
      PlistValue::Array(std::vector<PlistValue>(kMaxValues - 1, PlistValue::Null())));
  Bytes frame;
  std::vector<int> fds;
  const Expected<void> encoded = EncodeFrame(most, 1, 0, frame, fds);
  EXPECT_TRUE(encoded) << encoded.error();
}

TEST(WireFormat, HeaderLayoutIsFixed) {
  Bytes frame;
  std::vector<int> fds;
  ASSERT_TRUE(EncodeFrame(Message::Bool(true), 0x0102030405060708ull, 9, frame, fds));
  EXPECT_EQ(frame, Cat({Header(1, 0, 0x0102030405060708ull, 9), T(Tag::True)}));
  Message dict = Message::Dictionary();
  dict.Set("k", Message::Int64(1, true));
  frame.clear();
  ASSERT_TRUE(EncodeFrame(dict, 1, 0, frame, fds));
  EXPECT_EQ(frame, Frame(Cat({T(Tag::Dictionary), U32(1), Text("k"), T(Tag::Int32), U32(1)})));

  // The examples of the protocol's description, byte for byte.
  frame.clear();
  ASSERT_TRUE(EncodeFrame(Dict("Command", Message::String("Ping")), 1, 0, frame, fds));
  EXPECT_EQ(frame, (Bytes{0x51, 0x56, 0x4D, 0x46, 0x01, 0x00, 0x00, 0x00, 0x19, 0x00, 0x00,
                          0x00, 0x01, 0,    0,    0,    0,    0,    0,    0,    0,    0,
                          0,    0,    0,    0,    0,    0,    0x01, 0x01, 0x00, 0x00, 0x00,
                          0x07, 0x00, 0x00, 0x00, 0x43, 0x6F, 0x6D, 0x6D, 0x61, 0x6E, 0x64,
                          0x03, 0x04, 0x00, 0x00, 0x00, 0x50, 0x69, 0x6E, 0x67}));
  frame.clear();
  ASSERT_TRUE(EncodeFrame(Dict("XPCUtilReply", Message::Dictionary()), 1, 1, frame, fds));
  EXPECT_EQ(frame, (Bytes{0x51, 0x56, 0x4D, 0x46, 0x01, 0x00, 0x00, 0x00, 0x1A, 0x00, 0x00,
                          0x00, 0x01, 0,    0,    0,    0,    0,    0,    0,    0x01, 0,
                          0,    0,    0,    0,    0,    0,    0x01, 0x01, 0x00, 0x00, 0x00,
                          0x0C, 0x00, 0x00, 0x00, 0x58, 0x50, 0x43, 0x55, 0x74, 0x69, 0x6C,
                          0x52, 0x65, 0x70, 0x6C, 0x79, 0x01, 0x00, 0x00, 0x00, 0x00}));
}

}  // namespace
}  // namespace qv::platform::wire
