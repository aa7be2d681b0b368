#include "platform/values/Utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace qv {
namespace {

using namespace std::string_view_literals;

TEST(Utf8, SequenceLengthAndCodePointAtEachBoundary) {
  const struct {
    std::string_view bytes;
    std::size_t length;  // 0: not well-formed
    char32_t codePoint;
  } cases[] = {
      {"A", 1, 'A'},
      {"\0"sv, 1, 0},
      {"\x7F", 1, 0x7F},
      {"\xC2\x80", 2, 0x80},
      {"\xDF\xBF", 2, 0x7FF},
      {"\xE0\xA0\x80", 3, 0x800},
      {"\xED\x9F\xBF", 3, 0xD7FF},
      {"\xEE\x80\x80", 3, 0xE000},
      {"\xEF\xBF\xBF", 3, 0xFFFF},
      {"\xF0\x90\x80\x80", 4, 0x10000},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xC3\xA9xyz", 2, 0xE9},  // only the first character counts
      {"\x80", 0, 0},            // a continuation byte alone
      {"\xBF", 0, 0},
      {"\xC0\x80", 0, 0},  // overlong NUL
      {"\xC1\xBF", 0, 0},  // overlong
      {"\xE0\x9F\xBF", 0, 0},
      {"\xF0\x8F\xBF\xBF", 0, 0},
      {"\xED\xA0\x80", 0, 0},  // surrogates
      {"\xED\xBF\xBF", 0, 0},
      {"\xF4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xFF", 0, 0},
      {"\xC3", 0, 0},  // cut short
      {"\xE2\x82", 0, 0},
      {"\xF0\x9F\x98", 0, 0},
      {"\xC3(", 0, 0},  // a continuation missing
      {"\xE2(\xAC", 0, 0},
      {"\xF0\x9F\x98(", 0, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(EscapedText(c.bytes));
    EXPECT_EQ(Utf8SequenceLength(c.bytes), c.length);
    if (c.bytes.empty()) continue;
    std::size_t at = 0;
    const char32_t decoded = DecodeUtf8(c.bytes, at);
    EXPECT_EQ(decoded, c.length == 0 ? kInvalidCodePoint : c.codePoint);
    EXPECT_EQ(at, c.length == 0 ? 1u : c.length) << "an invalid byte is passed over alone";
  }
}

// Sequences of `size` bytes: every lead and second byte, the bytes after them from `tail`. Gives
// how many are well-formed, each checked to encode back to the same bytes.
std::size_t CountWellFormed(std::size_t size, const std::vector<unsigned char>& tail) {
  std::size_t valid = 0;
  std::string bytes(size, '\0');
  std::vector<std::size_t> place(size, 0);  // indexes into tail of bytes 2 and up
  for (unsigned lead = 0x80; lead < 256; ++lead) {
    for (unsigned second = 0; second < 256; ++second) {
      for (bool more = true; more;) {
        bytes[0] = static_cast<char>(lead);
        bytes[1] = static_cast<char>(second);
        for (std::size_t k = 2; k < size; ++k) bytes[k] = static_cast<char>(tail[place[k]]);
        if (Utf8SequenceLength(bytes) == size) {
          ++valid;
          std::size_t at = 0;
          char encoded[4];
          if (EncodeUtf8(DecodeUtf8(bytes, at), encoded) != size ||
              std::string_view(encoded, size) != bytes) {
            ADD_FAILURE() << "not read back: " << EscapedText(bytes);
            return valid;
          }
        }
        // The next combination of the tail bytes, as an odometer.
        more = false;
        for (std::size_t k = 2; k < size && !more; ++k) {
          more = ++place[k] < tail.size();
          if (!more) place[k] = 0;
        }
      }
    }
  }
  return valid;
}

// The number found well-formed is the number of code points of each length: a rule let through
// or one too strict changes the count.
TEST(Utf8, EveryShortSequenceIsReadAsItsCodePointOrRefused) {
  std::vector<unsigned char> everyByte(256);
  for (unsigned b = 0; b < 256; ++b) everyByte[b] = static_cast<unsigned char>(b);
  EXPECT_EQ(CountWellFormed(2, everyByte), 0x800u - 0x80);
  EXPECT_EQ(CountWellFormed(3, everyByte), 0x10000u - 0x800 - 0x800);  // less the surrogates
  // The last two bytes of four from the edges of the continuation range only: 2 x 2 of 4 x 4.
  EXPECT_EQ(CountWellFormed(4, {0x7F, 0x80, 0xBF, 0xC0}), (0x110000u - 0x10000) / 4096 * 4);
}

TEST(Utf8, IsValidUtf8FindsABadByteWhereverItIs) {
  EXPECT_TRUE(IsValidUtf8(""));
  EXPECT_TRUE(IsValidUtf8("plain text long enough for the eight-byte steps \xE2\x82\xAC!"));
  const std::string ascii(37, 'a');
  for (std::size_t at = 0; at <= ascii.size(); ++at) {
    for (const std::string_view bad : {"\xFF"sv, "\xED\xA0\x80"sv, "\xC3"sv}) {
      std::string text = ascii;
      text.insert(at, bad);
      EXPECT_FALSE(IsValidUtf8(text)) << at;
    }
    std::string good = ascii;
    good.insert(at, "\xF0\x9F\x98\x80");
    EXPECT_TRUE(IsValidUtf8(good)) << at;
  }
}

TEST(Utf8, CutAtCharacterNeverEndsInsideOne) {
  const struct {
    std::string_view text;
    std::size_t limit;
    std::string_view cut;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 2, "ab"},
      {"a\xC3\xA9", 2, "a"},
      {"a\xC3\xA9", 3, "a\xC3\xA9"},
      {"a\xF0\x9F\x98\x80", 4, "a"},
      {"a\xF0\x9F\x98\x80", 2, "a"},
      {"a\xF0\x9F\x98\x80", 1, "a"},
      // Stray continuation bytes are characters of their own: nothing to keep whole.
      {"\x80\x80\x80\x80\x80\x80", 4, "\x80\x80\x80\x80"},
      {"a\xC3\xA9\x80\x80", 4, "a\xC3\xA9\x80"},
      {"", 0, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CutAtCharacter(c.text, c.limit), c.cut) << EscapedText(c.text) << " at " << c.limit;
}

TEST(Utf8, EscapedTextShowsControlsAndBadBytesAndKeepsTheRest) {
  const struct {
    std::string_view text;
    std::string_view shown;
  } cases[] = {
      {"plain text, quotes \" and a backslash \\", "plain text, quotes \" and a backslash \\"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"\0"sv, "\\x00"},
      {"\x01\x1B[31m\x1F", "\\x01\\x1B[31m\\x1F"},
      {"\x7F", "\\x7F"},
      {"\xC2\x80 \xC2\x9B \xC2\x9F", "\\u0080 \\u009B \\u009F"},
      {"\xC2\xA0 \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",  // no-break space and on: kept
       "\xC2\xA0 \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xFF\xFE", "\\xFF\\xFE"},
      {"cut \xE2\x82", "cut \\xE2\\x82"},
      {"\xC3(", "\\xC3("},
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},
      {"\xC0\x8A", "\\xC0\\x8A"},  // an overlong newline stays bytes
      {"forged\n*** ERROR *** line", "forged\\n*** ERROR *** line"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.shown));
    const std::string shown = EscapedText(c.text);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(NeedsEscaping(c.text), shown != c.text);
    EXPECT_EQ(EscapedText(shown), shown) << "escaping twice changes nothing";
    EXPECT_TRUE(IsValidUtf8(shown));
    std::string appended = "kept ";
    AppendEscapedText(appended, c.text);
    EXPECT_EQ(appended, "kept " + shown);
  }
}

}  // namespace
}  // namespace qv
