#include "Common/ErrorValues.h"

#include <gtest/gtest.h>

#include <string>

#include "Common/TestFakes.h"

namespace qv {
namespace {

using ErrorValues = testing::FakePlatform;

ErrorValue Error(std::string_view domain, std::int64_t code) {
  return ErrorValue::Make(domain, code);
}

// Adds no marker or call stack by itself, so a case holds exactly the keys it lists, as an error
// built elsewhere might.
ErrorValue WithInfo(std::string_view domain, std::int64_t code,
                    std::initializer_list<PlistValue::Entry> info) {
  return ErrorValue::Make(domain, code, PlistValue::Dictionary(info));
}

TEST_F(ErrorValues, MakeInternalErrorCarriesItsKeys) {
  process.callStack = {"0# a", "1# b"};
  const ErrorValue e = MakeInternalError("No XPC reply object received");
  EXPECT_EQ(e.Domain(), "InternalError");
  EXPECT_EQ(e.Code(), 1);
  const DictionaryObject* info = e.UserInfo().AsDictionary();
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(info->Get("IsInternalError").IsSameObject(PlistValue::True()));
  EXPECT_TRUE(
      info->Get("InternalErrorMsg").Equals(PlistValue::String("No XPC reply object received")));
  EXPECT_TRUE(
      info->Get("CallStackSymbols")
          .Equals(PlistValue::Array({PlistValue::String("0# a"), PlistValue::String("1# b")})));
  ASSERT_EQ(info->Count(), 3u);
  const char* order[] = {"IsInternalError", "InternalErrorMsg", "CallStackSymbols"};
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(info->Items()[i].key, order[i]) << "keys in the order they are made";

  EXPECT_FALSE(MakeErrorWithInfo("D", 3, std::nullopt)
                   .UserInfo()
                   .AsDictionary()
                   ->Contains("InternalErrorMsg"));
  EXPECT_TRUE(MakeErrorWithInfo("D", 3, "")
                  .UserInfo()
                  .AsDictionary()
                  ->Get("InternalErrorMsg")
                  .Equals(PlistValue::String("")));
}

TEST_F(ErrorValues, MakeInternalErrorFormatAlwaysFormats) {
  const auto message = [](const ErrorValue& e) {
    return e.UserInfo().AsDictionary()->Get("InternalErrorMsg").Description();
  };
  EXPECT_EQ(
      message(MakeInternalErrorFormat("XPC_SendMessageSync: Unable to create connection to: %s",
                                      "org.vorlix.varnoc.agent")),
      "XPC_SendMessageSync: Unable to create connection to: org.vorlix.varnoc.agent");
  EXPECT_EQ(message(MakeInternalErrorFormat("100%% sure")), "100% sure");
}

// Code 0 is the interesting half. It counts in "InternalError" and in the lower-case
// "nsposixerrordomain", since domains are compared exactly, but not in the four system domains or
// in an empty one. A non-zero code counts even with an empty domain, because the code is tested
// first.
TEST_F(ErrorValues, IsReportableErrorTable) {
  struct Case {
    ErrorValue error;
    bool reportable;
  } cases[] = {
      {ErrorValue(), false},
      {Error("InternalError", 0), true},
      {Error(NSPOSIXErrorDomain, 0), false},
      {Error(NSCocoaErrorDomain, 0), false},
      {Error(NSOSStatusErrorDomain, 0), false},
      {Error(NSMachErrorDomain, 0), false},
      {Error("", 0), false},
      {Error("", 7), true},
      {Error(NSCocoaErrorDomain, 5), true},
      {Error("nsposixerrordomain", 0), true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsReportableError(c.error), c.reportable) << c.error.Description();
}

TEST_F(ErrorValues, IsQuietErrorTable) {
  struct Case {
    ErrorValue error;
    bool quiet;
  } cases[] = {
      {Error(NSOSStatusErrorDomain, 0), true},
      {Error(NSOSStatusErrorDomain, -128), true},
      {Error(NSOSStatusErrorDomain, -78903), true},
      {Error(NSOSStatusErrorDomain, -78905), true},
      {Error(NSOSStatusErrorDomain, -78904), false},
      {Error("InternalError", -128), false},
      {Error(NSOSStatusErrorDomain, INT32_MIN), false},
      {Error(NSOSStatusErrorDomain, INT32_MAX), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsQuietError(c.error), c.quiet) << c.error.Description();
  EXPECT_TRUE(Lines().empty()) << "-2147483648 and 2147483647 fit a status: no line";

  // Just outside the status range on either side, and far outside: a line each, never quiet.
  for (std::int64_t code :
       {std::int64_t{2147483648}, std::int64_t{-2147483649}, std::int64_t{4294967296}})
    EXPECT_FALSE(IsQuietError(Error(NSOSStatusErrorDomain, code))) << code;
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "*** ERROR *** Returning 64-bit error code: 2147483648 as -78906",
                         "*** ERROR *** Returning 64-bit error code: -2147483649 as -78906",
                         "*** ERROR *** Returning 64-bit error code: 4294967296 as -78906"}));
}

TEST_F(ErrorValues, PassOutErrorKeepsTheFirstReportableError) {
  const ErrorValue first = Error("D", 1);
  ErrorValue slot;
  // Status 0 in the status domain is not reportable, so the call returns before it looks at the
  // slot.
  PassOutError(Error(NSOSStatusErrorDomain, 0), &slot);
  EXPECT_FALSE(slot) << "not reportable: the slot is not touched";
  PassOutError(first, &slot);
  // Identity shows that the slot holds the error handed in, not another one made with the same
  // domain and code.
  EXPECT_TRUE(slot.IsSameObject(first));
  PassOutError(Error("D", 2), &slot);
  EXPECT_TRUE(slot.IsSameObject(first)) << "the first error wins";
  // A null slot has nowhere to store the error, and with debug off nothing else happens; the call
  // only has to return.
  PassOutError(Error("D", 3), nullptr);
  // A code too wide for a status is written about only while debug is on.
  ErrorValue wide;
  // Debug is off, so PassOutError returns before IsQuietError, the only place that would write the
  // line about the width. The slot still receives the code unshortened.
  PassOutError(Error(NSOSStatusErrorDomain, 4294967296), &wide);
  EXPECT_EQ(wide.Code(), 4294967296);
  EXPECT_TRUE(Lines().empty()) << "with debug off nothing is written";
  EXPECT_TRUE(sound.Played().empty());
}

TEST_F(ErrorValues, PassOutErrorReportsWithDebugOn) {
  SetDebugOptions(true, true);
  struct Case {
    const char* name;
    ErrorValue held;  // the slot's error before the call; nothing for an empty slot
    bool noSlot;
    ErrorValue passed;
    bool reported;
  } cases[] = {
      {"no slot still reports", {}, true, Error("D", 4), true},
      {"an empty slot", {}, false, Error("D", 4), true},
      {"a slot holding an earlier error", Error("E", 9), false, Error("D", 4), true},
      {"the slot holds -78903", Error(NSOSStatusErrorDomain, -78903), false, Error("D", 4), false},
      {"-78903 just stored", {}, false, Error(NSOSStatusErrorDomain, -78903), false},
      {"a quiet error", {}, false, Error(NSOSStatusErrorDomain, -128), false},
      {"-128 outside the status domain", {}, false, Error("InternalError", -128), true},
      {"status 0 does nothing at all", {}, false, Error(NSOSStatusErrorDomain, 0), false},
  };
  for (const Case& c : cases) {
    const std::size_t lines = Lines().size();
    const std::size_t beeps = sound.Played().size();
    ErrorValue slot = c.held;
    PassOutError(c.passed, c.noSlot ? nullptr : &slot);
    const bool reported = Lines().size() > lines;
    EXPECT_EQ(reported, c.reported) << c.name;
    EXPECT_EQ(sound.Played().size() > beeps, c.reported) << c.name;
    if (reported) {
      EXPECT_EQ(Lines().back(), "[DEBUG] *** OUTERROR *** " + *DescribeErrorFully(c.passed))
          << c.name;
    }
  }
  ErrorValue slot;
  PassOutError(Error(NSOSStatusErrorDomain, -128), &slot);
  EXPECT_EQ(slot.Code(), -128) << "a quiet error is stored, just not reported";
}

TEST_F(ErrorValues, DescribeErrorFullyShapes) {
  const PlistValue stack = PlistValue::Array({PlistValue::String("0# f")});
  const PlistValue noStack = PlistValue::Array({});
  struct Case {
    const char* name;
    ErrorValue error;
    std::string expected;
  } cases[] = {
      {"not internal", Error(NSPOSIXErrorDomain, 2), Error(NSPOSIXErrorDomain, 2).Description()},
      {"internal as the word NO", WithInfo("D", 1, {{"IsInternalError", PlistValue::String("NO")}}),
       WithInfo("D", 1, {{"IsInternalError", PlistValue::String("NO")}}).Description()},
      {"message only",
       WithInfo("InternalError", 1,
                {{"IsInternalError", PlistValue::String("YES")},
                 {"InternalErrorMsg", PlistValue::String("No XPC reply object received")},
                 {"CallStackSymbols", stack}}),
       "No XPC reply object received <InternalError:1> CallStack: ( \"0# f\" )"},
      {"neither description nor message",
       WithInfo("D", -5, {{"IsInternalError", PlistValue::True()}}), " <D:-5>"},
      {"description and message with another key",
       WithInfo("Svc", 3,
                {{"IsInternalError", PlistValue::Int32(1)},
                 {NSLocalizedDescriptionKey, PlistValue::String("Profile store unreadable")},
                 {"InternalErrorMsg", PlistValue::String("open failed")},
                 {"Path", PlistValue::String("/var/db/p")}}),
       "Profile store unreadable [open failed] <Svc:3> UserInfo: { Path = /var/db/p; }"},
      {"a code wider than 32 bits",
       WithInfo("D", -4294967301,
                {{"IsInternalError", PlistValue::True()},
                 {"InternalErrorMsg", PlistValue::String("m")}}),
       "m <D:-4294967301>"},
      {"description only",
       WithInfo("D", 2,
                {{"IsInternalError", PlistValue::True()},
                 {NSLocalizedDescriptionKey, PlistValue::String("100% %d")}}),
       "100% %d <D:2>"},
      {"an empty call stack is still shown",
       WithInfo("D", 1,
                {{"IsInternalError", PlistValue::True()},
                 {"InternalErrorMsg", PlistValue::String("m")},
                 {"CallStackSymbols", noStack}}),
       "m <D:1> CallStack: ()"},
      {"exception with a call stack",
       WithInfo("D", 1,
                {{"IsInternalError", PlistValue::True()},
                 {"ExceptionObject", PlistValue::String("boom")},
                 {"InternalErrorMsg", PlistValue::String("hidden")},
                 {"CallStackSymbols", stack}}),
       "<Exception> boom CallStack: ( \"0# f\" )"},
      {"exception with an empty call stack",
       WithInfo("D", 1,
                {{"IsInternalError", PlistValue::True()},
                 {"ExceptionObject", PlistValue::String("boom")},
                 {"CallStackSymbols", noStack}}),
       "<Exception> boom"},
  };
  for (const Case& c : cases) EXPECT_EQ(DescribeErrorFully(c.error), c.expected) << c.name;
  EXPECT_EQ(DescribeErrorFully(ErrorValue()), std::nullopt);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(ErrorValues, DescribeErrorFullyReportsAWrongKindCallStackAndGoesOn) {
  const ErrorValue e = WithInfo("D", 1,
                                {{"IsInternalError", PlistValue::True()},
                                 {"InternalErrorMsg", PlistValue::String("m")},
                                 {"CallStackSymbols", PlistValue::String("not frames")}});
  EXPECT_EQ(DescribeErrorFully(e), "m <D:1>");
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(
      Lines()[0].rfind("*** ERROR *** Object is wrong type.  Expected: Array  Got: String", 0), 0u);
}

}  // namespace
}  // namespace qv
