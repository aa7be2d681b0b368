#pragma once
// The management client's profile store, and the profiles report built from it.
//
// The store is two kinds of folder of property-list files, one file per installed profile
// (docs/profile-store.md has the file format):
//   RootedPath("/var/lib/varnoc/profiles/device")        profiles of the whole device
//   RootedPath("/var/lib/varnoc/profiles/users/<uid>")   profiles of one user, by user id
// Every report looks at the files afresh, so a profile installed, changed or removed shows in the
// next; a file whose identity (device, inode, size, modification and change times) is the same
// as at the last report is not read again.
//
// The report is what the host shows: one item per profile, in the host's report format, device
// profiles first, each folder's files in name order.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/values/PlistValue.h"

namespace qv::varnoc {

std::string DeviceStoreFolder();
std::string UserStoreFolder(std::uint32_t uid);

// Shown texts: the report's field names and fixed values, by their English text. A label that is
// not in the dictionary (or nothing given) reads as its English text.
class Labels {
 public:
  Labels() = default;
  // `table` maps English texts to shown ones; entries that are not strings are ignored.
  explicit Labels(PlistValue table) : table_(std::move(table)) {}
  std::string operator()(std::string_view english) const;

 private:
  PlistValue table_;
};

enum class ProfileScope { Device, User };

// The report item of one profile file's dictionary:
//   "_name"         the profile's DisplayName
//   "Identifier", "Organization", "Description", "Installed", "Verification", "Scope"
//   "_items"        one item per payload: "_name" (its DisplayName, else its Type), "Type",
//                   "Identifier", then its settings
// Settings whose name speaks of a secret (password, passphrase, secret, private key, PKCS#12) are
// shown as "(hidden)", at any depth: device profiles are served to every user. On a profile
// that breaks the file format, returns nothing and sets *whyNot (e.g. "Payloads/1: Type is
// missing or not a non-empty string").
PlistValue ProfileItem(const PlistValue& profile, ProfileScope scope, const Labels& labels,
                       std::string* whyNot);

// The items of every profile file in `folder` ("*.plist", not beginning with "."; regular files
// only, symbolic links not followed), in file-name order. A file that cannot be read or breaks the
// format is skipped with one error line naming it and why; the others are still read. A missing
// folder has no profiles, which is no error.
std::vector<PlistValue> ReadProfileFolder(const std::string& folder, ProfileScope scope,
                                          const Labels& labels);

// The report items for a user: the device's profiles, then that user's own.
PlistValue ProfilesReportItems(std::uint32_t uid, const Labels& labels);

}  // namespace qv::varnoc
