#pragma once
// Process-wide settings, fixed for the life of the process.
//
// Each setting is read from its environment variable on first use and kept; later changes to the
// environment are not seen. An override that does not fit the setting is ignored: the default is
// used and one line saying so goes to standard error. The returned references stay valid until
// the process ends and may be read from any thread.

#include <string>
#include <string_view>

namespace qv {

// QV_ROOT: an absolute directory that every fixed absolute path of the system is placed under, so
// that a test or a sandboxed run can relocate them all at once. Empty (the real root) when unset,
// empty, "/" or not absolute. Trailing slashes are dropped.
const std::string& QvRoot();

// `absolutePath` (which begins with "/") under QvRoot(): "/dev/log" becomes "<root>/dev/log".
std::string RootedPath(std::string_view absolutePath);

// The management client's reverse-DNS domain: names its managed-preferences file, its
// preferences-store domain and its services (the domain followed by ".agent" and ".daemon").
// QV_MANAGEMENT_CLIENT_DOMAIN overrides it.
const std::string& ManagementClientDomain();

// The notification observed for changes of management status; ends in
// "._managementStatusChangedForDomains". QV_MANAGEMENT_STATUS_NOTIFICATION overrides it.
const std::string& ManagementStatusNotification();

// The notification posted for every error line while beep-on-error is on; ends in ".logger".
// QV_ERROR_MESSAGE_NOTIFICATION overrides it.
const std::string& ErrorMessageNotification();

// True for a plausible reverse-DNS identifier: two or more non-empty labels joined by ".", each
// beginning with a letter or "_" and holding only letters, digits, "_" and "-"; at most 255
// characters. Such a name is safe as a file-name component and as a bus name element.
bool IsReverseDnsIdentifier(std::string_view name) noexcept;

}  // namespace qv
