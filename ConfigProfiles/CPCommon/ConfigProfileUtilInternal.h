#pragma once
// What the administrative preferences keep and where they look, for their tests and tools.

#include <string>
#include <string_view>

#include "platform/values/PlistValue.h"

namespace qv::detail {

// The managed-preferences file of the management client's domain, under QV_ROOT.
const std::string& ManagedPreferencesPath();

// The marker file of key, under QV_ROOT: "/var/db/MDM_<key>".
std::string AdminPrefMarkerPath(std::string_view key);

// A frozen copy of the cache (file path -> { "plist", "modDate" }) as it stands once every
// access queued before has run; nothing before the first look-up has made it. Any thread but a
// work item of the access queue.
PlistValue AdminPrefsCacheSnapshot();

}  // namespace qv::detail
