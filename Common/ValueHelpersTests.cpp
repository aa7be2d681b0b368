#include "Common/ValueHelpers.h"

#include <gtest/gtest.h>

#include <locale>
#include <string>

#include "Common/TestFakes.h"

namespace qv {
namespace {

using ValueHelpers = testing::FakePlatform;

// The fixed start of a report; the expected kind, the actual kind and the call stack follow it and
// vary by case.
constexpr std::string_view kWrongType = "*** ERROR *** Object is wrong type.  Expected: ";

// "Digits" holds text that looks like a number, to show that the number getters do not parse
// strings, while "Word" is text that boolean coercion accepts.
PlistValue Sample() {
  return PlistValue::MutableDictionary({
      {"Dict", PlistValue::Dictionary({{"k", PlistValue::Int32(1)}})},
      {"List", PlistValue::Array({PlistValue::Int32(1)})},
      {"When", PlistValue::Date(10)},
      {"Count", PlistValue::Int32(3)},
      {"Flag", PlistValue::True()},
      {"Real", PlistValue::Real(3.7)},
      {"Negative", PlistValue::Real(-3.7)},
      {"Digits", PlistValue::String("12")},
      {"Word", PlistValue::String("yes")},
  });
}

TEST_F(ValueHelpers, GettersReadTheWantedKind) {
  const PlistValue d = Sample();
  // Identity is checked, not just equality: the getter shares the stored object rather than
  // copying it.
  EXPECT_TRUE(DictionaryForKey(d, "Dict").IsSameObject(d.AsDictionary()->Get("Dict")));
  EXPECT_TRUE(ArrayForKey(d, "List"));
  EXPECT_TRUE(DateForKey(d, "When"));
  EXPECT_TRUE(NumberForKey(d, "Flag").IsSameObject(PlistValue::True())) << "a boolean passes";
  EXPECT_EQ(IntegerForKey(d, "Count"), 3);
  EXPECT_EQ(IntegerForKey(d, "Flag"), 1);
  // Fractions drop toward zero, so 3.7 gives 3 and -3.7 gives -3; rounding down would give -4 for
  // the second.
  EXPECT_EQ(IntegerForKey(d, "Real"), 3);
  EXPECT_EQ(IntegerForKey(d, "Negative"), -3);
  EXPECT_TRUE(BoolForKey(d, "Word"));
  // This key takes KeyRef's PlistValue constructor, where the literals above take the C string
  // one.
  EXPECT_TRUE(BoolForKey(d, PlistValue::String("Flag")));
  EXPECT_TRUE(Lines().empty());
}

TEST_F(ValueHelpers, MissingDictionaryKeyOrValueReadsAsNothingUnreported) {
  const PlistValue d = Sample();
  // A null C string and an empty PlistValue reach KeyRef through different constructors, and both
  // must count as an absent key.
  const char* absentKey = nullptr;
  EXPECT_FALSE(DictionaryForKey(PlistValue(), "Dict"));
  EXPECT_FALSE(DictionaryForKey(d, absentKey));
  EXPECT_FALSE(DictionaryForKey(d, PlistValue()));
  EXPECT_FALSE(ArrayForKey(d, "Missing"));
  EXPECT_FALSE(DateForKey(PlistValue(), absentKey));
  EXPECT_EQ(IntegerForKey(d, "Missing"), 0);
  EXPECT_FALSE(BoolForKey(PlistValue(), "Flag"));
  EXPECT_FALSE(DictionaryForKeyCreating(PlistValue(), "Dict"));
  EXPECT_FALSE(DictionaryForKeyCreating(d, absentKey));
  EXPECT_TRUE(Lines().empty());
}

TEST_F(ValueHelpers, WrongKindIsReportedOnceWithItsKindsAndCallStack) {
  // A fixed call stack makes the "From:" part of the report predictable, so whole lines can be
  // compared.
  process.callStack = {"0# qv::Reader() at Reader.cpp:7"};
  const PlistValue d = Sample();
  struct Case {
    PlistValue (*get)(const PlistValue&, KeyRef);
    const char* key;
    const char* expected;
    const char* got;
  } cases[] = {
      {DictionaryForKey, "List", "Dictionary", "Array"},
      {ArrayForKey, "Dict", "Array", "Dictionary"},
      {DateForKey, "Count", "Date", "Number"},
      {NumberForKey, "Digits", "Number", "String"},
  };
  for (const Case& c : cases) {
    // Lines pile up over the loop, so each case is measured against the count just before its own
    // call.
    const std::size_t before = Lines().size();
    EXPECT_FALSE(c.get(d, c.key)) << c.key;
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), before + 1) << c.key;
    EXPECT_EQ(lines.back(), std::string(kWrongType) + c.expected + "  Got: " + c.got +
                                "  From: ( \"0# qv::Reader() at Reader.cpp:7\" )");
  }
  // IntegerForKey reads through NumberForKey, so the string "12" is reported and yields 0. That
  // report is the fifth, after one from each of the four cases above.
  EXPECT_EQ(IntegerForKey(d, "Digits"), 0);
  EXPECT_EQ(Lines().size(), 5u);
}

TEST_F(ValueHelpers, DictionaryForKeyCreatingMakesTheEntryOnce) {
  const PlistValue d = Sample();
  const PlistValue made = DictionaryForKeyCreating(d, "New");
  ASSERT_TRUE(made);
  EXPECT_TRUE(made.IsMutable());
  EXPECT_TRUE(made.AsDictionary()->IsEmpty());
  // The second call has to find the entry stored by the first; a new dictionary here would lose
  // whatever a caller had put in the earlier one.
  EXPECT_TRUE(DictionaryForKeyCreating(d, "New").IsSameObject(made));
  EXPECT_TRUE(d.AsDictionary()->Get("New").IsSameObject(made));

  EXPECT_FALSE(DictionaryForKeyCreating(d, "Word"));
  EXPECT_EQ(Lines().size(), 1u) << "a string under the key is reported";
  EXPECT_TRUE(d.AsDictionary()->Get("Word").IsExactly(PlistKind::String)) << "and left in place";
}

TEST_F(ValueHelpers, SetIfNonEmptyKey) {
  const PlistValue d = PlistValue::MutableDictionary({{"Kept", PlistValue::Int32(1)}});
  // Each of these four calls breaks a condition for storing: an empty key, an absent value for an
  // existing entry, an absent value for a new one, and no dictionary. The comparison below shows
  // that "Kept" survived and nothing was added.
  SetIfNonEmptyKey(d, "", PlistValue::Int32(2));
  SetIfNonEmptyKey(d, "Kept", PlistValue());
  SetIfNonEmptyKey(d, "Absent", PlistValue());
  SetIfNonEmptyKey(PlistValue(), "Any", PlistValue::Int32(3));
  EXPECT_TRUE(d.Equals(PlistValue::Dictionary({{"Kept", PlistValue::Int32(1)}})));
  SetIfNonEmptyKey(d, "Empty", PlistValue::String(""));
  EXPECT_TRUE(d.AsDictionary()->Get("Empty").Equals(PlistValue::String("")));
}

TEST_F(ValueHelpers, SafeEqualityTolaratesNothing) {
  EXPECT_TRUE(SafeEqual(PlistValue(), PlistValue()));
  // Nothing and a stored zero are different values, whichever side they are on.
  EXPECT_FALSE(SafeEqual(PlistValue(), PlistValue::Int32(0)));
  EXPECT_FALSE(SafeEqual(PlistValue::Int32(0), PlistValue()));
  EXPECT_TRUE(SafeEqual(PlistValue::Date(5), PlistValue::Date(5)));
  EXPECT_TRUE(SafeEqualStrings(PlistValue(), PlistValue()));
  // The two strings are stored differently, one from UTF-8 and one from UTF-16, yet compare by
  // their characters.
  EXPECT_TRUE(SafeEqualStrings(PlistValue::String("a"), PlistValue::StringFromUtf16(u"a")));
  EXPECT_FALSE(SafeEqualStrings(PlistValue::String("a"), PlistValue::String("A")));
  EXPECT_FALSE(SafeEqualStrings(PlistValue::String("a"), PlistValue()));
}

TEST_F(ValueHelpers, AssignCopyKeepsTheHeldObjectAndCopiesOthers) {
  const PlistValue name = PlistValue::String("QVR_Profiles");
  PlistValue slot;
  AssignCopy(slot, name);
  EXPECT_TRUE(slot.IsSameObject(name)) << "a fixed string is its own copy";
  AssignCopy(slot, name);
  EXPECT_TRUE(slot.IsSameObject(name));

  const PlistValue changing = PlistValue::MutableDictionary({{"a", PlistValue::Int32(1)}});
  AssignCopy(slot, changing);
  EXPECT_FALSE(slot.IsSameObject(changing));
  EXPECT_FALSE(slot.IsMutable());
  changing.AsMutableDictionary()->Set("b", PlistValue::Int32(2));
  EXPECT_EQ(slot.AsDictionary()->Count(), 1u);

  AssignCopy(slot, PlistValue());
  EXPECT_FALSE(slot);

  // A mutable value held already is kept as it is: its copy would be a new object.
  slot = changing;
  AssignCopy(slot, changing);
  EXPECT_TRUE(slot.IsSameObject(changing));

  // The new value lives only inside the old one: it is copied before the old one is let go (the
  // address sanitizer sees a use after free otherwise).
  slot =
      PlistValue::MutableArray({PlistValue::MutableDictionary({{"k", PlistValue::String("v")}})});
  AssignCopy(slot, slot.AsArray()->At(0));
  EXPECT_TRUE(slot.Equals(PlistValue::Dictionary({{"k", PlistValue::String("v")}})));
  EXPECT_FALSE(slot.IsMutable());
}

// A locale that groups thousands with a comma, as many do.
struct Grouping final : std::numpunct<char> {
  char do_thousands_sep() const override { return ','; }
  // The string holds the character with value 3, not the digit '3': groups of three, which would
  // turn 1234567 into "1,234,567" in stream output.
  std::string do_grouping() const override { return "\3"; }
};

TEST_F(ValueHelpers, LocalizedIntegersAreNeverGrouped) {
  const std::locale previous =
      std::locale::global(std::locale(std::locale::classic(), new Grouping));
  EXPECT_EQ(LocalizedInteger(1234567), "1234567");
  EXPECT_EQ(LocalizedUnsigned(9876543210u), "9876543210");
  std::locale::global(previous);
}

TEST_F(ValueHelpers, TextHelpers) {
  EXPECT_EQ(LocalizedInteger(1234567), "1234567");
  EXPECT_EQ(LocalizedInteger(-42), "-42");
  // INT64_MIN has no positive counterpart in its type, so code that negated first and then wrote
  // the digits would overflow here.
  EXPECT_EQ(LocalizedInteger(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(LocalizedUnsigned(UINT64_MAX), "18446744073709551615");
  // Without a list "%%" and "%d" stay as written; with one, below, "%%" shrinks to "%" and "%d"
  // becomes 7.
  EXPECT_EQ(FormatWithArguments("100%% of %d", std::nullopt), "100%% of %d");
  const std::array<FormatArg, 1> list{FormatArg(7)};
  EXPECT_EQ(FormatWithArguments("100%% of %d", FormatArgs(list)), "100% of 7");
}

}  // namespace
}  // namespace qv
