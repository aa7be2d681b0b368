/*
 * Reads typed entries out of property-list dictionaries and adds the equality, slot and
 * number-text helpers used around that. A typed getter receives its key as a KeyRef, fetches the
 * entry through LookUp, which stays silent about absence, and hands it to CheckedCast, which
 * reports a wrong kind. BoolForKey leaves out that last step and coerces whatever it finds. A
 * KeyRef may borrow its text, so the key it was built from has to outlive the call.
 */
#include "Common/ValueHelpers.h"

#include <charconv>

#include "Common/AssertionAlerts.h"
#include "Common/CFUtil.h"
#include "Common/ErrorValues.h"

namespace qv {

// text_ is only a view, so the converted bytes of a UTF-16-stored key are kept alive in
// converted_; otherwise the view points into the key object itself.
KeyRef::KeyRef(const PlistValue& key) : present_(false) {
  const StringObject* s = key.AsString();
  if (s == nullptr) return;
  present_ = true;
  if (s->IsUtf16Stored()) {
    converted_ = PlistValue::String(s->ToUtf8());
    text_ = converted_.AsString()->Utf8View();
  } else {
    text_ = s->Utf8View();
  }
}

bool SafeEqual(const PlistValue& a, const PlistValue& b) {
  if (!a || !b) return !a && !b;
  return a.Equals(b);
}

bool SafeEqualStrings(const PlistValue& a, const PlistValue& b) {
  if (!a || !b) return !a && !b;
  // Two values that are not strings compare unequal here, even when they are the same object.
  const StringObject* x = a.AsString();
  const StringObject* y = b.AsString();
  return x != nullptr && y != nullptr && x->Equals(*y);
}

void AssignCopy(PlistValue& slot, const PlistValue& newValue) {
  if (slot.IsSameObject(newValue)) return;
  PlistValue previous = std::move(slot);
  slot = newValue ? newValue.Copy() : PlistValue();
  // previous is released here, after the slot holds its new value.
}

PlistValue CheckedCast(PlistValue value, PlistKind wanted) {
  if (!value) return {};
  if (value.IsKindOf(wanted)) return value;  // moved out: no second reference count
  AssertionFailedMessage("Object is wrong type.  Expected: %s  Got: %s  From: %@",
                         PlistValue::KindName(wanted), value.KindName(), CallStackDescription());
  return {};
}

namespace {
// A container that is not a dictionary also reads as nothing, without a report.
PlistValue LookUp(const PlistValue& dictionary, const KeyRef& key) {
  if (!key.present()) return {};
  const DictionaryObject* dict = dictionary.AsDictionary();
  if (dict == nullptr) return {};
  return dict->Get(key.text());
}
}  // namespace

PlistValue DictionaryForKey(const PlistValue& dictionary, KeyRef key) {
  return CheckedCast(LookUp(dictionary, key), PlistKind::Dictionary);
}

PlistValue DictionaryForKeyCreating(const PlistValue& dictionary, KeyRef key) {
  if (!dictionary || !key.present()) return {};
  // The lookup comes before the mutability test, so an existing entry is returned even from a
  // dictionary that cannot be changed.
  if (const PlistValue existing = LookUp(dictionary, key))
    return CheckedCast(existing, PlistKind::Dictionary);
  DictionaryObject* dict = dictionary.AsMutableDictionary();
  if (dict == nullptr) return {};
  PlistValue created = PlistValue::MutableDictionary();
  dict->Set(key.text(), created);
  return created;
}

PlistValue ArrayForKey(const PlistValue& dictionary, KeyRef key) {
  return CheckedCast(LookUp(dictionary, key), PlistKind::Array);
}

PlistValue DateForKey(const PlistValue& dictionary, KeyRef key) {
  return CheckedCast(LookUp(dictionary, key), PlistKind::Date);
}

PlistValue NumberForKey(const PlistValue& dictionary, KeyRef key) {
  return CheckedCast(LookUp(dictionary, key), PlistKind::Number);
}

std::int64_t IntegerForKey(const PlistValue& dictionary, KeyRef key) {
  // A result of 0 can mean a stored zero, a missing entry or a wrong kind.
  return NumberForKey(dictionary, key).IntegerValue().value_or(0);
}

bool BoolForKey(const PlistValue& dictionary, KeyRef key) {
  return CoerceBool(LookUp(dictionary, key));
}

void SetIfNonEmptyKey(const PlistValue& dictionary, KeyRef key, const PlistValue& value) {
  DictionaryObject* dict = dictionary.AsMutableDictionary();
  if (dict == nullptr || !value || !key.present() || key.text().empty()) return;
  dict->Set(key.text(), value);
}

namespace {
// Every locale this system runs in writes integers with ASCII digits and a leading "-"; what the
// locale changes is grouping, which these texts never use.
template <class T>
std::string PlainDigits(T n) {
  // The longest results, INT64_MIN with its sign and UINT64_MAX, take 20 characters, so the
  // conversion always fits. to_chars writes no terminator, which is why the string is built up to
  // result.ptr.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
  return std::string(buffer, result.ptr);
}
}  // namespace

std::string LocalizedInteger(std::int64_t n) { return PlainDigits(n); }
std::string LocalizedUnsigned(std::uint64_t n) { return PlainDigits(n); }

std::string FormatWithArguments(std::string_view format, std::optional<FormatArgs> arguments) {
  // Only a missing list bypasses the formatter; an empty one is still formatted.
  if (!arguments) return std::string(format);
  return FormatWithList(format, *arguments);
}

}  // namespace qv
