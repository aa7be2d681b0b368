#pragma once
// Failed internal assertions: reported, never fatal.
//
// Each entry point writes one error line to the system log and returns; the caller goes on. With
// debug on, the failed assertions are also gathered into one on-screen alert: a burst of
// assertions is shown once, an alert already on screen is updated rather than joined by a
// second, and the alert shows the latest assertion's text, how many came with it in the burst and
// the running total since the process started. The alert is shown on the main queue, later; the
// asserting thread never waits for it. Every entry point may be called on any thread.

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/values/ObjectFormat.h"
#include "platform/values/PlistValue.h"

namespace qv {

// "Assertion Failed.  File: <file>  Line: <line>", cut to 511 bytes.
void AssertionFailed(const char* file, std::uint32_t line);
// A printf-style character format, cut to 511 bytes.
void AssertionFailedFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
// An object format (may hold "%@"), not cut.
void AssertionFailedMessageList(std::string_view format, FormatArgs arguments);
template <class... Args>
void AssertionFailedMessage(std::string_view format, const Args&... arguments) {
  const std::array<FormatArg, sizeof...(Args)> list{FormatArg(arguments)...};
  AssertionFailedMessageList(format, FormatArgs(list));
}

// Holds back the judgement of alerts while it lives. An alert whose handler finds the debug switch
// off is then kept rather than dropped, and judged again once the last hold ends, by the switches
// as they are then. A caller that may assert before it sets the switches (the reporter reads
// "BeepOnError", which asserts when it is of the wrong kind, before it turns debug on) holds one
// for its whole call, so that what it raised is judged by the switches it leaves, however the
// main queue's thread is scheduled meanwhile. With the switch still off at the end, the kept
// assertions are dropped as ever: they are counted in the total and in no later alert's burst.
// Any thread; holds may overlap.
class AssertionAlertHold {
 public:
  AssertionAlertHold();
  ~AssertionAlertHold();
  AssertionAlertHold(const AssertionAlertHold&) = delete;
  AssertionAlertHold& operator=(const AssertionAlertHold&) = delete;
};

}  // namespace qv
