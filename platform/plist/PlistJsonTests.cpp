#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/plist/PlistFile.h"

namespace qv {
namespace {

std::string Json(const PlistValue& value) {
  std::string out;
  const Expected<void> written = WritePlistJson(value, out);
  EXPECT_TRUE(written) << written.error();
  return out;
}

TEST(PlistJsonWrite, WritesEveryKindInJsonTerms) {
  const std::vector<std::uint8_t> bytes{0x00, 0xFF, 0x10, 0x20};
  struct Case {
    PlistValue value;
    const char* json;
  };
  const Case cases[] = {
      {PlistValue::String("plain"), "\"plain\"\n"},
      {PlistValue::String("q\"b\\n\nt\tc\x01 \xC3\xA9"),
       "\"q\\\"b\\\\n\\nt\\tc\\u0001 \xC3\xA9\"\n"},
      {PlistValue::StringFromUtf16(std::u16string_view(u"zero\0x", 6)), "\"zero\\u0000x\"\n"},
      {PlistValue::Int64(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808\n"},
      {PlistValue::UInt64(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615\n"},
      {PlistValue::Real(0.1), "0.1\n"},
      {PlistValue::Real(std::nan("")), "null\n"},
      {PlistValue::Real(-INFINITY), "null\n"},
      {PlistValue::True(), "true\n"},
      {PlistValue::Null(), "null\n"},
      {PlistValue::Date(0.5), "\"2001-01-01T00:00:00Z\"\n"},
      {PlistValue::Date(-0.5), "\"2000-12-31T23:59:59Z\"\n"},
      {PlistValue::Data(bytes), "\"AP8QIA==\"\n"},
      {PlistValue::Url("https://example.com/a"), "\"https://example.com/a\"\n"},
      {PlistValue::Dictionary({}), "{}\n"},
      {PlistValue::Array({}), "[]\n"},
      {PlistValue::Dictionary(
           {{"b", PlistValue::Int32(1)},
            {"a", PlistValue::Array({PlistValue::False(), PlistValue::String("x")})}}),
       "{\n  \"b\": 1,\n  \"a\": [\n    false,\n    \"x\"\n  ]\n}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Json(c.value), c.json) << c.value.Description();
}

// Plain text is passed over several bytes at a time: a character to escape, or one past ASCII,
// is seen wherever it stands in a long string.
TEST(PlistJsonWrite, EscapesACharacterWhereverItStandsInALongString) {
  const struct {
    const char* text;
    const char* json;
  } characters[] = {{"\"", "\\\""}, {"\\", "\\\\"},   {"\n", "\\n"},           {"\x1F", "\\u001f"},
                    {" ", " "},     {"\x7F", "\x7F"}, {"\xC3\xA9", "\xC3\xA9"}};
  for (const auto& c : characters) {
    for (std::size_t at = 0; at <= 16; ++at) {
      const std::string before(at, 'a');
      const std::string after(16 - at, 'b');
      EXPECT_EQ(Json(PlistValue::String(before + c.text + after)),
                "\"" + before + c.json + after + "\"\n")
          << c.json << " at " << at;
    }
  }
}

// Each level indents by two spaces however deep it goes.
TEST(PlistJsonWrite, IndentsDeepNesting) {
  constexpr int kDepth = 24;
  PlistValue value = PlistValue::Array({PlistValue::True(), PlistValue::False()});
  for (int d = 1; d < kDepth; ++d) value = PlistValue::Array({value});
  std::string json;
  for (int d = 0; d < kDepth; ++d) json += "[\n" + std::string(2 * (d + 1), ' ');
  json += "true,\n" + std::string(2 * kDepth, ' ') + "false";
  for (int d = kDepth - 1; d >= 0; --d) json += "\n" + std::string(2 * d, ' ') + "]";
  EXPECT_EQ(Json(value), json + "\n");
}

TEST(PlistJsonWrite, ValuesWithNoJsonFormFailByKeyPathAndLeaveTheOutput) {
  struct Case {
    PlistValue value;
    const char* why;
  };
  const char16_t lone[] = {u'a', 0xD800, 0};
  const Case cases[] = {
      {PlistValue::Dictionary(
           {{"k", PlistValue::Array({PlistValue::Int32(1), PlistValue::Opaque("Thing", "t")})}}),
       "/k/1: Opaque values have no JSON form"},
      {PlistValue::StringFromUtf16(lone),
       "string holds an unpaired UTF-16 surrogate, which has no UTF-8 form"},
      {PlistValue::Date(1e12), "date is outside years 1 to 9999"},
  };
  for (const Case& c : cases) {
    std::string out = "kept";
    const Expected<void> written = WritePlistJson(c.value, out);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), c.why);
    EXPECT_EQ(out, "kept");
  }
}

}  // namespace
}  // namespace qv
