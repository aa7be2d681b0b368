#include "Common/LogWriter.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "Common/ErrorValues.h"
#include "Common/ValueHelpers.h"
#include "platform/desktop/AlertSound.h"
#include "platform/desktop/DistributedNotifications.h"
#include "platform/process/ProcessInfo.h"
#include "platform/process/Settings.h"
#include "platform/process/SystemLog.h"
#include "platform/values/Utf8.h"

namespace qv {

namespace {

constexpr std::int32_t kMessageLevelError = static_cast<std::int32_t>(LogLevel::Error);

std::atomic<bool> gBeepOnError{false};

// The component is replaced under a lock and copied out under it: a reader on another thread
// holds its own reference, so a replacement never frees a string that is being written. Made once
// and never torn down, like everything process-wide here.
struct ComponentSlot {
  std::mutex lock;
  PlistValue name;
};

ComponentSlot& Component() {
  static ComponentSlot& slot = *new ComponentSlot;
  return slot;
}

// Taken once, at the first error-message notification, and kept.
struct ProcessFacts {
  PlistValue uid;
  PlistValue pid;
  PlistValue name;
};

const ProcessFacts& Facts() {
  static const ProcessFacts& facts = *new ProcessFacts([] {
    ProcessFacts f;
    f.uid = PlistValue::UInt32(platform::RealUserId());
    f.pid = PlistValue::UInt32(static_cast<std::uint32_t>(platform::ProcessId()));
    if (std::optional<std::string> name = platform::ProcessName())
      f.name = PlistValue::String(*name);
    return f;
  }());
  return facts;
}

void PostErrorMessageNotification(const std::string& line) {
  const ProcessFacts& facts = Facts();
  const PlistValue info = PlistValue::MutableDictionary();
  SetIfNonEmptyKey(info, "UID", facts.uid);
  SetIfNonEmptyKey(info, "PID", facts.pid);
  SetIfNonEmptyKey(info, "ProcName", facts.name);
  SetIfNonEmptyKey(info, "MessageLevel", PlistValue::Int32(kMessageLevelError));
  SetIfNonEmptyKey(info, "Message", PlistValue::String(line));
  // The real user id is read again for each post, so the scope follows a change while "UID" keeps
  // its first value.
  const std::uint32_t options =
      platform::RealUserId() == 0
          ? platform::kNotificationDeliverImmediately | platform::kNotificationPostToAllSessions
          : platform::kNotificationDeliverImmediately;
  platform::PostDistributedNotification(ErrorMessageNotification(), info, options);
}

void AppendThreadPrefix(std::string& line) {
  // At most 8 hex digits for a 32-bit number: 1 + 8 + 2 characters and the final zero take 12 of
  // the 16 bytes.
  char prefix[16];
  const int n = std::snprintf(prefix, sizeof prefix, "<%x> ", platform::KernelThreadNumber());
  line.append(prefix, static_cast<std::size_t>(n));
}

void AppendBracket(std::string& line, const PlistValue& component) {
  const StringObject* name = component.AsString();
  if (name == nullptr || name->IsEmpty()) return;
  line.push_back('[');
  name->AppendUtf8To(line);
  line.push_back(':');
  // The cast shows large ids as signed: 4294967294 appears as -2.
  line.append(std::to_string(static_cast<int>(platform::EffectiveUserId())));
  line.append("] ");
}

}  // namespace

void SetDebugOptions(bool debug, bool beepOnError) {
  detail::gDebugEnabled.store(debug, std::memory_order_relaxed);
  SetBeepOnError(beepOnError);
}

void SetBeepOnError(bool on) {
  gBeepOnError.store(on, std::memory_order_relaxed);
  // The first error's bell then starts at once, not once the sound system has loaded.
  if (on) platform::PrepareAlertSound();
}

void SetLogComponent(const PlistValue& name) {
  ComponentSlot& slot = Component();
  std::lock_guard lock(slot.lock);
  AssignCopy(slot.name, name);
}

PlistValue CurrentLogComponent() {
  ComponentSlot& slot = Component();
  std::lock_guard lock(slot.lock);
  // The returned copy is made before the guard unlocks.
  return slot.name;
}

void BeepIfEnabled() {
  if (IsDebugEnabled() && gBeepOnError.load(std::memory_order_relaxed))
    platform::PlayAlertSound(platform::kUserPreferredAlertSound);
}

void WriteLogMessage(LogLevel level, const PlistValue& component, std::string_view message,
                     std::optional<FormatArgs> arguments) {
  const bool debug = IsDebugEnabled();
  if (level == LogLevel::Error) BeepIfEnabled();

  std::string line;
  if (debug && !platform::IsMainThread()) AppendThreadPrefix(line);
  line.append(level == LogLevel::Error ? "*** ERROR *** " : "[DEBUG] ");
  AppendBracket(line, component);
  if (arguments) {
    AppendFormatted(line, message, *arguments);
  } else {
    line.append(message);
  }
  // Names, paths and reasons come from outside: the line stays one line of plain text, in the
  // log and in the notification alike.
  if (NeedsEscaping(line)) line = EscapedText(line);

  platform::WriteSystemLog(line);

  if (level == LogLevel::Error && gBeepOnError.load(std::memory_order_relaxed))
    PostErrorMessageNotification(line);
}

bool LogErrorDetails(ErrorValue* errorSlot, const PlistValue& component, std::string_view format,
                     std::optional<FormatArgs> arguments) {
  if (errorSlot == nullptr || !IsReportableError(*errorSlot)) return false;
  // Must be taken before the slot is emptied on the next line.
  const std::string description = DescribeErrorFully(*errorSlot).value_or(std::string());
  *errorSlot = ErrorValue();
  const std::string message = FormatWithArguments(format, arguments);
  const std::string text = FormatObject("%@ (%@)", message, description);
  // The text is finished, so it goes without a list; a "%d" inside the error's message would
  // otherwise be read as a directive.
  WriteLogMessage(LogLevel::Error, component, text, std::nullopt);
  return true;
}

bool LogErrorWithErrorList(ErrorValue* errorSlot, std::string_view format, FormatArgs arguments) {
  ErrorValue error;
  // Moving the error out first empties the caller's slot even when LogErrorDetails finds nothing
  // to report.
  if (errorSlot != nullptr) error = std::exchange(*errorSlot, ErrorValue());
  return LogErrorDetails(&error, CurrentLogComponent(), format, arguments);
}

}  // namespace qv
