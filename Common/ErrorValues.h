#pragma once
// The system's own errors, which errors count, and how errors are passed up and described.
//
// Internal errors carry these user-info keys: "IsInternalError" (true), "InternalErrorMsg" (the
// message, when one was given) and "CallStackSymbols" (the making thread's call stack, one string
// per frame). Errors decoded from a service reply keep the user info the service sent and are read
// by the same keys, so they describe themselves like local ones.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/values/ErrorValue.h"
#include "platform/values/ObjectFormat.h"

namespace qv {

inline constexpr std::string_view kInternalErrorDomain = "InternalError";
inline constexpr std::string_view kIsInternalErrorKey = "IsInternalError";
inline constexpr std::string_view kInternalErrorMsgKey = "InternalErrorMsg";
inline constexpr std::string_view kCallStackSymbolsKey = "CallStackSymbols";
inline constexpr std::string_view kExceptionObjectKey = "ExceptionObject";

// A new internal error in the given domain and code; the message, when given, is kept under
// "InternalErrorMsg" (an empty message is kept too).
ErrorValue MakeErrorWithInfo(std::string_view domain, std::int64_t code,
                             std::optional<std::string_view> message);
// A new error in "InternalError" with code 1 and the message.
ErrorValue MakeInternalError(std::string_view message);
// As MakeInternalError, the message built from an object format and its arguments (always
// formatted, even with no arguments).
ErrorValue MakeInternalErrorFormatList(std::string_view format, FormatArgs arguments);
template <class... Args>
ErrorValue MakeInternalErrorFormat(std::string_view format, const Args&... arguments) {
  const std::array<FormatArg, sizeof...(Args)> list{FormatArg(arguments)...};
  return MakeInternalErrorFormatList(format, FormatArgs(list));
}

// Whether an error counts at all: no error does not; a non-zero code does; code 0 counts only in
// a non-empty domain other than the four system error domains.
bool IsReportableError(const ErrorValue& error);
// Whether a present error is passed on without a report: status codes 0, -128, -78903 and -78905
// in NSOSStatusErrorDomain. A code that does not fit a 32-bit status is logged as an error line
// and is not quiet.
bool IsQuietError(const ErrorValue& error);

// The first-error-wins rule for out-parameters. A reportable error fills an empty slot (a slot
// that holds an error keeps it; a null slot stores nothing). With debug on, the error is then
// reported as a debug line "*** OUTERROR *** <description>" with the alert sound, unless the
// slot's error is status -78903 or the handed error is quiet. An error that is not reportable
// does nothing at all.
void PassOutError(const ErrorValue& error, ErrorValue* slot);

// The one-line text of an error for the log; nothing for no error. Errors not marked internal
// give their standard description.
std::optional<std::string> DescribeErrorFully(const ErrorValue& error);

// The current thread's call stack as one text (the description of its frames' array).
std::string CallStackDescription();

}  // namespace qv
