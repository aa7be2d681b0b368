#pragma once
// Object formats: printf formats plus "%@", which inserts a value's description text, with every
// conversion checked against its argument at run time.
//
// The arguments travel as a list of FormatArg, a small tagged reference made implicitly from the
// caller's own values. The formatter reads each argument only as the type it was made from, so a
// format that does not fit its arguments renders a visible marker instead of reading memory it
// should not. Formatting never fails and never throws anything but std::bad_alloc.
//
// Directives: %[flags][width][.precision][length]conversion
//   flags      - + space # 0, as printf
//   width      digits or *, precision . then digits or *; a * takes an integer argument before
//              the value, a negative * width left-justifies, a negative * precision counts as none
//   length     hh h l ll q j z t for integer conversions, l L for floating ones, none otherwise
//   d i        signed integer        u o x X   unsigned integer
//   f F e E g G a A   floating       c         character (from an integer argument)
//   s          text                  p         pointer (also the address of a C string)
//   @          description: of a PlistValue or ErrorValue ("(null)" for nothing), or the text of
//              a text argument ("(null)" for a null C string)
//   %%         one "%"
// An integer argument is converted to the type its conversion names, as a C cast would: %d of a
// 64-bit value keeps the low 32 bits, %hhd the low 8, %lu of -1 is 18446744073709551615, %u of
// -1 is 4294967295. A bool is an integer (1 or 0) and a char is an integer that %c prints.
// Width and precision of %s, %@ and %c count bytes, as printf does; a precision never splits a
// UTF-8 sequence, and never reads a C string past that many bytes.
//
// Markers, in place of the directive (the conversion character shown is the directive's own):
//   "%!d(MISSING)"       no argument left for the directive, or for one of its * fields
//   "%!s(int)"           an argument that does not fit, shown by its type: int, uint, double,
//                        char*, string, pointer, a value's kind name ("Dictionary", "Error", ...)
//                        or nothing (an absent PlistValue or ErrorValue); the argument is used up
//   "%!1$(BADFORMAT)"    a directive that is not supported (unknown conversion, a length modifier
//                        the conversion does not take, positional "%1$s", a width or precision
//                        beyond int); the text after "%" up to the offending character is shown,
//                        and no argument is used up
//   "%!(NOVERB)"         the format ends inside a directive ("%" at the end, "%5", ...)
// Arguments left over are ignored.
//
// Character formats (FormatChars) are plain printf formats checked by the compiler instead.

#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <concepts>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/values/ErrorValue.h"
#include "platform/values/PlistValue.h"

namespace qv {

// One argument of an object format. It borrows: a text, PlistValue or ErrorValue argument is
// referenced, not copied, so a FormatArg must not outlive the value it was made from. Made
// implicitly, it is meant to live only within one formatting call.
class FormatArg {
 public:
  template <std::integral T>
  constexpr FormatArg(T value) noexcept  // NOLINT: implicit by design
      : type_(std::is_signed_v<T> ? Type::Signed : Type::Unsigned) {
    if constexpr (std::is_signed_v<T>) {
      signed_ = value;
    } else {
      unsigned_ = value;
    }
  }
  // An enumerator is its underlying integer (a plain enum would otherwise pick double).
  template <class T>
  requires std::is_enum_v<T>
  constexpr FormatArg(T value) noexcept  // NOLINT
      : FormatArg(static_cast<std::underlying_type_t<T>>(value)) {}
  constexpr FormatArg(double value) noexcept : type_(Type::Double), double_(value) {}  // NOLINT
  // A C string, read only up to its zero (or the directive's precision). Null renders "(null)".
  constexpr FormatArg(const char* text) noexcept
      : type_(Type::CString), cstring_(text) {}  // NOLINT
  constexpr FormatArg(std::nullptr_t) noexcept
      : type_(Type::CString), cstring_(nullptr) {}     // NOLINT
  constexpr FormatArg(std::string_view text) noexcept  // NOLINT
      : type_(Type::String), text_{text.data(), text.size()} {}
  FormatArg(const std::string& text) noexcept : FormatArg(std::string_view(text)) {}  // NOLINT
  constexpr FormatArg(const PlistValue& value) noexcept
      : type_(Type::Value), value_(&value) {}  // NOLINT
  FormatArg(const ErrorValue& error) noexcept  // NOLINT
      : type_(Type::Value), value_(&error.AsValue()) {}
  constexpr FormatArg(const void* pointer) noexcept
      : type_(Type::Pointer), pointer_(pointer) {}  // NOLINT

 private:
  friend class FormatArgReader;  // the formatter

  enum class Type : std::uint8_t { Signed, Unsigned, Double, CString, String, Value, Pointer };
  struct Text {
    const char* data;
    std::size_t size;
  };

  Type type_;
  union {
    std::int64_t signed_;
    std::uint64_t unsigned_;
    double double_;
    const char* cstring_;
    Text text_;
    const PlistValue* value_;
    const void* pointer_;
  };
};

static_assert(std::is_trivially_copyable_v<FormatArg> && sizeof(FormatArg) <= 24);

using FormatArgs = std::span<const FormatArg>;

// Appends the format, filled from the arguments, to `out`.
void AppendFormatted(std::string& out, std::string_view format, FormatArgs args);

// The format filled from the arguments, as a new string.
std::string FormatWithList(std::string_view format, FormatArgs args);

// FormatWithList with the arguments given in place; the argument list lives on the stack.
template <class... A>
std::string FormatObject(std::string_view format, const A&... args) {
  const std::array<FormatArg, sizeof...(A)> list{FormatArg(args)...};
  return FormatWithList(format, list);
}

// Character formats: printf into the caller's buffer of `size` bytes. When size is not 0 the
// buffer always ends up zero-terminated, holding at most size - 1 bytes of text. Returns the
// length the whole text has (more than size - 1 when it was cut), or a negative number when the
// format cannot be rendered, in which case the buffer holds the empty text.
int FormatChars(char* buffer, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int FormatCharsList(char* buffer, std::size_t size, const char* format, std::va_list args)
    __attribute__((format(printf, 3, 0)));

}  // namespace qv
