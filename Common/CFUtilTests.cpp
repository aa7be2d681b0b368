#include "Common/CFUtil.h"

#include <gtest/gtest.h>

#include <string>

#include "Common/TestFakes.h"

namespace qv {
namespace {

using CFUtil = testing::FakePlatform;

// Strings must match a whole word, with case ignored, and numbers are compared with zero as
// numbers. Cutting 0.5 down to an integer would wrongly give false.
TEST_F(CFUtil, CoerceBoolTable) {
  struct Case {
    const char* name;
    PlistValue value;
    bool expected;
  } cases[] = {
      {"nothing", {}, false},
      {"true", PlistValue::True(), true},
      {"false", PlistValue::False(), false},
      {"YES", PlistValue::String("YES"), true},
      {"y", PlistValue::String("y"), true},
      {"On", PlistValue::String("On"), true},
      {"enabled", PlistValue::String("enabled"), true},
      {"EnAbLe", PlistValue::String("EnAbLe"), true},
      {"1", PlistValue::String("1"), true},
      {"true word", PlistValue::String("tRUE"), true},
      {"leading blank", PlistValue::String(" YES"), false},
      {"trailing blank", PlistValue::String("YES "), false},
      {"NO", PlistValue::String("NO"), false},
      {"0", PlistValue::String("0"), false},
      {"2", PlistValue::String("2"), false},
      {"T", PlistValue::String("T"), false},
      {"prefix of a word", PlistValue::String("ENABL"), false},
      {"empty string", PlistValue::String(""), false},
      {"number 1", PlistValue::Int32(1), true},
      {"number -1", PlistValue::Int64(-1), true},
      {"number 2", PlistValue::UInt32(2), true},
      {"number 0.5", PlistValue::Real(0.5), true},
      {"number 0", PlistValue::Int64(0), false},
      {"number 0.0", PlistValue::Real(0.0), false},
      {"unsigned 2^64-1", PlistValue::UInt64(UINT64_MAX), true},
  };
  for (const Case& c : cases) EXPECT_EQ(CoerceBool(c.value), c.expected) << c.name;
  // Nothing, booleans, strings and numbers each have a branch of their own in CoerceBool(), so
  // CheckedTypeRef() is not reached and cannot report.
  EXPECT_TRUE(Lines().empty()) << "none of these is a mismatch";
}

TEST_F(CFUtil, CoerceBoolReportsOtherKindsOnceAndGivesFalse) {
  const PlistValue others[] = {
      PlistValue::Date(0),        PlistValue::Array({}),
      PlistValue::Dictionary({}), PlistValue::Data(std::vector<std::uint8_t>{}),
      PlistValue::Null(),         PlistValue::Uuid({}),
      PlistValue::Url("file:///")};
  for (const PlistValue& value : others) {
    const std::size_t before = Lines().size();
    EXPECT_FALSE(CoerceBool(value)) << value.KindName();
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), before + 1) << value.KindName();
    EXPECT_EQ(lines.back(), "*** ERROR *** Data is of unexpected type.  Wanted: Boolean  Got: " +
                                std::string(value.KindName()));
  }
}

TEST_F(CFUtil, ExactKindTests) {
  EXPECT_TRUE(IsString(PlistValue::String("")));
  EXPECT_TRUE(IsNumber(PlistValue::Real(1)));
  EXPECT_FALSE(IsNumber(PlistValue::True())) << "a boolean is not a number";
  EXPECT_TRUE(IsDictionary(PlistValue::MutableDictionary()));
  EXPECT_FALSE(IsDictionary(PlistValue::Array({})));
  EXPECT_FALSE(IsString(PlistValue()));
  // This asks whether a value came back, not whether the boolean is true.
  EXPECT_TRUE(CheckedTypeRef(PlistValue::True(), PlistKind::Boolean));
  EXPECT_FALSE(CheckedTypeRef(PlistValue(), PlistKind::Boolean));
  EXPECT_TRUE(Lines().empty());
}

TEST_F(CFUtil, MakeInt32NumberIsASigned32BitNumber) {
  const PlistValue n = MakeInt32Number(-7);
  ASSERT_TRUE(IsNumber(n));
  EXPECT_EQ(n.AsNumber()->type(), NumberType::SInt32);
  EXPECT_EQ(n.IntegerValue(), -7);
}

TEST_F(CFUtil, Utf8ViewPointsIntoUtf8StorageWithoutCopying) {
  const PlistValue s = PlistValue::String("caf\xC3\xA9");
  Utf8View view(s);
  const char* text = view.Text();
  // The same address proves that nothing was copied; equal text alone would not.
  EXPECT_EQ(text, s.AsString()->Utf8Storage());
  EXPECT_FALSE(view.OwnsText());
  EXPECT_EQ(view.Text(), text) << "a later request hands back the same pointer";

  Utf8View empty(PlistValue::String(""));
  ASSERT_NE(empty.Text(), nullptr) << "an empty string has an empty text, not none";
  EXPECT_STREQ(empty.Text(), "");
}

TEST_F(CFUtil, Utf8ViewConvertsUtf16StorageIntoItsOwnBuffer) {
  // The last character takes two UTF-16 units and becomes four bytes of UTF-8, so the conversion
  // has to join the pair.
  Utf8View view(PlistValue::StringFromUtf16(u"caf\u00e9 \U0001F600"));
  const char* text = view.Text();
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "caf\xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_TRUE(view.OwnsText());
  EXPECT_EQ(view.Text(), text) << "converted once: a later request hands back the same buffer";
  // A second request must return before Text() resets its ownership flag. Otherwise the view would
  // forget that it owns the buffer and never free it.
  EXPECT_TRUE(view.OwnsText());
  EXPECT_TRUE(Lines().empty());
}

TEST_F(CFUtil, Utf8ViewOfAnUnconvertibleStringGivesNoTextAndTwoAssertions) {
  // The second unit is half of a surrogate pair without its partner, which has no UTF-8 form, so
  // the conversion fails.
  const char16_t lone[] = {u'a', 0xDC00};
  Utf8View view(PlistValue::StringFromUtf16(std::u16string_view(lone, 2)));
  EXPECT_EQ(view.Text(), nullptr);
  EXPECT_FALSE(view.OwnsText());
  const auto lines = Lines();
  // One call reports the failed conversion and then the missing text. The failure is not
  // remembered, so another call to Text() here would add two more lines.
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines)
    EXPECT_EQ(line.rfind("*** ERROR *** Assertion Failed.  File: Common/CFUtil  Line: ", 0), 0u)
        << line;
  EXPECT_NE(lines[0], lines[1]) << "two different checks";
}

}  // namespace
}  // namespace qv
