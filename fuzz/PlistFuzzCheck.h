#pragma once
// What every property-list fuzz target checks of a value it has read: written as XML, it reads
// back, and writing that again gives the same text (text rather than Equals, so NaN counts too).
// A value with no XML form is passed over when mayLackXmlForm, and is a fault otherwise.

#include <cstdlib>
#include <string>

#include "platform/PlistFile.h"

namespace qv::fuzz {

inline std::string XmlOf(const PlistValue& value, bool mayLackXmlForm) {
  std::string xml;
  if (!WritePlistXml(value, xml) && !mayLackXmlForm) std::abort();
  return xml;
}

inline void CheckRoundTrip(const PlistValue& value, bool mayLackXmlForm) {
  const std::string xml = XmlOf(value, mayLackXmlForm);
  if (xml.empty()) return;
  const PlistValue back =
      ReadPlist({reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()});
  if (!back || XmlOf(back, false) != xml) std::abort();
}

}  // namespace qv::fuzz
