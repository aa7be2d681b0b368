#pragma once
// The preferences store: named values kept per domain, here for any user and the current host,
// the one scope this system reads.
//
// A domain's values live in $QV_ROOT/etc/qv/preferences/<domain>.plist, a property-list file
// (XML or binary) whose top level is a dictionary of preference names. The file is read at every
// call, so a change is seen by the next call; nothing is cached. A missing, unreadable or
// malformed file, one whose top level is not a dictionary, and a domain that is not a reverse-DNS
// identifier (which could name another file) all give no value: the store never fails to its
// caller. Any thread.

#include <string>
#include <string_view>

#include "platform/values/PlistValue.h"

namespace qv::platform {

class PreferencesStore {
 public:
  virtual ~PreferencesStore() = default;

  // The value stored under key in domain, or nothing.
  virtual PlistValue CopyValue(std::string_view key, std::string_view domain) = 0;

  // The Linux backend, made once and never torn down.
  static PreferencesStore& Real();
};

// The file that holds domain's values; empty when domain is not a reverse-DNS identifier.
std::string PreferencesFilePath(std::string_view domain);

// The value stored under key in domain, for any user and the current host, through
// Backend<PreferencesStore>; nothing when there is none. The value is shared with no one who can
// change it: the caller may keep it.
PlistValue CopyPreferenceValue(std::string_view key, std::string_view domain);

}  // namespace qv::platform
