#pragma once
// Type tests, boolean coercion, UTF-8 access to strings and number creation.
//
// Every helper here takes nothing (an absent PlistValue) without complaint. A present value of
// the wrong kind is reported once as a failed assertion and then reads as nothing or false; no
// helper fails to its caller.

#include <cstdint>

#include "platform/values/PlistValue.h"

namespace qv {

// Exact kind tests; false for nothing. A boolean is not a number.
bool IsString(const PlistValue& value) noexcept;
bool IsNumber(const PlistValue& value) noexcept;
bool IsDictionary(const PlistValue& value) noexcept;

// The value when its exact kind is `wanted`. Nothing stays nothing, unreported; a value of another
// kind is reported ("Data is of unexpected type.  Wanted: %s  Got: %s") and gives nothing.
PlistValue CheckedTypeRef(const PlistValue& value, PlistKind wanted);

// Reads a string, number or boolean as a switch:
//  - nothing: false;
//  - the shared booleans: their own value;
//  - a string: true exactly when it equals, ignoring case, "YES", "Y", "ON", "ENABLED", "ENABLE",
//    "1" or "TRUE" (whole string; no trimming);
//  - a number: true when it is numerically unequal to zero (0.5 and -1 are true);
//  - anything else is reported as of unexpected type and gives false.
bool CoerceBool(const PlistValue& value);

// A new number holding n as a signed 32-bit integer, or nothing (reported) when it cannot be made.
PlistValue MakeInt32Number(std::int32_t n);

// A short-lived reader of a string's characters as zero-terminated UTF-8. It holds a reference to
// the string for its whole life. Text() points into the string's own storage when that is UTF-8
// (no copy, no allocation); otherwise it converts once into a buffer of its own, freed when the
// view ends. The pointer is valid while the view lives. A string that cannot be converted gives
// null, reported as two failed assertions: the conversion, then the missing text; a value that is
// not a string gives null with the second only.
class Utf8View {
 public:
  explicit Utf8View(PlistValue string) noexcept : sourceString_(std::move(string)) {}
  ~Utf8View();
  Utf8View(const Utf8View&) = delete;
  Utf8View& operator=(const Utf8View&) = delete;

  // The text, made on the first request and kept; later requests hand back the same pointer.
  const char* Text();
  // Whether the text is a buffer of the view's own (for tests of the fast path).
  bool OwnsText() const noexcept { return ownsText_; }

 private:
  PlistValue sourceString_;
  char* utf8Text_ = nullptr;
  bool ownsText_ = false;
};

}  // namespace qv
