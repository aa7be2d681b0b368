#include "platform/desktop/BusValues.h"

#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/values/ErrorValue.h"
#include "tests/BusMessageFactory.h"

// The form of values in D-Bus messages is a promise to peers written in other languages: each
// case is read back with sd-bus's own calls, never with ReadBusValue, so a change of the form made
// to the writer and the reader alike still fails here.

namespace qv::platform {
namespace {

using qv::testing::MessageFactory;

// A signal message, sealed and rewound for reading once `fill` has written its body.
class Message {
 public:
  explicit Message(const std::function<int(sd_bus_message*)>& fill) {
    int r = sd_bus_message_new_signal(MessageFactory(), &m_, "/org/example/Values",
                                      "org.example.Values", "Posted");
    if (r >= 0) r = fill(m_);
    if (r >= 0) r = sd_bus_message_seal(m_, 1, 0);
    if (r >= 0) r = sd_bus_message_rewind(m_, 1);
    ok_ = r >= 0;
  }
  ~Message() { sd_bus_message_unref(m_); }
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  bool ok() const { return ok_; }
  sd_bus_message* get() const { return m_; }
  // The signature of the whole body, as a peer's reader sees it.
  std::string Signature() const {
    const char* s = sd_bus_message_get_signature(m_, 1);
    return s != nullptr ? s : "";
  }
  // The contents signature of the variant at the read position.
  std::string VariantContents() const {
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(m_, &type, &contents) <= 0 || type != 'v')
      return "<not a variant>";
    return contents != nullptr ? contents : "";
  }
  bool AtEnd() const { return sd_bus_message_at_end(m_, 1) > 0; }

 private:
  sd_bus_message* m_ = nullptr;
  bool ok_ = false;
};

Message Written(const PlistValue& value) {
  return Message([&value](sd_bus_message* m) { return AppendBusVariant(m, value); });
}

constexpr double kUnixTimeOf2001 = 978307200.0;  // 2001-01-01 00:00:00 UTC

const std::array<std::uint8_t, 16> kUuid = {0xE6, 0x21, 0xE1, 0xF8, 0xC3, 0x6C, 0x49, 0x5A,
                                            0x93, 0xFC, 0x0C, 0x24, 0x7A, 0x3E, 0x6E, 0x5F};

// Reads a tagged pair ("<tag>", <s text>) from the variant at the read position.
void ExpectTaggedText(sd_bus_message* m, const char* tag, const std::string& text) {
  const char* readTag = nullptr;
  const char* readText = nullptr;
  ASSERT_GE(sd_bus_message_read(m, "v", "(sv)", &readTag, "s", &readText), 0);
  EXPECT_STREQ(readTag, tag);
  EXPECT_EQ(std::string(readText), text);
}

// Reads a variant holding one basic value of `type` and expects `expected`.
template <typename T>
std::function<void(sd_bus_message*)> ReadsBasic(const char* type, T expected) {
  return [type, expected](sd_bus_message* m) {
    T v{};
    ASSERT_GE(sd_bus_message_read(m, "v", type, &v), 0);
    if constexpr (std::is_same_v<T, const char*>) {
      EXPECT_STREQ(v, expected);
    } else {
      EXPECT_EQ(v, expected);
    }
  };
}

struct WrittenCase {
  const char* kind;
  PlistValue value;
  const char* contents;                           // the variant's signature
  std::function<void(sd_bus_message*)> readBack;  // sd-bus reads of the variant, and checks
};

TEST(BusValues, EveryKindTravelsInTheDocumentedForm) {
  const std::uint8_t bytes[] = {0, 1, 0xFF};
  const ErrorValue error = ErrorValue::Make("org.example.Errors", 7);
  const std::vector<WrittenCase> cases = {
      {"unsigned 32-bit", PlistValue::UInt32(4000000000u), "u",
       ReadsBasic("u", std::uint32_t{4000000000u})},
      {"signed 32-bit", PlistValue::Int32(-2), "i", ReadsBasic("i", std::int32_t{-2})},
      {"signed 64-bit", PlistValue::Int64(-5000000000), "x",
       ReadsBasic("x", std::int64_t{-5000000000})},
      {"unsigned 64-bit", PlistValue::UInt64(18000000000000000000u), "t",
       ReadsBasic("t", std::uint64_t{18000000000000000000u})},
      {"floating", PlistValue::Real(-2.5), "d", ReadsBasic("d", -2.5)},
      {"true", PlistValue::True(), "b", ReadsBasic("b", 1)},
      {"false", PlistValue::False(), "b", ReadsBasic("b", 0)},
      {"string", PlistValue::String("caf\xC3\xA9 \"quoted\""), "s",
       ReadsBasic("s", static_cast<const char*>("caf\xC3\xA9 \"quoted\""))},
      {"data", PlistValue::Data(bytes), "ay",
       [](sd_bus_message* m) {
         ASSERT_GE(sd_bus_message_enter_container(m, 'v', "ay"), 0);
         const void* read = nullptr;
         std::size_t size = 0;
         ASSERT_GE(sd_bus_message_read_array(m, 'y', &read, &size), 0);
         const auto* begin = static_cast<const std::uint8_t*>(read);
         EXPECT_EQ(std::vector<std::uint8_t>(begin, begin + size),
                   (std::vector<std::uint8_t>{0, 1, 0xFF}));
         ASSERT_GE(sd_bus_message_exit_container(m), 0);
       }},
      {"date", PlistValue::Date(123456789.5), "(sv)",
       [](sd_bus_message* m) {
         const char* tag = nullptr;
         double unix = 0;
         ASSERT_GE(sd_bus_message_read(m, "v", "(sv)", &tag, "d", &unix), 0);
         EXPECT_STREQ(tag, "date");
         EXPECT_EQ(unix, kUnixTimeOf2001 + 123456789.5);  // seconds since 1970
       }},
      {"date before 1970", PlistValue::Date(-kUnixTimeOf2001 - 86400), "(sv)",
       [](sd_bus_message* m) {
         const char* tag = nullptr;
         double unix = 0;
         ASSERT_GE(sd_bus_message_read(m, "v", "(sv)", &tag, "d", &unix), 0);
         EXPECT_EQ(unix, -86400.0);
       }},
      {"UUID", PlistValue::Uuid(kUuid), "(sv)",
       [](sd_bus_message* m) {
         ExpectTaggedText(m, "uuid", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
       }},
      {"URL", PlistValue::Url("https://example.com/a?b=c"), "(sv)",
       [](sd_bus_message* m) { ExpectTaggedText(m, "url", "https://example.com/a?b=c"); }},
      {"null", PlistValue::Null(), "(sv)",
       [](sd_bus_message* m) { ExpectTaggedText(m, "null", ""); }},
      {"error value", error.AsValue(), "(sv)",
       [error](sd_bus_message* m) { ExpectTaggedText(m, "error", error.Description()); }},
      {"opaque object", PlistValue::Opaque("Widget", "a widget"), "(sv)",
       [](sd_bus_message* m) {
         ExpectTaggedText(m, "opaque", PlistValue::Opaque("Widget", "a widget").Description());
       }},
      {"dictionary",
       PlistValue::Dictionary({{"Inner", PlistValue::False()}, {"N", PlistValue::Int32(3)}}),
       "a{sv}",
       [](sd_bus_message* m) {
         const char* first = nullptr;
         const char* second = nullptr;
         int inner = 1;
         std::int32_t n = 0;
         ASSERT_GE(sd_bus_message_read(m, "v", "a{sv}", 2, &first, "b", &inner, &second, "i", &n),
                   0);
         EXPECT_STREQ(first, "Inner");
         EXPECT_EQ(inner, 0);
         EXPECT_STREQ(second, "N");
         EXPECT_EQ(n, 3);
       }},
      {"array", PlistValue::Array({PlistValue::Int32(1), PlistValue::String("two")}), "av",
       [](sd_bus_message* m) {
         std::int32_t one = 0;
         const char* two = nullptr;
         ASSERT_GE(sd_bus_message_read(m, "v", "av", 2, "i", &one, "s", &two), 0);
         EXPECT_EQ(one, 1);
         EXPECT_STREQ(two, "two");
       }},
      {"empty array", PlistValue::Array({}), "av",
       [](sd_bus_message* m) {
         ASSERT_GE(sd_bus_message_enter_container(m, 'v', "av"), 0);
         ASSERT_GE(sd_bus_message_enter_container(m, 'a', "v"), 0);
         EXPECT_GT(sd_bus_message_at_end(m, 0), 0);
         ASSERT_GE(sd_bus_message_exit_container(m), 0);
         ASSERT_GE(sd_bus_message_exit_container(m), 0);
       }},
      {"nothing", PlistValue(), "s", ReadsBasic("s", static_cast<const char*>(""))},
  };
  for (const WrittenCase& c : cases) {
    SCOPED_TRACE(c.kind);
    const Message m = Written(c.value);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m.Signature(), "v");
    EXPECT_EQ(m.VariantContents(), c.contents);
    c.readBack(m.get());
    EXPECT_TRUE(m.AtEnd());
  }
}

TEST(BusValues, AUserInfoIsADictionaryOfVariantsAndNoneIsAnEmptyOne) {
  const Message none([](sd_bus_message* m) { return AppendBusDictionary(m, PlistValue()); });
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.Signature(), "a{sv}");
  ASSERT_GE(sd_bus_message_enter_container(none.get(), 'a', "{sv}"), 0);
  EXPECT_GT(sd_bus_message_at_end(none.get(), 0), 0);

  const Message some([](sd_bus_message* m) {
    return AppendBusDictionary(m, PlistValue::Dictionary({{"UID", PlistValue::UInt32(1000)},
                                                          {"Message", PlistValue::String("x")}}));
  });
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(some.Signature(), "a{sv}");
  const char* uidKey = nullptr;
  const char* messageKey = nullptr;
  const char* message = nullptr;
  std::uint32_t uid = 0;
  ASSERT_GE(
      sd_bus_message_read(some.get(), "a{sv}", 2, &uidKey, "u", &uid, &messageKey, "s", &message),
      0);
  EXPECT_STREQ(uidKey, "UID");
  EXPECT_EQ(uid, 1000u);
  EXPECT_STREQ(messageKey, "Message");
  EXPECT_STREQ(message, "x");
}

TEST(BusValues, TextTheBusWouldRefuseIsMendedBeforeItIsSent) {
  const std::string broken("a\xFF\0b\xC3", 5);  // an invalid byte, a NUL, a sequence cut short
  const Message m([&broken](sd_bus_message* message) {
    return AppendBusDictionary(
        message, PlistValue::Dictionary(
                     {{"Broken", PlistValue::String(broken)}, {"key\xFE", PlistValue::Int32(1)}}));
  });
  ASSERT_TRUE(m.ok());
  const char* brokenKey = nullptr;
  const char* mended = nullptr;
  const char* mendedKey = nullptr;
  std::int32_t one = 0;
  ASSERT_GE(
      sd_bus_message_read(m.get(), "a{sv}", 2, &brokenKey, "s", &mended, &mendedKey, "i", &one), 0);
  EXPECT_STREQ(brokenKey, "Broken");
  EXPECT_STREQ(mended,
               "a\xEF\xBF\xBD\xEF\xBF\xBD"
               "b\xEF\xBF\xBD");
  EXPECT_STREQ(mendedKey, "key\xEF\xBF\xBD");
  EXPECT_EQ(BusSafeText(broken),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_EQ(BusSafeText("caf\xC3\xA9 \xF0\x9F\x98\x80"), "caf\xC3\xA9 \xF0\x9F\x98\x80");
}

TEST(BusValues, ContainersDeeperThanTheLimitGoAsTheirDescriptionText) {
  PlistValue deep = PlistValue::Int32(7);
  for (int level = 0; level < 40; ++level) deep = PlistValue::Array({deep});
  const Message m = Written(deep);
  ASSERT_TRUE(m.ok());
  // Each level is an array of variants; the level at the limit is a string.
  std::size_t levels = 0;
  for (;;) {
    char type = 0;
    const char* contents = nullptr;
    ASSERT_GT(sd_bus_message_peek_type(m.get(), &type, &contents), 0);
    ASSERT_EQ(type, 'v');
    if (std::string(contents) != "av") {
      EXPECT_EQ(std::string(contents), "s");
      const char* text = nullptr;
      ASSERT_GE(sd_bus_message_read(m.get(), "v", "s", &text), 0);
      EXPECT_EQ(std::string(text).front(), '(');
      break;
    }
    ASSERT_GE(sd_bus_message_enter_container(m.get(), 'v', "av"), 0);
    ASSERT_GE(sd_bus_message_enter_container(m.get(), 'a', "v"), 0);
    ++levels;
  }
  EXPECT_EQ(levels, kMaxBusNesting);
}

// What peers send that no writer of ours makes reads as its nearest kind.
struct ForeignCase {
  const char* signature;
  std::function<int(sd_bus_message*)> append;
  PlistValue expected;  // nothing: left out
};

TEST(BusValues, ForeignValuesReadAsTheirNearestKind) {
  const auto basic = [](const char* signature, auto... values) {
    return [=](sd_bus_message* m) { return sd_bus_message_append(m, signature, values...); };
  };
  const std::vector<ForeignCase> cases = {
      {"y", basic("y", 200), PlistValue::UInt32(200)},
      {"n", basic("n", -3), PlistValue::Int32(-3)},
      {"q", basic("q", 65535), PlistValue::UInt32(65535)},
      {"o", basic("o", "/a/b"), PlistValue::String("/a/b")},
      {"g", basic("g", "a{sv}"), PlistValue::String("a{sv}")},
      {"(is)", basic("(is)", 1, "one"),
       PlistValue::Array({PlistValue::Int32(1), PlistValue::String("one")})},
      {"a{ii}", basic("a{ii}", 2, 1, 1, 2, 2), PlistValue::Dictionary({})},
      {"a{os}", basic("a{os}", 1, "/p", "x"),
       PlistValue::Dictionary({{"/p", PlistValue::String("x")}})},
      {"as", basic("as", 2, "a", "b"),
       PlistValue::Array({PlistValue::String("a"), PlistValue::String("b")})},
      {"v", basic("v", "u", 9u), PlistValue::UInt32(9)},
      {"(sv) unknown tag", basic("(sv)", "colour", "i", 5),
       PlistValue::Array({PlistValue::String("colour"), PlistValue::Int32(5)})},
      {"(sv) date", basic("(sv)", "date", "d", kUnixTimeOf2001 + 60.0), PlistValue::Date(60.0)},
      {"(sv) uuid not a UUID", basic("(sv)", "uuid", "s", "not-hex"),
       PlistValue::String("not-hex")},
      {"(sv) uuid lower case", basic("(sv)", "uuid", "s", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f"),
       PlistValue::Uuid(kUuid)},
      {"(sv) null", basic("(sv)", "null", "s", ""), PlistValue::Null()},
  };
  for (const ForeignCase& c : cases) {
    SCOPED_TRACE(c.signature);
    const Message m(c.append);
    ASSERT_TRUE(m.ok());
    bool ok = false;
    const PlistValue read = ReadBusValue(m.get(), &ok);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(m.AtEnd());
    EXPECT_TRUE(read.Equals(c.expected)) << read.Description();
  }
}

}  // namespace
}  // namespace qv::platform
