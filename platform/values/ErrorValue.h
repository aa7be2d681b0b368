#pragma once
// Error values: a domain, a signed 64-bit code and a user-info dictionary of PlistValues.
//
// An ErrorValue is a reference to an immutable, shared error, like PlistValue (it is one, of kind
// Error, underneath): copying shares it, an empty ErrorValue is "no error", and a made error can
// be read from any number of threads at once. An error slot is an `ErrorValue*`: a caller's
// out-parameter for one error, which may itself be null (no slot given).

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/values/PlistValue.h"

namespace qv {

// The system's error domains; each domain's text is the constant's own name.
inline constexpr std::string_view NSCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr std::string_view NSPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr std::string_view NSOSStatusErrorDomain = "NSOSStatusErrorDomain";
inline constexpr std::string_view NSMachErrorDomain = "NSMachErrorDomain";
// The user-info key of an error's human-readable description. The service that writes error
// records into its replies uses the same text.
inline constexpr std::string_view NSLocalizedDescriptionKey = "NSLocalizedDescription";

class ErrorValue {
 public:
  ErrorValue() noexcept = default;  // no error

  // A new error. The user info, when given, must be a dictionary; a frozen copy of it is kept, so
  // later changes to a mutable one, or to mutable containers inside it, do not reach the error. A
  // user info of another kind, or an empty one, counts as none.
  static ErrorValue Make(std::string_view domain, std::int64_t code,
                         const PlistValue& userInfo = {});
  // The error held by a PlistValue of kind Error; no error for anything else.
  static ErrorValue FromValue(const PlistValue& value) noexcept;

  explicit operator bool() const noexcept { return static_cast<bool>(value_); }
  bool IsSameObject(const ErrorValue& other) const noexcept {
    return value_.IsSameObject(other.value_);
  }

  // Must not be called on no error.
  std::string_view Domain() const noexcept { return value_.AsError()->Domain(); }
  std::int64_t Code() const noexcept { return value_.AsError()->Code(); }
  // A fixed dictionary, or nothing.
  const PlistValue& UserInfo() const noexcept { return value_.AsError()->UserInfo(); }

  // The standard description, one line:
  //   Error Domain=<domain> Code=<code> "<text>" UserInfo={<key>=<value>, ...}
  // where <text> is the user info's NSLocalizedDescriptionKey string when there is one, else
  // "The operation couldn't be completed. (<domain> error <code>.)", and the UserInfo part is
  // left out when there is no user info. No error describes as "(null)".
  std::string Description() const { return value_.Description(); }

  // The error as a PlistValue of kind Error, to be held in a dictionary or passed to "%@".
  const PlistValue& AsValue() const noexcept { return value_; }

 private:
  explicit ErrorValue(PlistValue value) noexcept : value_(std::move(value)) {}
  PlistValue value_;
};

}  // namespace qv
