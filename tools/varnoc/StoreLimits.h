#pragma once
// What one profile file may cost the service that reads it (docs/profile-store.md, "Limits").
// A store file over either limit is skipped by the report with one log line, and `varnoc install`
// refuses a profile over either as not a profile (status 4).

#include <cstddef>

#include "platform/plist/PlistFile.h"

namespace qv::varnoc {

// Bytes of one store file on disk. The example profiles take 1 to 2 KiB; a certificate payload
// of a few kilobytes is the largest thing a profile usually holds.
inline constexpr std::size_t kProfileMaxFileSize = std::size_t{1} << 20;

// Values of one profile: every value, a dictionary's keys too, and an object that a binary file
// references from several places counted at every place, as the report walks them all. The
// example profiles hold 28 to 41; this leaves a margin of more than a thousand times, while a
// profile at the limit still costs a request only a few megabytes.
inline constexpr std::size_t kProfileMaxValues = std::size_t{1} << 16;

// Both, as the property-list reader takes them: every reader of a store file reads within these,
// the report's, the verifier's and the commands' alike.
inline constexpr PlistReadLimits kProfileReadLimits{kProfileMaxFileSize, kProfileMaxValues};

}  // namespace qv::varnoc
