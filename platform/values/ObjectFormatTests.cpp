#include "platform/values/ObjectFormat.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <sys/types.h>

namespace qv {
namespace {

// The arguments point at texts and PlistValues instead of copying them, so whatever they refer to
// must outlive the ExpectCases call. Locals of the test, string literals and temporaries made
// inside the call expression all do.
struct Case {
  std::string_view format;
  std::vector<FormatArg> args;
  // Compared by length, not up to a zero, so an expected text may contain zero bytes.
  std::string expected;
};

// A mismatch is not fatal: it prints the format, since rows carry no other label, and the
// remaining rows still run.
void ExpectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(FormatWithList(c.format, c.args), c.expected) << "format: " << c.format;
  }
}

// What the C library itself prints, as the compiler-checked oracle for printf conversions.
std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...) {
  char buffer[1024];
  std::va_list args;
  va_start(args, format);
  const int length = FormatCharsList(buffer, sizeof buffer, format, args);
  va_end(args);
  EXPECT_GE(length, 0);
  EXPECT_LT(length, static_cast<int>(sizeof buffer));
  return buffer;
}

#define AS_PRINTF(format, ...) \
  Case { format, {__VA_ARGS__}, Printf(format, __VA_ARGS__) }

// The "%Lf" row is spelled out because the two sides need different arguments: FormatArg carries a
// double, which the formatter widens, while printf must be given a long double. Its values are
// exact in binary, so both agree.
TEST(ObjectFormat, PrintfConversionsPrintAsPrintfDoes) {
  // Only its address matters, as a real pointer for "%p".
  int value = 0;
  ExpectCases({
      AS_PRINTF("%d|%i", INT_MIN, INT_MAX),
      AS_PRINTF("%5d|%-5d|%05d|%+d|% d|%.3d|%+.3d", 42, 42, -42, 42, 42, 7, 7),
      AS_PRINTF("%-+8.4d|", -3),
      AS_PRINTF("%u|%x|%X|%#x|%#X|%o|%#o|%#.5x", 4000000000U, 0xbeefU, 0xbeefU, 255U, 255U, 8U, 8U,
                1U),
      AS_PRINTF("%ld|%lu|%lx", LONG_MIN, ULONG_MAX, ULONG_MAX),
      AS_PRINTF("%lld|%llu", LLONG_MIN, ULLONG_MAX),
      Case{"%qd", {5LL}, "5"},
      AS_PRINTF("%zu|%zd|%jd|%ju|%td", SIZE_MAX, static_cast<ssize_t>(-1), INTMAX_MIN, UINTMAX_MAX,
                static_cast<std::ptrdiff_t>(-9)),
      AS_PRINTF("%hd|%hu|%hhd|%hhu|%hx", static_cast<short>(-2), static_cast<unsigned short>(65535),
                static_cast<signed char>(-128), static_cast<unsigned char>(200),
                static_cast<unsigned short>(0xabc)),
      AS_PRINTF("%f|%08.3f|%-10.2f|%+.0f|%#.0f", 3.14159, -3.14159, 2.5, 2.5, 2.0),
      AS_PRINTF("%e|%.2E|%g|%G|%g|%.3g", 12345.678, 0.000123, 100000.0, 1e-10, 0.1, 2.0 / 3.0),
      AS_PRINTF("%a|%A|%F|%f", 1.0, -0.5, std::numeric_limits<double>::infinity(),
                std::numeric_limits<double>::quiet_NaN()),
      Case{"%lf|%Lf|%10.4Lf", {1.25, 1.5, -2.0}, Printf("%lf|%Lf|%10.4Lf", 1.25, 1.5L, -2.0L)},
      AS_PRINTF("%c|%3c|%-3c|", 'A', 'b', 'c'),
      AS_PRINTF("%s|%5s|%-5s|%.3s|%8.3s|%-8.2s|", "text", "ab", "ab", "abcdef", "abcdef", "xyz"),
      AS_PRINTF("%p|%20p|%-20p|", static_cast<void*>(&value), static_cast<void*>(&value),
                static_cast<void*>(&value)),
      AS_PRINTF("%p", static_cast<void*>(nullptr)),
      // Longer than any fixed buffer the formatter keeps.
      AS_PRINTF("%300d|%-300.250f|", 5, 1.0),
      AS_PRINTF("%*d|%-*d|%.*f|%*.*s|", 6, 42, 6, 42, 2, 3.14159, 6, 2, "abcd"),
      AS_PRINTF("%*d|%.*d|", -6, 42, -1, 42),
  });
}

// In "%%d" the pair is consumed first, which leaves a plain "d" and an unused argument.
TEST(ObjectFormat, LiteralTextAndPercent) {
  ExpectCases({
      {"", {}, ""},
      {"plain text", {}, "plain text"},
      {"100%% done", {}, "100% done"},
      {"%%%%", {}, "%%"},
      {"%%d", {1}, "%d"},
      {std::string_view("a\0b%d", 5), {1}, std::string("a\0b1", 4)},
  });
  EXPECT_EQ(FormatObject("50%%"), "50%");
  EXPECT_EQ(FormatObject("%s is %d", "x", 3), "x is 3");

  // Text already in the string must survive, as AppendFormatted only adds to the end.
  std::string line = "[DEBUG] ";
  const std::array<FormatArg, 1> args{FormatArg(7)};
  AppendFormatted(line, "n=%d", args);
  EXPECT_EQ(line, "[DEBUG] n=7");
}

// Precision is applied before width: "%8.2@" of "hello" is cut to "he", then padded with six
// spaces.
TEST(ObjectFormat, DescriptionsOfValues) {
  const PlistValue text = PlistValue::String("hello");
  const PlistValue nested = PlistValue::Dictionary(
      {{"list", PlistValue::Array({PlistValue::String("a"), PlistValue::Int32(2)})},
       {"flag", PlistValue::True()}});
  const ErrorValue error = ErrorValue::Make("InternalError", 1);
  const PlistValue nothing;
  // Reaches the formatter as the empty PlistValue inside it, so it takes the same path as
  // `nothing`.
  const ErrorValue noError;
  const char* nullText = nullptr;
  const std::string owned = "owned";

  ExpectCases({
      {"<%@>", {text}, "<hello>"},
      {"<%@>", {nested}, "<{ list = ( a, 2 ); flag = true; }>"},
      {"%12@|", {nested}, nested.Description() + "|"},  // a width below the text's length
      {"<%@>", {error}, "<" + error.Description() + ">"},
      {"%@|%@|%@|%@", {nothing, noError, nullText, nullptr}, "(null)|(null)|(null)|(null)"},
      {"%@ %@ %@", {"c string", std::string_view("view"), owned}, "c string view owned"},
      {"%s|%s", {nullText, owned}, "(null)|owned"},
      {"%8@|%-8@|%.3@|%8.2@|", {text, text, text, text}, "   hello|hello   |hel|      he|"},
  });
}

// The negative enumerator makes the underlying type signed, so -3 must arrive as a signed
// argument; the scoped one below arrives as unsigned.
enum PlainEnum { kPlainEnum = -3 };
enum class ScopedEnum : unsigned char { kValue = 7 };

TEST(ObjectFormat, IntegersConvertToTheConversionsType) {
  // 2^32 + 5: "%d" and "%x" keep the low 32 bits, which are 5, while "%ld" shows all of 4294967301
  // where long has 64 bits. Likewise 300 becomes 300 - 256 = 44 for "%hhd", and 70000 becomes
  // 70000 - 65536 = 4464 for "%hd".
  const std::int64_t wide = 0x1'0000'0005;
  ExpectCases({
      {"%d|%ld|%x", {wide, wide, wide}, "5|4294967301|5"},
      {"%hhd|%hhu|%hd", {300, -1, 70000}, "44|255|4464"},
      {"%u|%lu|%d", {-1, -1, 4294967295U}, "4294967295|18446744073709551615|-1"},
      {"%lld|%llx", {UINT64_MAX, -1}, "-1|ffffffffffffffff"},
      {"%d|%d|%u", {true, false, true}, "1|0|1"},
      {"%c|%d|%c", {'A', 'A', 0x141}, "A|65|A"},
      {"%d|%u", {kPlainEnum, ScopedEnum::kValue}, "-3|7"},
  });
  // %c of zero writes the zero byte, as printf does.
  EXPECT_EQ(FormatObject("[%c]", 0), std::string("[\0]", 3));
}

TEST(ObjectFormat, MismatchedAndMissingArgumentsRenderMarkers) {
  const PlistValue text = PlistValue::String("s");
  const PlistValue array = PlistValue::Array({text});
  const PlistValue nothing;
  const ErrorValue error = ErrorValue::Make("Domain", 2);
  int object = 0;
  ExpectCases({
      {"%s", {5}, "%!s(int)"},
      {"%s|%s", {5U, 1.5}, "%!s(uint)|%!s(double)"},
      {"%s", {text}, "%!s(String)"},
      {"%d|%x|%c", {text, array, nothing}, "%!d(String)|%!x(Array)|%!c(nothing)"},
      {"%ld", {error}, "%!d(Error)"},
      {"%@|%@|%@",
       {5, 2.5, static_cast<const void*>(&object)},
       "%!@(int)|%!@(double)|%!@(pointer)"},
      {"%f|%e", {1, "x"}, "%!f(int)|%!e(char*)"},
      {"%d|%u", {1.0, std::string_view("v")}, "%!d(double)|%!u(string)"},
      {"%p", {7}, "%!p(int)"},
      {"%d", {}, "%!d(MISSING)"},
      {"%d and %s", {1}, "1 and %!s(MISSING)"},
      {"%*d", {5}, "%!d(MISSING)"},
      // A misfit width still uses up its value, so later directives keep their arguments.
      {"%*d|%d", {"x", 1, 2}, "%!d(char*)|2"},
      {"%.*s|%d", {2.0, "abc", 3}, "%!s(double)|3"},
      {"%d", {1, 2, 3}, "1"},
  });
}

TEST(ObjectFormat, UnsupportedDirectivesRenderMarkersAndUseNoArgument) {
  ExpectCases({
      {"%y|%d", {7}, "%!y(BADFORMAT)|7"},
      {"%n|%d", {7}, "%!n(BADFORMAT)|7"},
      {"%1$s", {"a"}, "%!1$(BADFORMAT)s"},
      {"%hs|%lc|%ls|%l@|%zp",
       {"a"},
       "%!hs(BADFORMAT)|%!lc(BADFORMAT)|%!ls(BADFORMAT)|"
       "%!l@(BADFORMAT)|%!zp(BADFORMAT)"},
      {"%Ld|%hf|%zf", {1}, "%!Ld(BADFORMAT)|%!hf(BADFORMAT)|%!zf(BADFORMAT)"},
      {"%99999999999d|%.99999999999d", {1}, "%!99999999999(BADFORMAT)d|%!.99999999999(BADFORMAT)d"},
      {"abc%", {}, "abc%!(NOVERB)"},
      {"%-05", {1}, "%!-05(NOVERB)"},
      {"%ll", {1}, "%!ll(NOVERB)"},
      {"%.", {1}, "%!.(NOVERB)"},
  });
}

TEST(ObjectFormat, TextIsReadNoFurtherThanThePrecision) {
  // Has no terminating zero, so reading a fourth byte would leave the array.
  const char unterminated[3] = {'a', 'b', 'c'};
  EXPECT_EQ(FormatObject("%.3s|%.*s", unterminated, 2, unterminated), "abc|ab");
  // A precision never leaves half a UTF-8 sequence behind.
  EXPECT_EQ(FormatObject("%.1s|%.2s|%.3s", "\xC3\xA9!", "\xC3\xA9!", "\xC3\xA9!"),
            "|\xC3\xA9|\xC3\xA9!");
  // The character takes three bytes, so a limit of one leaves nothing.
  EXPECT_EQ(FormatObject("%.1@", PlistValue::String("\xE2\x82\xAC")), "");
}

// "answer=42" has 9 characters; the 8-byte buffer keeps 7 and the zero, and the result still says
// 9. With size 0 nothing is written, so a null buffer can be used to measure.
TEST(FormatChars, CutsToTheBufferAndReportsTheFullLength) {
  char buffer[8];
  EXPECT_EQ(FormatChars(buffer, sizeof buffer, "%s=%d", "answer", 42), 9);
  EXPECT_STREQ(buffer, "answer=");
  EXPECT_EQ(FormatChars(buffer, sizeof buffer, "%d", 7), 1);
  EXPECT_STREQ(buffer, "7");
  EXPECT_EQ(FormatChars(nullptr, 0, "%s", "abc"), 3);

  char assertion[512];
  const std::string longText(600, 'x');
  EXPECT_EQ(FormatChars(assertion, sizeof assertion, "%s", longText.c_str()), 600);
  EXPECT_EQ(std::string(assertion), longText.substr(0, 511));
}

}  // namespace
}  // namespace qv
