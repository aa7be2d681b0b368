#pragma once
// The one place the system writes diagnostic text.
//
// Every line is built afresh for its call and handed to the system log in one call, so lines from
// different threads stay whole. A line is: a thread prefix "<tid in hex> " (only with debug on and
// off the main thread), the level tag "*** ERROR *** " or "[DEBUG] ", a bracket "[component:euid] "
// (only with a non-empty component), and the message; the whole line escaped as
// platform/values/Utf8.h says (control characters and invalid UTF-8 made visible), so text from
// outside never makes a line of its own or reaches a terminal raw. Debug lines are written only
// while debug is on; error lines always. With beep-on-error on, an error line also sounds the
// alert (with debug on too) and is posted, with facts about the process, as the error-message
// notification.
//
// The switches and the component are process-wide. They are set by the reporter on its thread
// and read on every thread; they are atomic (the component under a lock), so a read on another
// thread sees either the old or the new setting.

#include <array>
#include <atomic>
#include <optional>
#include <string_view>

#include "platform/values/ErrorValue.h"
#include "platform/values/ObjectFormat.h"
#include "platform/values/PlistValue.h"

namespace qv {

enum class LogLevel { Debug = 0, Error = 2 };

namespace detail {
inline std::atomic<bool> gDebugEnabled{false};
}  // namespace detail

// Sets the debug switch, then the beep-on-error switch.
void SetDebugOptions(bool debug, bool beepOnError);
void SetBeepOnError(bool on);
inline bool IsDebugEnabled() noexcept {
  return detail::gDebugEnabled.load(std::memory_order_relaxed);
}

// Stores the system's own copy of name as the log component (storing the string already held
// changes nothing); nothing clears it.
void SetLogComponent(const PlistValue& name);
// The current log component, or nothing.
PlistValue CurrentLogComponent();

// Builds one line and writes it; for error lines sounds the alert and posts the notification.
// With no argument list the message is written as it stands, no "%" read as a directive.
void WriteLogMessage(LogLevel level, const PlistValue& component, std::string_view message,
                     std::optional<FormatArgs> arguments);

// Writes the error line for an error with a message: "<message> (<full description>)". Returns
// false, writing nothing, for an error that is not reportable. Empties *errorSlot when it writes.
bool LogErrorDetails(ErrorValue* errorSlot, const PlistValue& component, std::string_view format,
                     std::optional<FormatArgs> arguments);

// With debug off, returns after one test of the switch: the format is not interpreted and no
// argument is described.
template <class... Args>
void LogDebug(std::string_view format, const Args&... arguments) {
  if (!IsDebugEnabled()) return;
  const std::array<FormatArg, sizeof...(Args)> list{FormatArg(arguments)...};
  WriteLogMessage(LogLevel::Debug, CurrentLogComponent(), format, FormatArgs(list));
}

// Written whatever the switches say.
template <class... Args>
void LogError(std::string_view format, const Args&... arguments) {
  const std::array<FormatArg, sizeof...(Args)> list{FormatArg(arguments)...};
  WriteLogMessage(LogLevel::Error, CurrentLogComponent(), format, FormatArgs(list));
}

// Logs the error held in the slot with a message, and empties the slot on every path (a null
// slot is taken as an empty one). Returns whether a line was written.
bool LogErrorWithErrorList(ErrorValue* errorSlot, std::string_view format, FormatArgs arguments);
template <class... Args>
bool LogErrorWithError(ErrorValue* errorSlot, std::string_view format, const Args&... arguments) {
  const std::array<FormatArg, sizeof...(Args)> list{FormatArg(arguments)...};
  return LogErrorWithErrorList(errorSlot, format, FormatArgs(list));
}

// Plays the user's alert sound when the debug switch and the beep-on-error switch are both on.
void BeepIfEnabled();

}  // namespace qv
