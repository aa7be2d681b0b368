#pragma once
// The reply items that the test service sends and the benchmarks measure: `count` dictionaries
// of eight entries (strings, a 32-bit integer, a date, a boolean, an array of two strings), as a
// fixed property-list tree.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/values/PlistValue.h"

namespace qv::testing {

inline PlistValue ProfileItems(std::size_t count) {
  std::vector<PlistValue> items;
  items.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    items.push_back(PlistValue::Dictionary(
        {{"_name", PlistValue::String("Profile " + std::to_string(i))},
         {"identifier", PlistValue::String("com.example.profile." + std::to_string(i))},
         {"organization", PlistValue::String("Example Organization")},
         {"description", PlistValue::String("A configuration profile for testing")},
         {"version", PlistValue::Int32(static_cast<std::int32_t>(i))},
         {"installed", PlistValue::Date(700000000.0 + static_cast<double>(i))},
         {"removable", PlistValue::Bool(i % 2 == 0)},
         {"tags",
          PlistValue::Array({PlistValue::String("managed"), PlistValue::String("signed")})}}));
  }
  return PlistValue::Array(std::move(items));
}

}  // namespace qv::testing
