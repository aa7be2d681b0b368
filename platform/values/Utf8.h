#pragma once
// UTF-8: the one reading of it in the system, and the one escaper for text shown to a person.
//
// Well-formed UTF-8 is the shortest form of each character, no surrogate (U+D800 to U+DFFF) and
// nothing past U+10FFFF. Every reader, writer and check of text calls these, so a byte is valid
// or not the same way everywhere.
//
// Escaped text is what the log, `varnoc list` and the text report show of text from outside. It
// is one line of valid UTF-8 that a terminal shows as it is:
//   newline, carriage return, tab     \n  \r  \t
//   other C0 controls (U+0000-U+001F)  \xHH      (two upper-case hex digits: \x00, \x1B)
//   DEL (U+007F)                      \x7F
//   C1 controls (U+0080-U+009F)       \u0080 to \u009F
//   a byte that is not UTF-8          \xHH      (each such byte on its own: \xFF, \xC3)
//   everything else                   as it is, the backslash included
// The backslash is kept so that escaping is idempotent: text escaped once, a reason quoted from a
// file for instance, comes through a second escaping unchanged. So a person can read "\x1B" in
// escaped text either way; what the escaping guarantees is that no control character and no
// invalid byte reaches the reader.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// What DecodeUtf8 gives for a byte that starts no well-formed sequence.
inline constexpr char32_t kInvalidCodePoint = 0xFFFFFFFF;

// The length of the well-formed character at the start of `text`: 1 for an ASCII byte (NUL
// included), 2 to 4 for the others; 0 when `text` is empty or starts with a byte that begins no
// well-formed sequence (a continuation byte, 0xC0, 0xC1, 0xF5 to 0xFF, a sequence cut short, an
// overlong form, a surrogate, a code point past U+10FFFF).
constexpr std::size_t Utf8SequenceLength(std::string_view text) noexcept {
  if (text.empty()) return 0;
  const auto byte = [text](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong below
    if (lead == 0xED) high = 0x9F;  // surrogates above
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong below
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF above
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k)
    if ((byte(k) & 0xC0) != 0x80) return 0;
  return length;
}

// Decodes the character at text[at] (at < text.size()) and moves `at` past it. A byte that starts
// no well-formed sequence gives kInvalidCodePoint and moves `at` past that byte alone.
constexpr char32_t DecodeUtf8(std::string_view text, std::size_t& at) noexcept {
  const std::size_t length = Utf8SequenceLength(text.substr(at));
  if (length == 0) {
    ++at;
    return kInvalidCodePoint;
  }
  const auto byte = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(text[at + k]));
  };
  char32_t cp = byte(0) & (0xFFu >> (length == 1 ? 1 : length + 1));  // the lead's own bits
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (byte(k) & 0x3F);
  at += length;
  return cp;
}

// Whether all of `text` is well-formed UTF-8.
bool IsValidUtf8(std::string_view text) noexcept;

// Writes the UTF-8 form of `cp` (at most U+10FFFF, not a surrogate) to out, which has room for 4
// bytes; gives the number of bytes written.
std::size_t EncodeUtf8(char32_t cp, char* out) noexcept;
void AppendUtf8(std::string& out, char32_t cp);

// The longest start of `text` of at most `limit` bytes that ends between two characters (a byte
// that is not UTF-8 counts as a character of its own).
std::string_view CutAtCharacter(std::string_view text, std::size_t limit) noexcept;

// Appends the escaped form (above) of the character at text[at] and gives the number of bytes of
// `text` it took; for a caller that treats a few characters its own way and the rest as here.
std::size_t AppendEscapedCharacter(std::string& out, std::string_view text, std::size_t at);

// Appends `text` escaped. Text that needs nothing escaped is appended as it is, in one piece.
void AppendEscapedText(std::string& out, std::string_view text);
std::string EscapedText(std::string_view text);

// Whether EscapedText(text) would differ from `text`.
bool NeedsEscaping(std::string_view text) noexcept;

}  // namespace qv
