#include "platform/values/ObjectFormat.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sys/types.h>

namespace qv {

// Reads FormatArg's private parts for the formatter below.
class FormatArgReader {
 public:
  using Type = FormatArg::Type;
  static Type TypeOf(const FormatArg& a) noexcept { return a.type_; }
  static bool IsInteger(const FormatArg& a) noexcept {
    return a.type_ == Type::Signed || a.type_ == Type::Unsigned;
  }
  // The integer's bits; a cast to the conversion's type then keeps what printf would.
  static std::uint64_t Bits(const FormatArg& a) noexcept {
    return a.type_ == Type::Signed ? static_cast<std::uint64_t>(a.signed_) : a.unsigned_;
  }
  static double Double(const FormatArg& a) noexcept { return a.double_; }
  static const char* CString(const FormatArg& a) noexcept { return a.cstring_; }
  static std::string_view Text(const FormatArg& a) noexcept { return {a.text_.data, a.text_.size}; }
  static const PlistValue& Value(const FormatArg& a) noexcept { return *a.value_; }
  static const void* Pointer(const FormatArg& a) noexcept {
    return a.type_ == Type::CString ? a.cstring_ : a.pointer_;
  }
};

namespace {

using Arg = FormatArgReader;
using ArgType = FormatArgReader::Type;

enum Flag : unsigned {
  kLeft = 1,
  kPlus = 2,
  kSpace = 4,
  kAlternate = 8,
  kZero = 16,
};

enum class Length : std::uint8_t {
  None,
  Char,
  Short,
  Long,
  LongLong,
  Max,
  Size,
  Ptrdiff,
  LongDouble
};

enum class Conversion : std::uint8_t {
  Signed,
  Unsigned,
  Floating,
  Character,
  Text,
  Object,
  Pointer
};

struct Directive {
  unsigned flags = 0;
  int width = 0;
  int precision = -1;  // none
  bool widthArg = false;
  bool precisionArg = false;
  Length length = Length::None;
  Conversion conversion = Conversion::Signed;
  char verb = 0;
};

constexpr std::string_view kNull = "(null)";

enum class Parse : std::uint8_t { Ok, Bad, Unfinished };

// Digits of a width or precision; false when they do not fit an int, as printf cannot take them.
bool ParseCount(std::string_view format, std::size_t& i, int& count) {
  long long value = 0;
  for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
    if (value <= INT_MAX) value = value * 10 + (format[i] - '0');
  }
  count = static_cast<int>(value);
  return value <= INT_MAX;
}

bool ConversionOf(char verb, Conversion& conversion) {
  switch (verb) {
    case 'd':
    case 'i': conversion = Conversion::Signed; return true;
    case 'u':
    case 'o':
    case 'x':
    case 'X': conversion = Conversion::Unsigned; return true;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A': conversion = Conversion::Floating; return true;
    case 'c': conversion = Conversion::Character; return true;
    case 's': conversion = Conversion::Text; return true;
    case '@': conversion = Conversion::Object; return true;
    case 'p': conversion = Conversion::Pointer; return true;
    default: return false;
  }
}

bool LengthFits(Length length, Conversion conversion) {
  switch (conversion) {
    case Conversion::Signed:
    case Conversion::Unsigned: return length != Length::LongDouble;
    // printf gives "l" no meaning for floating conversions; "L" is long double.
    case Conversion::Floating:
      return length == Length::None || length == Length::Long || length == Length::LongDouble;
    default: return length == Length::None;
  }
}

// Parses the directive whose text starts at format[i], just after its "%". On return `i` is one
// past the last character looked at.
Parse ParseDirective(std::string_view format, std::size_t& i, Directive& d) {
  const std::size_t n = format.size();
  for (; i < n; ++i) {
    const char c = format[i];
    if (c == '-')
      d.flags |= kLeft;
    else if (c == '+')
      d.flags |= kPlus;
    else if (c == ' ')
      d.flags |= kSpace;
    else if (c == '#')
      d.flags |= kAlternate;
    else if (c == '0')
      d.flags |= kZero;
    else
      break;
  }
  if (i < n && format[i] == '*') {
    d.widthArg = true;
    ++i;
  } else if (!ParseCount(format, i, d.width)) {
    return Parse::Bad;
  }
  if (i < n && format[i] == '.') {
    ++i;
    if (i < n && format[i] == '*') {
      d.precisionArg = true;
      ++i;
    } else if (!ParseCount(format, i, d.precision)) {
      return Parse::Bad;
    }
  }
  if (i < n) {
    const char c = format[i];
    const bool twice = i + 1 < n && format[i + 1] == c;
    switch (c) {
      case 'h':
        d.length = twice ? Length::Char : Length::Short;
        i += twice ? 2 : 1;
        break;
      case 'l':
        d.length = twice ? Length::LongLong : Length::Long;
        i += twice ? 2 : 1;
        break;
      case 'q':
        d.length = Length::LongLong;
        ++i;
        break;
      case 'j':
        d.length = Length::Max;
        ++i;
        break;
      case 'z':
        d.length = Length::Size;
        ++i;
        break;
      case 't':
        d.length = Length::Ptrdiff;
        ++i;
        break;
      case 'L':
        d.length = Length::LongDouble;
        ++i;
        break;
      default: break;
    }
  }
  if (i >= n) return Parse::Unfinished;
  d.verb = format[i++];
  if (!ConversionOf(d.verb, d.conversion) || !LengthFits(d.length, d.conversion)) {
    return Parse::Bad;
  }
  return Parse::Ok;
}

long long NarrowSigned(std::uint64_t bits, Length length) {
  switch (length) {
    case Length::Char: return static_cast<signed char>(bits);
    case Length::Short: return static_cast<short>(bits);
    case Length::Long: return static_cast<long>(bits);
    case Length::Max: return static_cast<std::intmax_t>(bits);
    case Length::Size: return static_cast<ssize_t>(bits);
    case Length::Ptrdiff: return static_cast<std::ptrdiff_t>(bits);
    case Length::LongLong: return static_cast<long long>(bits);
    default: return static_cast<int>(bits);
  }
}

unsigned long long NarrowUnsigned(std::uint64_t bits, Length length) {
  switch (length) {
    case Length::Char: return static_cast<unsigned char>(bits);
    case Length::Short: return static_cast<unsigned short>(bits);
    case Length::Long: return static_cast<unsigned long>(bits);
    case Length::Max: return static_cast<std::uintmax_t>(bits);
    case Length::Size: return static_cast<std::size_t>(bits);
    case Length::Ptrdiff: return static_cast<std::make_unsigned_t<std::ptrdiff_t>>(bits);
    case Length::LongLong: return static_cast<unsigned long long>(bits);
    default: return static_cast<unsigned>(bits);
  }
}

std::string_view TypeName(const FormatArg& a) {
  switch (Arg::TypeOf(a)) {
    case ArgType::Signed: return "int";
    case ArgType::Unsigned: return "uint";
    case ArgType::Double: return "double";
    case ArgType::CString: return "char*";
    case ArgType::String: return "string";
    case ArgType::Pointer: return "pointer";
    case ArgType::Value: {
      const PlistValue& value = Arg::Value(a);
      return value ? value.KindName() : "nothing";
    }
  }
  return "?";
}

void AppendMarker(std::string& out, std::string_view what, std::string_view why) {
  out += "%!";
  out += what;
  out += '(';
  out += why;
  out += ')';
}

// At most `limit` bytes of the text, without a UTF-8 sequence that the limit would split. Looks
// only at bytes before the limit: a C string may end there without a terminating zero.
std::string_view Utf8Prefix(std::string_view text, std::size_t limit) {
  std::size_t cut = std::min(text.size(), limit);
  if (cut == 0) return {};
  std::size_t start = cut - 1;  // of the last sequence, at most three continuation bytes back
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  while (start > 0 && cut - start < 4 && (byte(start) & 0xC0) == 0x80) --start;
  const unsigned lead = byte(start);
  const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (start + need > cut) cut = start;
  return text.substr(0, cut);
}

// The text padded to the width, cut to the precision.
void AppendPadded(std::string& out, std::string_view text, const Directive& d) {
  if (d.precision >= 0) text = Utf8Prefix(text, static_cast<std::size_t>(d.precision));
  const std::size_t width = static_cast<std::size_t>(d.width);
  const std::size_t pad = width > text.size() ? width - text.size() : 0;
  if ((d.flags & kLeft) == 0) out.append(pad, ' ');
  out += text;
  if ((d.flags & kLeft) != 0) out.append(pad, ' ');
}

// A C string read no further than the precision allows: "%.*s" is often given a buffer that has
// no terminating zero.
std::string_view CStringText(const char* text, const Directive& d) {
  if (text == nullptr) return kNull;
  return {text, d.precision >= 0 ? strnlen(text, static_cast<std::size_t>(d.precision))
                                 : std::strlen(text)};
}

// printf with a conversion built here from parsed, checked parts, called with the exact C type
// that conversion names; width and precision go in through "*" so it never carries digits.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// A size printf cannot report (beyond int) renders as a bad directive.
template <class T>
void AppendPrintf(std::string& out, const Directive& d, std::string_view length, T value) {
  char spec[16];
  char* p = spec;
  *p++ = '%';
  if (d.flags & kLeft) *p++ = '-';
  if (d.flags & kPlus) *p++ = '+';
  if (d.flags & kSpace) *p++ = ' ';
  if (d.flags & kAlternate) *p++ = '#';
  if (d.flags & kZero) *p++ = '0';
  *p++ = '*';
  *p++ = '.';
  *p++ = '*';
  for (char c : length) *p++ = c;
  *p++ = d.verb;
  *p = '\0';

  char buffer[128];
  const int size = std::snprintf(buffer, sizeof buffer, spec, d.width, d.precision, value);
  if (size < 0) {
    AppendMarker(out, std::string_view(&d.verb, 1), "BADFORMAT");
    return;
  }
  const std::size_t written = static_cast<std::size_t>(size);
  if (written < sizeof buffer) {
    out.append(buffer, written);
  } else {
    const std::size_t start = out.size();
    out.resize(start + written + 1);
    std::snprintf(out.data() + start, written + 1, spec, d.width, d.precision, value);
    out.resize(start + written);
  }
}
#pragma GCC diagnostic pop

// Plain %d %i %u %x %o, by far the most common, skip printf.
bool AppendPlainInteger(std::string& out, const Directive& d, std::uint64_t bits) {
  if (d.flags != 0 || d.width != 0 || d.precision >= 0 || d.verb == 'X') return false;
  char buffer[24];
  std::to_chars_result r;
  if (d.conversion == Conversion::Signed) {
    r = std::to_chars(buffer, buffer + sizeof buffer, NarrowSigned(bits, d.length));
  } else {
    const int base = d.verb == 'x' ? 16 : d.verb == 'o' ? 8 : 10;
    r = std::to_chars(buffer, buffer + sizeof buffer, NarrowUnsigned(bits, d.length), base);
  }
  out.append(buffer, r.ptr);
  return true;
}

// Renders one parsed directive from its arguments. Returns false when the argument does not fit
// the conversion (the caller writes the marker).
bool Render(std::string& out, const Directive& d, const FormatArg& a) {
  const ArgType type = Arg::TypeOf(a);
  switch (d.conversion) {
    case Conversion::Signed:
    case Conversion::Unsigned:
      if (!Arg::IsInteger(a)) return false;
      if (AppendPlainInteger(out, d, Arg::Bits(a))) return true;
      if (d.conversion == Conversion::Signed) {
        AppendPrintf(out, d, "ll", NarrowSigned(Arg::Bits(a), d.length));
      } else {
        AppendPrintf(out, d, "ll", NarrowUnsigned(Arg::Bits(a), d.length));
      }
      return true;
    case Conversion::Floating:
      if (type != ArgType::Double) return false;
      if (d.length == Length::LongDouble) {
        AppendPrintf(out, d, "L", static_cast<long double>(Arg::Double(a)));
      } else {
        AppendPrintf(out, d, "", Arg::Double(a));
      }
      return true;
    case Conversion::Character: {
      if (!Arg::IsInteger(a)) return false;
      const char c = static_cast<char>(static_cast<unsigned char>(Arg::Bits(a)));
      AppendPadded(out, std::string_view(&c, 1), d);
      return true;
    }
    case Conversion::Pointer:
      if (type != ArgType::Pointer && type != ArgType::CString) return false;
      AppendPrintf(out, d, "", Arg::Pointer(a));
      return true;
    case Conversion::Object:
      if (type == ArgType::Value) {
        const PlistValue& value = Arg::Value(a);
        if (d.width == 0 && d.precision < 0) {
          value.AppendDescription(out);
        } else {
          AppendPadded(out, value.Description(), d);
        }
        return true;
      }
      [[fallthrough]];
    case Conversion::Text:
      if (type == ArgType::CString) {
        AppendPadded(out, CStringText(Arg::CString(a), d), d);
        return true;
      }
      if (type == ArgType::String) {
        AppendPadded(out, Arg::Text(a), d);
        return true;
      }
      return false;
  }
  return false;
}

}  // namespace

void AppendFormatted(std::string& out, std::string_view format, FormatArgs args) {
  std::size_t next = 0;  // the next argument to use
  std::size_t i = 0;
  while (i < format.size()) {
    const std::size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(format.substr(i));
      return;
    }
    out.append(format.substr(i, percent - i));
    i = percent + 1;
    if (i < format.size() && format[i] == '%') {
      out += '%';
      ++i;
      continue;
    }

    Directive d;
    switch (ParseDirective(format, i, d)) {
      case Parse::Ok: break;
      case Parse::Bad:
        AppendMarker(out, format.substr(percent + 1, i - percent - 1), "BADFORMAT");
        continue;
      case Parse::Unfinished: AppendMarker(out, format.substr(percent + 1), "NOVERB"); return;
    }

    // Every argument the directive names is used up, whatever goes wrong, so that one faulty
    // directive does not shift the arguments of the ones after it.
    const std::string_view verb(&d.verb, 1);
    const FormatArg* misfit = nullptr;
    bool missing = false;
    auto take = [&]() -> const FormatArg* {
      if (next < args.size()) return &args[next++];
      missing = true;
      return nullptr;
    };
    auto takeCount = [&](int& count) {
      const FormatArg* a = take();
      if (a == nullptr) return;
      if (!Arg::IsInteger(*a)) {
        if (misfit == nullptr) misfit = a;
        return;
      }
      count = static_cast<int>(Arg::Bits(*a));  // printf reads an int
    };
    if (d.widthArg) {
      takeCount(d.width);
      if (d.width < 0) {
        d.flags |= kLeft;
        d.width = d.width == INT_MIN ? INT_MAX : -d.width;
      }
    }
    if (d.precisionArg) {
      takeCount(d.precision);
      if (d.precision < 0) d.precision = -1;
    }
    const FormatArg* value = take();
    if (missing) {
      AppendMarker(out, verb, "MISSING");
    } else if (misfit != nullptr) {
      AppendMarker(out, verb, TypeName(*misfit));
    } else if (!Render(out, d, *value)) {
      AppendMarker(out, verb, TypeName(*value));
    }
  }
}

std::string FormatWithList(std::string_view format, FormatArgs args) {
  std::string out;
  // Room for a typical log message's arguments, so that the text is allocated once.
  out.reserve(format.size() + (args.empty() ? 0 : 64));
  AppendFormatted(out, format, args);
  return out;
}

int FormatChars(char* buffer, std::size_t size, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  const int length = FormatCharsList(buffer, size, format, args);
  va_end(args);
  return length;
}

int FormatCharsList(char* buffer, std::size_t size, const char* format, std::va_list args) {
  const int length = std::vsnprintf(buffer, size, format, args);
  if (length < 0 && size != 0) buffer[0] = '\0';
  return length;
}

}  // namespace qv
