#include "Common/AssertionAlerts.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "Common/LogWriter.h"
#include "Common/ValueHelpers.h"
#include "platform/desktop/UserNotifications.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/process/Bundles.h"
#include "platform/process/ProcessInfo.h"
#include "platform/process/SystemLog.h"

namespace qv {

namespace {

constexpr std::size_t kTextBufferSize = 512;  // at most 511 bytes of text are kept

// Process-wide, made on first use and never torn down: threads may still assert while the
// process exits.
struct AlertState {
  // Shared between the asserting threads and the alert handler on the main queue.
  std::mutex lock;
  std::uint64_t assertionTotal = 0;
  PlistValue lastAssertionMessage;
  // Live AssertionAlertHolds, and the assertions that handler runs kept for them meanwhile.
  std::uint64_t holds = 0;
  std::uint64_t heldAssertions = 0;

  // Touched only on the main thread: by the alert handler and the alert's response callback.
  platform::UserNotificationRef currentAlert;
  platform::UserNotificationSourceRef currentAlertRunLoopSource;
};

AlertState& State() {
  static AlertState& state = *new AlertState;
  return state;
}

void ShowAssertionAlert(std::uint64_t pending);

// Made by the first assertion, started, and kept for the life of the process.
platform::DataAddSource& AlertSource() {
  static const std::shared_ptr<platform::DataAddSource>& source =
      *new std::shared_ptr<platform::DataAddSource>([] {
        auto made = platform::DataAddSource::Create(platform::MainQueue(), ShowAssertionAlert);
        made->Resume();
        return made;
      }());
  return *source;
}

// The cut at 511 bytes can fall inside a character. The alert shows the text up to the last
// whole character rather than losing it; the log line carries the bytes as cut.
std::string_view WholeCharacters(std::string_view text) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  std::size_t start = text.size();
  std::size_t continuation = 0;
  while (start > 0 && continuation < 4 && (byte(start - 1) & 0xC0) == 0x80) --start, ++continuation;
  if (start == 0) return text;
  const unsigned char lead = byte(start - 1);
  const std::size_t length = (lead & 0xE0) == 0xC0   ? 2
                             : (lead & 0xF0) == 0xE0 ? 3
                             : (lead & 0xF8) == 0xF0 ? 4
                                                     : 1;
  return continuation + 1 < length ? text.substr(0, start - 1) : text;
}

// Counts one assertion with its text and schedules the alert, on the asserting thread.
void RaiseAssertionAlert(const PlistValue& message) {
  platform::DataAddSource& source = AlertSource();
  AlertState& state = State();
  {
    std::lock_guard lock(state.lock);
    ++state.assertionTotal;
    AssignCopy(state.lastAssertionMessage, message);
  }
  source.Merge(1);
}

void ReportCutText(const char* buffer) {
  LogError("%s", buffer);
  RaiseAssertionAlert(PlistValue::String(WholeCharacters(buffer)));
}

const std::string& VisibleProcessName() {
  static const std::string& name = *new std::string(platform::VisibleProcessName());
  return name;
}

const std::string& AssertionAlertHeader() {
  static const std::string& header = *new std::string(
      FormatObject("Assertion failed in %@ [%d]", VisibleProcessName(), platform::ProcessId()));
  return header;
}

void OnAssertionAlertResponse(const platform::UserNotificationRef& alert, std::uint32_t) {
  AlertState& state = State();
  if (!alert || alert != state.currentAlert) return;
  if (state.currentAlertRunLoopSource) {
    platform::RemoveUserNotificationSourceFromMainLoop(state.currentAlertRunLoopSource);
    state.currentAlertRunLoopSource = nullptr;
  }
  state.currentAlert = nullptr;
}

void ShowAssertionAlert(std::uint64_t pending) {
  const std::uint64_t n = pending;
  AlertState& state = State();
  std::string body;
  {
    // The switch is read under the lock that a hold's end takes: a run that comes after the end
    // sees the switches the holder set before it.
    std::lock_guard lock(state.lock);
    if (!IsDebugEnabled()) {
      if (state.holds > 0) state.heldAssertions += n;
      return;
    }
    if (n > 1) {
      body = FormatObject("%@\n(and %ld more assertions)", state.lastAssertionMessage,
                          static_cast<long>(n - 1));
    } else {
      body = state.lastAssertionMessage.Description();
    }
    body.append("\n\nSee system.log for details");
    body.append(FormatObject("\nTotal assertions: %@", LocalizedUnsigned(state.assertionTotal)));
  }

  const PlistValue contents = PlistValue::MutableDictionary();
  SetIfNonEmptyKey(contents, platform::kCFUserNotificationAlertHeaderKey,
                   PlistValue::String(AssertionAlertHeader()));
  SetIfNonEmptyKey(contents, platform::kCFUserNotificationAlertMessageKey,
                   PlistValue::String(body));

  std::int32_t error = 0;
  const char* action;
  if (state.currentAlert) {
    error = platform::UpdateUserNotification(state.currentAlert, 0, 0, contents);
    action = "updating";
  } else {
    state.currentAlert = platform::CreateUserNotification(0, 0, contents, &error);
    if (state.currentAlert) {
      state.currentAlertRunLoopSource = platform::CreateUserNotificationRunLoopSource(
          state.currentAlert, OnAssertionAlertResponse, 0);
      if (state.currentAlertRunLoopSource)
        platform::AddUserNotificationSourceToMainLoop(state.currentAlertRunLoopSource);
    }
    action = "creating";
  }
  if (error != 0)
    platform::WriteSystemLog(
        FormatObject("*** ERROR *** (%d) %@ assertion notification", error, action));
}

}  // namespace

AssertionAlertHold::AssertionAlertHold() {
  AlertState& state = State();
  std::lock_guard lock(state.lock);
  ++state.holds;
}

AssertionAlertHold::~AssertionAlertHold() {
  AlertState& state = State();
  std::uint64_t kept = 0;
  {
    std::lock_guard lock(state.lock);
    if (--state.holds == 0) std::swap(kept, state.heldAssertions);
  }
  // Judged again as one burst with whatever came meanwhile; only a kept run has made the source.
  if (kept > 0) AlertSource().Merge(kept);
}

void AssertionFailed(const char* file, std::uint32_t line) {
  char buffer[kTextBufferSize];
  FormatChars(buffer, sizeof buffer, "Assertion Failed.  File: %s  Line: %u", file, line);
  ReportCutText(buffer);
}

void AssertionFailedFormat(const char* format, ...) {
  char buffer[kTextBufferSize];
  va_list arguments;
  va_start(arguments, format);
  FormatCharsList(buffer, sizeof buffer, format, arguments);
  va_end(arguments);
  ReportCutText(buffer);
}

void AssertionFailedMessageList(std::string_view format, FormatArgs arguments) {
  const std::string message = FormatWithArguments(format, arguments);
  LogError("%s", message.c_str());
  RaiseAssertionAlert(PlistValue::String(message));
}

}  // namespace qv
