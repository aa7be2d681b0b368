#include "Common/ErrorValues.h"

#include <array>
#include <limits>

#include "Common/LogWriter.h"
#include "Common/ValueHelpers.h"
#include "platform/process/ProcessInfo.h"

namespace qv {

namespace {
constexpr std::int64_t kQuietCodes[] = {0, -128, -78903, -78905};
constexpr std::int64_t kSuppressingSlotCode = -78903;
// Only printed in the log line for a code too wide for a status; the error itself keeps its code.
constexpr std::int32_t kUnrepresentableStatus = -78906;

// The domains in which code 0 means success, in the order they are compared.
constexpr std::string_view kSystemErrorDomains[] = {NSCocoaErrorDomain, NSPOSIXErrorDomain,
                                                    NSOSStatusErrorDomain, NSMachErrorDomain};

PlistValue CallStackSymbols() {
  std::vector<PlistValue> frames;
  for (std::string& frame : platform::CallStack()) frames.push_back(PlistValue::String(frame));
  return PlistValue::Array(std::move(frames));
}

// The text of a user-info entry that should be a string; another kind shows its description,
// so nothing the error carries is lost from the log.
std::string TextEntry(const DictionaryObject* info, std::string_view key) {
  // A null dictionary, a missing key and an empty string all come out as empty text, which
  // DescribeErrorFully treats alike.
  if (info == nullptr) return {};
  const PlistValue* value = info->Find(key);
  if (value == nullptr) return {};
  if (const StringObject* s = value->AsString()) return s->ToUtf8();
  return value->Description();
}
}  // namespace

ErrorValue MakeErrorWithInfo(std::string_view domain, std::int64_t code,
                             std::optional<std::string_view> message) {
  const PlistValue info = PlistValue::MutableDictionary();
  // Entries keep the order in which they are set, so marker, message, stack is the order Items()
  // shows.
  SetIfNonEmptyKey(info, kIsInternalErrorKey, PlistValue::True());
  if (message) SetIfNonEmptyKey(info, kInternalErrorMsgKey, PlistValue::String(*message));
  SetIfNonEmptyKey(info, kCallStackSymbolsKey, CallStackSymbols());
  return ErrorValue::Make(domain, code, info);
}

ErrorValue MakeInternalError(std::string_view message) {
  return MakeErrorWithInfo(kInternalErrorDomain, 1, message);
}

ErrorValue MakeInternalErrorFormatList(std::string_view format, FormatArgs arguments) {
  return MakeInternalError(FormatWithArguments(format, arguments));
}

bool IsReportableError(const ErrorValue& error) {
  if (!error) return false;
  if (error.Code() != 0) return true;
  if (error.Domain().empty()) return false;
  for (std::string_view system : kSystemErrorDomains)
    if (error.Domain() == system) return false;
  return true;
}

bool IsQuietError(const ErrorValue& error) {
  if (error.Domain() != NSOSStatusErrorDomain) return false;
  const std::int64_t code = error.Code();
  if (code < std::numeric_limits<std::int32_t>::min() ||
      code > std::numeric_limits<std::int32_t>::max()) {
    // With debug on, PassOutError goes on after this false, so one wide code gives two lines: this
    // one and the OUTERROR line.
    LogError("Returning 64-bit error code: %ld as %d", static_cast<long>(code),
             kUnrepresentableStatus);
    return false;
  }
  for (std::int64_t quiet : kQuietCodes)
    if (code == quiet) return true;
  return false;
}

void PassOutError(const ErrorValue& error, ErrorValue* slot) {
  if (!IsReportableError(error)) return;
  if (slot != nullptr && !*slot) *slot = error;
  if (!IsDebugEnabled()) return;
  // Tested after the fill, so the slot's first error decides: a held -78903 also silences a later,
  // unrelated error.
  if (slot != nullptr && slot->Code() == kSuppressingSlotCode &&
      slot->Domain() == NSOSStatusErrorDomain)
    return;
  if (IsQuietError(error)) return;
  // Arguments are evaluated before LogDebug tests the switch, so the debug test above is what
  // saves building the description.
  LogDebug("*** OUTERROR *** %@", DescribeErrorFully(error).value_or(std::string()));
  BeepIfEnabled();
}

std::optional<std::string> DescribeErrorFully(const ErrorValue& error) {
  if (!error) return std::nullopt;
  const PlistValue& userInfo = error.UserInfo();
  if (!BoolForKey(userInfo, kIsInternalErrorKey)) return error.Description();
  const DictionaryObject* info = userInfo.AsDictionary();

  // An exception replaces description, message, domain and code, and an empty stack is dropped,
  // while the general shape below shows it as "()".
  if (const PlistValue* exception = info->Find(kExceptionObjectKey)) {
    const PlistValue stack = ArrayForKey(userInfo, kCallStackSymbolsKey);
    if (stack && !stack.AsArray()->IsEmpty())
      return FormatObject("<Exception> %@ CallStack: %@", *exception, stack);
    return FormatObject("<Exception> %@", *exception);
  }

  const std::string description = TextEntry(info, NSLocalizedDescriptionKey);
  const std::string message = TextEntry(info, kInternalErrorMsgKey);
  std::string lead;
  if (!description.empty() && !message.empty()) {
    lead = FormatObject("%@ [%@]", description, message);
  } else {
    // With neither text the lead is empty and the result starts with a space, as in " <D:-5>".
    lead = description.empty() ? message : description;
  }
  const std::string codePart =
      FormatObject("<%@:%ld>", error.Domain(), static_cast<long>(error.Code()));
  std::string text = FormatObject("%@ %@", lead, codePart);

  // Works on a copy, so the error keeps its user info; only keys not shown elsewhere remain.
  PlistValue rest = userInfo.MutableCopy();
  for (std::string_view key : {NSLocalizedDescriptionKey, kIsInternalErrorKey, kInternalErrorMsgKey,
                               kExceptionObjectKey, kCallStackSymbolsKey})
    rest.AsMutableDictionary()->Remove(key);
  if (!rest.AsDictionary()->IsEmpty()) text = FormatObject("%@ UserInfo: %@", text, rest);

  if (const PlistValue stack = ArrayForKey(userInfo, kCallStackSymbolsKey))
    text = FormatObject("%@ CallStack: %@", text, stack);
  return text;
}

std::string CallStackDescription() { return CallStackSymbols().Description(); }

}  // namespace qv
