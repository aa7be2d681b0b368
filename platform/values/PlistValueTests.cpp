#include "platform/values/PlistValue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/values/ErrorValue.h"

// Counts heap allocations made by this test binary, so a test can show a path allocates nothing.
// (GCC cannot see that the replaced new and delete below are a matched pair.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// Only the difference between two reads means anything, because the test framework and static
// initialisation add to it too. Relaxed order is enough for a plain count that guards no other
// data.
std::atomic<long> gAllocations{0};
}
// Replaces the global allocator for the whole binary; the standard array and nothrow forms forward
// here, so they are counted as well. A request for zero bytes asks malloc for one, since malloc(0)
// may return null and would then be taken for running out of memory.
void* operator new(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both the plain and the sized delete
// must give it back with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace qv {
namespace {

using K = PlistKind;

// The exact kind is written out by hand, not read from the value, so that kind() itself is under
// test.
struct Sample {
  const char* name;
  PlistValue value;
  K exact;
};

// Holds at least one value of each kind, with dictionary and array in both fixed and mutable form:
// 14 rows for 12 kinds. A new kind needs a row here and an entry in kAllKinds.
std::vector<Sample> Samples() {
  return {
      {"dictionary", PlistValue::Dictionary({{"a", PlistValue::Int32(1)}}), K::Dictionary},
      {"mutable dictionary", PlistValue::MutableDictionary(), K::Dictionary},
      {"array", PlistValue::Array({PlistValue::Int32(1)}), K::Array},
      {"mutable array", PlistValue::MutableArray(), K::Array},
      {"string", PlistValue::String("x"), K::String},
      {"number", PlistValue::Int64(5), K::Number},
      {"boolean", PlistValue::True(), K::Boolean},
      {"date", PlistValue::Date(0), K::Date},
      {"data", PlistValue::Data(std::vector<std::uint8_t>{1, 2}), K::Data},
      {"null", PlistValue::Null(), K::Null},
      {"uuid", PlistValue::Uuid({}), K::UUID},
      {"url", PlistValue::Url("file:///tmp"), K::URL},
      {"error", ErrorValue::Make("D", 1).AsValue(), K::Error},
      {"opaque", PlistValue::Opaque("Thing", ""), K::Opaque},
  };
}

constexpr K kAllKinds[] = {K::Dictionary, K::Array, K::String, K::Number, K::Boolean, K::Date,
                           K::Data,       K::Null,  K::UUID,   K::URL,    K::Error,   K::Opaque};

// Crosses each sample with each kind, so the many answers that must be false are checked as well
// as the few that are true.
TEST(PlistValueKind, KindOfAndExactKindAcrossAllKinds) {
  for (const Sample& s : Samples()) {
    for (K k : kAllKinds) {
      const bool exact = k == s.exact;
      // The one widening allowed is from boolean to number. It does not work backwards: a number
      // is not a kind of boolean.
      const bool kindOf = exact || (k == K::Number && s.exact == K::Boolean);
      EXPECT_EQ(s.value.IsExactly(k), exact) << s.name << " exactly " << PlistValue::KindName(k);
      EXPECT_EQ(s.value.IsKindOf(k), kindOf) << s.name << " kind of " << PlistValue::KindName(k);
    }
    EXPECT_EQ(s.value.KindName(), PlistValue::KindName(s.exact)) << s.name;
  }
  // Nothing has no object behind it, so both tests have to check for null before they look at a
  // kind.
  for (K k : kAllKinds) {
    EXPECT_FALSE(PlistValue().IsKindOf(k));
    EXPECT_FALSE(PlistValue().IsExactly(k));
  }
}

TEST(PlistValueKind, KindNamesAreDistinct) {
  std::vector<std::string_view> names;
  for (K k : kAllKinds) names.push_back(PlistValue::KindName(k));
  // std::unique only finds equal neighbours, so the names must be sorted first. It returns the end
  // iterator exactly when no name was repeated.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
}

TEST(PlistValueEquality, Table) {
  const auto dictAB =
      PlistValue::Dictionary({{"a", PlistValue::Int32(1)}, {"b", PlistValue::String("x")}});
  const auto dictBA =
      PlistValue::MutableDictionary({{"b", PlistValue::String("x")}, {"a", PlistValue::Real(1.0)}});
  const auto opaque = PlistValue::Opaque("Thing", "t");
  struct Case {
    const char* name;
    PlistValue a, b;
    bool equal;
  } cases[] = {
      {"nothing and nothing", {}, {}, true},
      {"nothing and a value", {}, PlistValue::Int32(0), false},
      {"int32 and int64", PlistValue::Int32(7), PlistValue::Int64(7), true},
      {"int and real", PlistValue::Int64(3), PlistValue::Real(3.0), true},
      {"int and fractional real", PlistValue::Int64(3), PlistValue::Real(3.5), false},
      {"-1 and 2^64-1", PlistValue::Int64(-1), PlistValue::UInt64(UINT64_MAX), false},
      {"2^63 unsigned and 2^63 real", PlistValue::UInt64(1ULL << 63),
       PlistValue::Real(9223372036854775808.0), true},
      {"2^53+1 and its nearest real", PlistValue::Int64((1LL << 53) + 1),
       PlistValue::Real(9007199254740992.0), false},
      {"true and 1", PlistValue::True(), PlistValue::Int32(1), false},
      {"true and true", PlistValue::True(), PlistValue::Bool(true), true},
      {"strings", PlistValue::String("abc"), PlistValue::String("abc"), true},
      {"strings differ in case", PlistValue::String("abc"), PlistValue::String("ABC"), false},
      {"UTF-8 and UTF-16 storage", PlistValue::String("h\xC3\xA9\xF0\x9F\x98\x80"),
       PlistValue::StringFromUtf16(u"h\u00e9\U0001F600"), true},
      {"UTF-16 storage on both sides", PlistValue::StringFromUtf16(u"h\u00e9"),
       PlistValue::StringFromUtf16(u"h\u00e9"), true},
      {"UTF-16 strings that differ", PlistValue::StringFromUtf16(u"h\u00e9"),
       PlistValue::StringFromUtf16(u"h\u00e8"), false},
      {"string and url", PlistValue::String("file:///"), PlistValue::Url("file:///"), false},
      {"dictionaries in other order", dictAB, dictBA, true},
      {"dictionary and a smaller one", dictAB,
       PlistValue::Dictionary({{"a", PlistValue::Int32(1)}}), false},
      {"arrays", PlistValue::Array({PlistValue::Int32(1), PlistValue::Null()}),
       PlistValue::MutableArray({PlistValue::Int64(1), PlistValue::Null()}), true},
      {"arrays in other order", PlistValue::Array({PlistValue::Int32(1), PlistValue::Int32(2)}),
       PlistValue::Array({PlistValue::Int32(2), PlistValue::Int32(1)}), false},
      {"dates", PlistValue::Date(1.5), PlistValue::Date(1.5), true},
      {"data", PlistValue::Data(std::vector<std::uint8_t>{1}),
       PlistValue::Data(std::vector<std::uint8_t>{1, 0}), false},
      {"errors", ErrorValue::Make("D", 2).AsValue(), ErrorValue::Make("D", 2).AsValue(), true},
      {"null", PlistValue::Null(), PlistValue::Null(), true},
      {"false and false", PlistValue::False(), PlistValue::Bool(false), true},
      {"uuids", PlistValue::Uuid({1}), PlistValue::Uuid({1}), true},
      {"different uuids", PlistValue::Uuid({1}), PlistValue::Uuid({2}), false},
      {"urls", PlistValue::Url("file:///a"), PlistValue::Url("file:///a"), true},
      {"different urls", PlistValue::Url("file:///a"), PlistValue::Url("file:///b"), false},
      {"opaque with itself", opaque, opaque, true},
      {"opaque with its twin", opaque, PlistValue::Opaque("Thing", "t"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.Equals(c.b), c.equal) << c.name;
    EXPECT_EQ(c.b.Equals(c.a), c.equal) << c.name << " (reversed)";
  }
}

TEST(PlistValueNumbers, RememberHowTheyWereMade) {
  EXPECT_EQ(PlistValue::Int32(-2).AsNumber()->type(), NumberType::SInt32);
  EXPECT_EQ(PlistValue::Int64(-2).AsNumber()->type(), NumberType::SInt64);
  EXPECT_EQ(PlistValue::UInt32(2).AsNumber()->type(), NumberType::UInt32);
  // Read through UnsignedValue because 2^64-1 does not fit the signed field.
  EXPECT_EQ(PlistValue::UInt64(UINT64_MAX).AsNumber()->UnsignedValue(), UINT64_MAX);
  EXPECT_EQ(PlistValue::Real(0.5).AsNumber()->type(), NumberType::Float64);
  EXPECT_EQ(PlistValue::True().AsNumber(), nullptr) << "a boolean is not a number object";
}

// Range has to be checked before any cast: converting 1e300 to a 64-bit integer is undefined in
// C++, and UINT64_MAX cast to signed would typically come out as -1 instead of INT64_MAX.
TEST(PlistValueNumbers, IntegerValueDropsTheFractionTowardZeroAndClamps) {
  struct Case {
    PlistValue v;
    std::int64_t expected;
  } cases[] = {
      {PlistValue::Real(3.7), 3},
      {PlistValue::Real(-3.7), -3},
      {PlistValue::True(), 1},
      {PlistValue::False(), 0},
      {PlistValue::UInt64(UINT64_MAX), INT64_MAX},
      {PlistValue::Real(1e300), INT64_MAX},
      {PlistValue::Real(-1e300), INT64_MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(c.v.IntegerValue(), c.expected) << c.v.Description();
  // Text is not parsed, even when it looks like a number.
  EXPECT_EQ(PlistValue::String("12").IntegerValue(), std::nullopt);
}

TEST(PlistValueNumbers, CompareNumbersIsExactAndRefusesNaN) {
  EXPECT_EQ(PlistValue::CompareNumbers(PlistValue::Int64(INT64_MAX),
                                       PlistValue::Real(9223372036854775808.0)),
            -1);
  EXPECT_EQ(PlistValue::CompareNumbers(PlistValue::Int64(-1), PlistValue::UInt64(0)), -1);
  EXPECT_EQ(PlistValue::CompareNumbers(PlistValue::Real(0.5), PlistValue::Int32(0)), 1);
  EXPECT_EQ(PlistValue::CompareNumbers(PlistValue::Real(-0.0), PlistValue::Int32(0)), 0);
  EXPECT_EQ(PlistValue::CompareNumbers(PlistValue::Real(std::nan("")), PlistValue::Int32(0)),
            std::nullopt);
  EXPECT_EQ(PlistValue::CompareNumbers(PlistValue::String("0"), PlistValue::Int32(0)),
            std::nullopt);
}

TEST(PlistValueIdentity, SharedSingletonsAndStoredValues) {
  EXPECT_TRUE(PlistValue::True().IsSameObject(PlistValue::Bool(true)));
  EXPECT_TRUE(PlistValue::False().IsSameObject(PlistValue::Bool(false)));
  EXPECT_TRUE(PlistValue::Null().IsSameObject(PlistValue::Null()));
  // Equal numbers made separately are distinct objects; use Equals, not identity, to compare
  // content.
  EXPECT_FALSE(PlistValue::Int32(1).IsSameObject(PlistValue::Int32(1)));

  PlistValue outer = PlistValue::MutableDictionary();
  PlistValue inner = PlistValue::MutableDictionary();
  outer.AsMutableDictionary()->Set("inner", inner);
  EXPECT_TRUE(outer.AsDictionary()->Get("inner").IsSameObject(inner));
  // The change goes in through the inner handle and is read back through the outer dictionary,
  // which shows that Set stored a reference and not a copy.
  inner.AsMutableDictionary()->Set("k", PlistValue::Int32(1));
  EXPECT_EQ(outer.AsDictionary()->Get("inner").AsDictionary()->Count(), 1u) << "shared, not copied";
}

TEST(PlistValueContainers, LiteralsRefuseAbsentValues) {
  EXPECT_THROW(PlistValue::Dictionary({{"Command", PlistValue()}}), std::invalid_argument);
  EXPECT_THROW(PlistValue::Array({PlistValue::Int32(1), PlistValue()}), std::invalid_argument);
  PlistValue dict = PlistValue::MutableDictionary();
  EXPECT_THROW(dict.AsMutableDictionary()->Set("k", PlistValue()), std::invalid_argument);
  EXPECT_THROW(PlistValue::MutableArray().AsMutableArray()->Append(PlistValue()),
               std::invalid_argument);
}

TEST(PlistValueContainers, FixedFormsCannotBeChangedAndCopiesAreSeparate) {
  const PlistValue fixed = PlistValue::Dictionary({{"a", PlistValue::Int32(1)}});
  EXPECT_EQ(fixed.AsMutableDictionary(), nullptr);
  EXPECT_TRUE(fixed.Copy().IsSameObject(fixed)) << "a fixed value is its own copy";
  PlistValue copy = fixed.MutableCopy();
  copy.AsMutableDictionary()->Set("b", PlistValue::Int32(2));
  EXPECT_EQ(fixed.AsDictionary()->Count(), 1u);
  // Taken while the mutable dictionary holds "a" and "b". Removing "a" afterwards leaves frozen
  // with two entries, and the earlier Set of "b" left fixed with one.
  const PlistValue frozen = copy.Copy();
  EXPECT_FALSE(frozen.IsMutable());
  copy.AsMutableDictionary()->Remove("a");
  EXPECT_EQ(frozen.AsDictionary()->Count(), 2u);
}

TEST(PlistValueContainers, AssigningAValueFromInsideTheTargetKeepsIt) {
  PlistValue v = PlistValue::Dictionary({{"k", PlistValue::Array({PlistValue::Int32(7)})}});
  // The right-hand side is a reference into the dictionary that this assignment releases. The
  // assignment takes its own reference first, so the array's count goes to 2 and falls back to 1
  // when the dictionary is destroyed; releasing first would free the array before it was read.
  v = *v.AsDictionary()->Find("k");  // the dictionary goes, the array it held stays
  ASSERT_TRUE(v.IsExactly(PlistKind::Array));
  // The same hazard one level down: At returns a reference to an element owned by the array that v
  // is about to let go.
  v = v.AsArray()->At(0);
  EXPECT_EQ(v.IntegerValue(), 7);
}

TEST(PlistValueContainers, FrozenCopyReachesIntoNestedMutableContainers) {
  const PlistValue inner = PlistValue::MutableArray({PlistValue::Int32(1)});
  const PlistValue fixedPart = PlistValue::Dictionary({{"x", PlistValue::Int32(2)}});
  const PlistValue outer = PlistValue::MutableDictionary({{"inner", inner}, {"fixed", fixedPart}});
  const PlistValue frozen = outer.FrozenCopy();
  // Made after the freeze, so inner now has two elements while the frozen array must still have
  // one. A shallow Copy would share inner and show two.
  inner.AsMutableArray()->Append(PlistValue::Int32(2));
  const PlistValue frozenInner = frozen.AsDictionary()->Get("inner");
  EXPECT_FALSE(frozenInner.IsMutable());
  EXPECT_EQ(frozenInner.AsArray()->Count(), 1u);
  EXPECT_TRUE(frozen.AsDictionary()->Get("fixed").IsSameObject(fixedPart)) << "fixed parts shared";
  EXPECT_TRUE(fixedPart.FrozenCopy().IsSameObject(fixedPart));

  // The user info is a fixed dictionary, but the array inside it is mutable and holds 1 and 2 at
  // this point. The append on the next line makes it three, and the error must still report two,
  // so freezing only the outer dictionary would not be enough.
  const ErrorValue e = ErrorValue::Make("D", 1, PlistValue::Dictionary({{"inner", inner}}));
  inner.AsMutableArray()->Append(PlistValue::Int32(3));
  EXPECT_EQ(e.UserInfo().AsDictionary()->Get("inner").AsArray()->Count(), 2u)
      << "an error cannot be changed through a mutable container its maker kept";
}

TEST(PlistValueContainers, DictionaryKeepsInsertionOrderAtAnySize) {
  PlistValue dict = PlistValue::MutableDictionary();
  DictionaryObject* d = dict.AsMutableDictionary();
  // A hundred keys take the dictionary well beyond the handful of entries in the other tests, to
  // exercise lookup through the index as well as by linear scan.
  for (int i = 0; i < 100; ++i) d->Set("k" + std::to_string(i), PlistValue::Int32(i));
  d->Set("k5", PlistValue::Int32(500));  // replacing keeps the place
  // Removing the first entry moves each later one down a place: k1 goes from 1 to 0 and k5 from 5
  // to 4, where its replaced value 500 is expected.
  ASSERT_TRUE(d->Remove("k0"));
  EXPECT_FALSE(d->Remove("k0"));
  ASSERT_EQ(d->Count(), 99u);
  EXPECT_EQ(d->Items()[0].key, "k1");
  EXPECT_EQ(d->Items()[4].value.IntegerValue(), 500);
  // Looks up each surviving key after the shift; an index still holding the old positions would
  // return a neighbour's value or miss the key.
  for (int i = 1; i < 100; ++i)
    EXPECT_EQ(d->Get("k" + std::to_string(i)).IntegerValue(), i == 5 ? 500 : i) << i;
  EXPECT_EQ(d->Find("k100"), nullptr);
}

TEST(PlistValueContainers, SmallDictionaryLookupAllocatesNothing) {
  const PlistValue dict = PlistValue::Dictionary(
      {{"Command", PlistValue::String("c")}, {"LocBundlePath", PlistValue::String("/p")}});
  const DictionaryObject* d = dict.AsDictionary();
  const long before = gAllocations.load();
  const PlistValue* hit = d->Find("LocBundlePath");
  const PlistValue* miss = d->Find("Missing");
  PlistValue copy = dict;
  const long after = gAllocations.load();
  EXPECT_NE(hit, nullptr);
  EXPECT_EQ(miss, nullptr);
  EXPECT_EQ(after - before, 0);
}

TEST(PlistValueDescription, NestedValues) {
  const PlistValue v = PlistValue::Dictionary({
      {"Name", PlistValue::String("QVR_Profiles")},
      {"two words", PlistValue::String("a \"b\"\n")},
      {"List", PlistValue::Array({PlistValue::Int32(-1), PlistValue::Real(0.5), PlistValue::True(),
                                  PlistValue::Array({}), PlistValue::Dictionary({})})},
      {"Empty", PlistValue::String("")},
      {"When", PlistValue::Date(0)},
      {"Bytes", PlistValue::Data(std::vector<std::uint8_t>{0x0a, 0xff})},
      {"Null", PlistValue::Null()},
      {"Big", PlistValue::UInt64(UINT64_MAX)},
  });
  EXPECT_EQ(v.Description(),
            "{ Name = QVR_Profiles; \"two words\" = \"a \\\"b\\\"\\n\"; List = ( -1, 0.5, true, "
            "(), {} ); "
            "Empty = \"\"; When = 2001-01-01 00:00:00 +0000; Bytes = {length = 2, bytes = 0x0aff}; "
            "Null = <null>; Big = 18446744073709551615; }");
  EXPECT_EQ(PlistValue::String("a b").Description(), "a b") << "a string alone is its own text";
  EXPECT_EQ(PlistValue().Description(), "(null)");
  std::array<std::uint8_t, 16> bytes{};
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(0xE0 + i);
  EXPECT_EQ(PlistValue::Uuid(bytes).Description(), "E0E1E2E3-E4E5-E6E7-E8E9-EAEBECEDEEEF");
  EXPECT_EQ(PlistValue::Opaque("Widget", "w1").Description(), "<Widget: w1>");
}

TEST(PlistValueDescription, ErrorsUuidsAndUrlsInsideContainers) {
  const PlistValue v = PlistValue::Array({ErrorValue::Make("D", 2).AsValue(), PlistValue::Uuid({}),
                                          PlistValue::Url("file:///tmp/a%20b")});
  // The error brings its own quotes and gets no further ones, and the URL keeps its %20 undecoded.
  EXPECT_EQ(v.Description(),
            "( Error Domain=D Code=2 \"The operation couldn't be completed. (D error 2.)\", "
            "00000000-0000-0000-0000-000000000000, file:///tmp/a%20b )");
}

// Dropping the fraction must round down, not toward zero: -0.25 is the last second of 2000, where
// truncation would give 2001-01-01 00:00:00. The far rows check the century rule, since 1900 and
// 2100 are not leap years but 2400 is.
TEST(PlistValueDescription, DatesAcrossTheCenturies) {
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {
      {0, "2001-01-01 00:00:00 +0000"},
      {-0.25, "2000-12-31 23:59:59 +0000"},
      {-3187296000.0, "1900-01-01 00:00:00 +0000"},
      {3124137599.5, "2099-12-31 23:59:59 +0000"},
      {12596299200.0, "2400-02-29 12:00:00 +0000"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDateUtc(c.seconds), c.text) << c.seconds;
}

TEST(PlistValueStrings, Utf16StorageAndUnpairedSurrogates) {
  const PlistValue good = PlistValue::StringFromUtf16(u"A\U0001F600");
  const StringObject* s = good.AsString();
  EXPECT_EQ(s->Utf8Storage(), nullptr) << "UTF-16 storage has no UTF-8 form to point into";
  // Length counts UTF-16 units: one for A and two for the surrogate pair.
  EXPECT_EQ(s->Length(), 3u);
  char buffer[16];
  ASSERT_TRUE(s->CopyUtf8(buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "A\xF0\x9F\x98\x80");
  // The text takes 1 + 4 = 5 bytes, so with its zero it needs 6.
  EXPECT_FALSE(s->CopyUtf8(buffer, 5)) << "no room for the terminating zero";

  // 0xD800 opens a surrogate pair, but y does not complete it. The array has no terminating zero,
  // so its length is passed explicitly.
  const char16_t lone[] = {u'x', 0xD800, u'y'};
  const PlistValue bad = PlistValue::StringFromUtf16(std::u16string_view(lone, 3));
  EXPECT_FALSE(bad.AsString()->CopyUtf8(buffer, sizeof buffer));
  // ToUtf8 replaces what it cannot express, while CopyUtf8 refuses the whole string; callers who
  // must not lose data need the latter.
  EXPECT_EQ(bad.AsString()->ToUtf8(), "x\xEF\xBF\xBDy");
  // Both strings give identical ToUtf8 text, so equality cannot be decided by converting first.
  EXPECT_FALSE(bad.Equals(PlistValue::String("x\xEF\xBF\xBDy"))) << "the surrogate is not U+FFFD";
}

TEST(PlistValueStrings, Utf8TextIsCheckedAndCounted) {
  const PlistValue s = PlistValue::String("h\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(s.AsString()->Length(), 4u) << "h, e-acute, and a surrogate pair";
  EXPECT_STREQ(s.AsString()->Utf8Storage(), "h\xC3\xA9\xF0\x9F\x98\x80") << "zero-terminated";
  const PlistValue broken = PlistValue::String(std::string_view("a\xFF\xC3", 3));
  EXPECT_EQ(broken.AsString()->Utf8View(), "a\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(PlistValue::String("Enabled").AsString()->EqualsIgnoringCase("ENABLED"));
  EXPECT_FALSE(PlistValue::String("Enabled ").AsString()->EqualsIgnoringCase("ENABLED"));
}

TEST(ErrorValueTest, StandardDescription) {
  EXPECT_EQ(ErrorValue::Make("NSPOSIXErrorDomain", 2).Description(),
            "Error Domain=NSPOSIXErrorDomain Code=2 \"The operation couldn't be completed. "
            "(NSPOSIXErrorDomain error 2.)\"");
  PlistValue info = PlistValue::MutableDictionary(
      {{NSLocalizedDescriptionKey, PlistValue::String("No such file")},
       {"Path", PlistValue::String("/x y")}});
  const ErrorValue e = ErrorValue::Make("D", -5, info);
  info.AsMutableDictionary()->Set("Late", PlistValue::Int32(1));
  EXPECT_EQ(
      e.Description(),
      "Error Domain=D Code=-5 \"No such file\" UserInfo={NSLocalizedDescription=No such file, "
      "Path=/x y}");
  EXPECT_EQ(e.UserInfo().AsDictionary()->Count(), 2u) << "the error keeps its own fixed copy";
  EXPECT_FALSE(e.UserInfo().IsMutable());
  EXPECT_EQ(ErrorValue().Description(), "(null)");
  EXPECT_TRUE(ErrorValue::FromValue(e.AsValue()).IsSameObject(e));
  EXPECT_FALSE(ErrorValue::FromValue(PlistValue::Int32(1)));
}

}  // namespace
}  // namespace qv
