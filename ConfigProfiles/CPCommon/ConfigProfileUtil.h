#pragma once
// Administrative preferences: named settings of the management client's preferences domain that
// switch diagnostic behaviour on ("EnableDebug", "BeepOnError").
//
// A preference is looked up in three places, and the first that has the key wins, whatever its
// value: the management client's managed-preferences file, read once and kept in a process-wide
// cache; the preferences store; and a marker file whose mere existence means true. The cache is
// checked against the file whenever the management-status notification arrives (on the main
// loop): an entry whose file changed, appeared or went away is dropped and read again at the next
// look-up. Between notifications the file is not read again, whatever happens to it.
//
// The cache, its serial queue "AdminPrefsAccessQueue" and the notification's observer are made
// together at the first look-up with a non-empty key and kept until the process ends. Look-ups
// may be made from any thread at once. Nothing fails to the caller: a preference that is not set
// and one whose source could not be read both come out as nothing.

#include "Common/ValueHelpers.h"
#include "platform/values/PlistValue.h"

namespace qv {

// The value of the administrative preference named key, of whatever kind it was found, or
// nothing: for an absent or empty key (nothing is then made or read), when no source has it, and
// when the first source that has it holds the null value. A key holding ".." that reaches the
// marker file is reported as a failed assertion and gives nothing. The value is shared and
// stays valid however long the caller holds it.
PlistValue CopyAdminPref(KeyRef key);

// The preference read as a switch (CoerceBool): false when nothing is found.
bool AdminPrefBool(KeyRef key);

}  // namespace qv
