// Any bytes through both XML readers: when the fast one takes a document, expat must read it to
// the same value; and whatever is read writes and reads back.

#include <cstdint>
#include <cstdlib>

#include "fuzz/PlistFuzzCheck.h"
#include "platform/plist/PlistFileDetail.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  qv::PlistValue fast;
  const bool taken = qv::plistfile::ReadXmlFast(bytes, fast);
  const qv::PlistValue expat = qv::plistfile::ReadXmlExpat(bytes).value_or(qv::PlistValue());
  if (taken && (!expat || qv::fuzz::XmlOf(fast, false) != qv::fuzz::XmlOf(expat, false))) {
    std::abort();
  }
  if (expat) qv::fuzz::CheckRoundTrip(expat, false);
  return 0;
}
