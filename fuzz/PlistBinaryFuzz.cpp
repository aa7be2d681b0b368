// Any bytes through the property-list reader (binary files start "bplist00"; the seeds do).

#include <cstdint>

#include "fuzz/PlistFuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qv::PlistValue value = qv::ReadPlist({data, size}).value_or(qv::PlistValue());
  // Binary files hold what XML cannot: null, control characters, fractions of a second.
  if (value) qv::fuzz::CheckRoundTrip(value, true);
  return 0;
}
