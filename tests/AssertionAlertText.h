#pragma once
// The body text of the assertion alert, for the tests that check it: the last assertion's text
// (with "(and N more assertions)" after a burst), the pointer to the log, and the running total.

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::testing {

inline constexpr std::string_view kAlertSeeLog = "\n\nSee system.log for details";
inline constexpr std::string_view kAlertTotal = "\nTotal assertions: ";

// The total an alert's body ends with; 0 when it has none.
inline std::uint64_t AlertTotal(const std::string& body) {
  const std::size_t at = body.rfind(kAlertTotal);
  std::uint64_t total = 0;
  if (at != std::string::npos)
    std::from_chars(body.data() + at + kAlertTotal.size(), body.data() + body.size(), total);
  return total;
}

// The body that an alert shows for `text` as its last assertion, with `total` so far.
inline std::string AlertBody(std::string_view text, std::uint64_t total) {
  return std::string(text) + std::string(kAlertSeeLog) + std::string(kAlertTotal) +
         std::to_string(total);
}

}  // namespace qv::testing
