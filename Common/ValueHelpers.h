#pragma once
// Checked access to dictionary entries, equality that tolerates nothing, and the small text
// helpers shared by the diagnostics.
//
// A missing dictionary, key or value reads as nothing (or false, or 0) and is never reported. A
// present value of the wrong kind is reported once as a failed assertion ("Object is wrong type.
// Expected: %s  Got: %s  From: %@") and then reads as nothing. Values handed back are shared with
// the dictionary that holds them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/values/ObjectFormat.h"
#include "platform/values/PlistValue.h"

namespace qv {

// A dictionary key that may be absent: a C string (null is absent), any string view, or a
// PlistValue string (nothing, or a value that is not a string, is absent).
class KeyRef {
 public:
  KeyRef(const char* key) noexcept  // NOLINT: keys are written as literals
      : text_(key != nullptr ? std::string_view(key) : std::string_view()),
        present_(key != nullptr) {}
  KeyRef(std::string_view key) noexcept : text_(key), present_(true) {}    // NOLINT
  KeyRef(const std::string& key) noexcept : text_(key), present_(true) {}  // NOLINT
  KeyRef(const PlistValue& key);                                           // NOLINT

  bool present() const noexcept { return present_; }
  std::string_view text() const noexcept { return text_; }

 private:
  PlistValue converted_;  // holds the UTF-8 form of a UTF-16-stored key
  std::string_view text_;
  bool present_;
};

// True when both are nothing, or both are present and equal.
bool SafeEqual(const PlistValue& a, const PlistValue& b);
// True when both are nothing, or both are strings with the same characters (case counts).
bool SafeEqualStrings(const PlistValue& a, const PlistValue& b);

// Makes the slot hold a copy of newValue (nothing for nothing). When the slot already holds that
// very object nothing happens; otherwise the copy is stored first and the old value released
// after. The slot is not synchronised: a slot shared between threads is guarded by its owner.
void AssignCopy(PlistValue& slot, const PlistValue& newValue);

// The value when it is of the wanted kind by the kind-of test (mutable forms count; a boolean
// counts as a number); nothing otherwise, reported unless the value itself was nothing.
PlistValue CheckedCast(PlistValue value, PlistKind wanted);

PlistValue DictionaryForKey(const PlistValue& dictionary, KeyRef key);
// As DictionaryForKey, but a missing entry of a mutable dictionary is created: a new empty mutable
// dictionary stored under the key and handed back (the same object on every later call). A
// present entry of another kind is reported and left in place. Nothing when the dictionary or
// the key is absent, or the dictionary is not mutable.
PlistValue DictionaryForKeyCreating(const PlistValue& dictionary, KeyRef key);
PlistValue ArrayForKey(const PlistValue& dictionary, KeyRef key);
PlistValue DateForKey(const PlistValue& dictionary, KeyRef key);
// A number or a boolean.
PlistValue NumberForKey(const PlistValue& dictionary, KeyRef key);
// The entry's integer value, a fraction dropped toward zero, a boolean as 1 or 0; 0 when there is
// no number (a wrong kind is reported).
std::int64_t IntegerForKey(const PlistValue& dictionary, KeyRef key);
// The entry read by CoerceBool.
bool BoolForKey(const PlistValue& dictionary, KeyRef key);

// Stores value under key in a mutable dictionary when the value is present and the key is not
// empty; otherwise leaves the dictionary untouched (an absent value never removes an entry).
// An empty string value is stored.
void SetIfNonEmptyKey(const PlistValue& dictionary, KeyRef key, const PlistValue& value);

// The integer as plain digits in the current locale: no grouping separators, no fraction, a
// leading "-" for negative numbers.
std::string LocalizedInteger(std::int64_t n);
std::string LocalizedUnsigned(std::uint64_t n);

// With no argument list, the format itself, its percent sequences untouched; otherwise the
// object format filled from the list.
std::string FormatWithArguments(std::string_view format, std::optional<FormatArgs> arguments);

}  // namespace qv
