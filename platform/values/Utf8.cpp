#include "platform/values/Utf8.h"

#include <cstring>

namespace qv {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void AppendHex(std::string& out, std::string_view prefix, unsigned char byte) {
  out.append(prefix);
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0xF]);
}

// Whether a byte of printable ASCII: what escaping passes on without looking further.
constexpr bool IsPlainAscii(unsigned char byte) noexcept { return byte >= 0x20 && byte < 0x7F; }

constexpr unsigned char ByteAt(std::string_view text, std::size_t at) noexcept {
  return static_cast<unsigned char>(text[at]);
}

// Whether the well-formed character of `length` bytes at text[at] is a C1 control, U+0080 to
// U+009F (C2 80 to C2 9F), which terminals act on.
constexpr bool IsC1Control(std::string_view text, std::size_t at, std::size_t length) noexcept {
  return length == 2 && ByteAt(text, at) == 0xC2 && ByteAt(text, at + 1) < 0xA0;
}

// The length of the run at the start of `text` that escaping leaves as it is.
std::size_t PlainRun(std::string_view text) noexcept {
  std::size_t at = 0;
  while (at < text.size()) {
    const unsigned char byte = ByteAt(text, at);
    if (IsPlainAscii(byte)) {
      ++at;
      continue;
    }
    if (byte < 0x80) break;
    const std::size_t length = Utf8SequenceLength(text.substr(at));
    if (length == 0 || IsC1Control(text, at, length)) break;
    at += length;
  }
  return at;
}

}  // namespace

bool IsValidUtf8(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    // Eight ASCII bytes at a time: most keys and values that travel are plain text.
    if (i + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const std::size_t length = Utf8SequenceLength(text.substr(i));
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::size_t EncodeUtf8(char32_t cp, char* out) noexcept {
  const auto put = [&](std::size_t k, char32_t bits) { out[k] = static_cast<char>(bits); };
  if (cp < 0x80) {
    put(0, cp);
    return 1;
  }
  if (cp < 0x800) {
    put(0, 0xC0 | (cp >> 6));
    put(1, 0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    put(0, 0xE0 | (cp >> 12));
    put(1, 0x80 | ((cp >> 6) & 0x3F));
    put(2, 0x80 | (cp & 0x3F));
    return 3;
  }
  put(0, 0xF0 | (cp >> 18));
  put(1, 0x80 | ((cp >> 12) & 0x3F));
  put(2, 0x80 | ((cp >> 6) & 0x3F));
  put(3, 0x80 | (cp & 0x3F));
  return 4;
}

void AppendUtf8(std::string& out, char32_t cp) {
  char encoded[4];
  out.append(encoded, EncodeUtf8(cp, encoded));
}

std::string_view CutAtCharacter(std::string_view text, std::size_t limit) noexcept {
  if (text.size() <= limit) return text;
  // Back to the lead byte of the character that holds text[limit], if it is inside one.
  std::size_t start = limit;
  for (int back = 0; back < 3 && start > 0 && (ByteAt(text, start) & 0xC0) == 0x80; ++back) --start;
  if (start < limit && Utf8SequenceLength(text.substr(start)) > limit - start)
    return text.substr(0, start);
  return text.substr(0, limit);
}

std::size_t AppendEscapedCharacter(std::string& out, std::string_view text, std::size_t at) {
  const unsigned char byte = ByteAt(text, at);
  if (byte >= 0x80) {
    const std::size_t length = Utf8SequenceLength(text.substr(at));
    if (length == 0) {
      AppendHex(out, "\\x", byte);
      return 1;
    }
    if (IsC1Control(text, at, length)) {
      AppendHex(out, "\\u00", ByteAt(text, at + 1));  // the code point is the second byte
    } else {
      out.append(text.substr(at, length));
    }
    return length;
  }
  switch (byte) {
    case '\n': out.append("\\n"); break;
    case '\r': out.append("\\r"); break;
    case '\t': out.append("\\t"); break;
    default:
      if (IsPlainAscii(byte)) {
        out.push_back(static_cast<char>(byte));
      } else {
        AppendHex(out, "\\x", byte);
      }
  }
  return 1;
}

void AppendEscapedText(std::string& out, std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t run = PlainRun(text.substr(at));
    out.append(text.substr(at, run));
    at += run;
    if (at < text.size()) at += AppendEscapedCharacter(out, text, at);
  }
}

std::string EscapedText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscapedText(out, text);
  return out;
}

bool NeedsEscaping(std::string_view text) noexcept { return PlainRun(text) != text.size(); }

}  // namespace qv
