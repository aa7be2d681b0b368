#pragma once
// What every property-list fuzz target checks of a value it has read: written as XML, it reads
// back, and writing that again gives the same text (text rather than Equals, so NaN counts too);
// the streaming writer gives the very same text.
// A value with no XML form is passed over when mayLackXmlForm, and is a fault otherwise. So is a
// value of more than kRoundTripValues values: through shared objects a small binary file may stand
// for up to kPlistMaxValues, whose XML is more than one input's time and memory allow.

#include <cstddef>
#include <cstdlib>
#include <string>

#include "platform/plist/PlistFile.h"

namespace qv::fuzz {

inline constexpr std::size_t kRoundTripValues = std::size_t{1} << 16;

// Whether value holds at most `left` values, a shared object counted at every place; stops
// counting once past.
inline bool HoldsAtMost(const PlistValue& value, std::size_t& left) {
  if (left == 0) return false;
  --left;
  if (const ArrayObject* array = value.AsArray()) {
    for (const PlistValue& element : *array) {
      if (!HoldsAtMost(element, left)) return false;
    }
  } else if (const DictionaryObject* dict = value.AsDictionary()) {
    for (const DictionaryObject::Item& item : dict->Items()) {
      if (!HoldsAtMost(item.value, left)) return false;
    }
  }
  return true;
}

inline std::string XmlOf(const PlistValue& value, bool mayLackXmlForm) {
  std::string xml;
  const bool written = WritePlistXml(value, xml).has_value();
  if (!written && !mayLackXmlForm) std::abort();
  std::string streamed;
  const Expected<void, PlistWriteError> result =
      WritePlistXmlTo(value, [&streamed](std::string_view chunk) -> Expected<void> {
        streamed.append(chunk);
        return {};
      });
  if (result.has_value() != written ||
      (!result && result.error().failure != PlistWriteFailure::kNoForm) || streamed != xml) {
    std::abort();
  }
  return xml;
}

inline void CheckRoundTrip(const PlistValue& value, bool mayLackXmlForm) {
  if (std::size_t left = kRoundTripValues; !HoldsAtMost(value, left)) return;
  const std::string xml = XmlOf(value, mayLackXmlForm);
  if (xml.empty()) return;
  const PlistValue back = ReadPlist({reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()})
                              .value_or(PlistValue());
  if (!back || XmlOf(back, false) != xml) std::abort();
}

}  // namespace qv::fuzz
