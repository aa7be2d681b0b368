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
// profiles first, each folder's profiles by display name.

#include <cstdint>
#include <optional>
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
  // The table itself: two Labels built from the same object give the same texts.
  const PlistValue& Table() const noexcept { return table_; }

 private:
  PlistValue table_;
};

enum class ProfileScope { Device, User };

struct Verification;  // Verification.h

// What tells a file's versions apart without reading it: device, inode, size, modification and
// change times. Two equal identities are taken for the same content.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified = 0;  // nanoseconds
  std::int64_t changed = 0;   // nanoseconds
  bool operator==(const FileIdentity&) const = default;
};

// The identity of what is at `path` (links followed when `followLinks`), and whether it is a
// regular file; nothing with *whyNot set when it cannot be looked at.
std::optional<FileIdentity> IdentityOf(const std::string& path, bool followLinks, bool* regular,
                                       std::string* whyNot);

// The report item of one profile file's dictionary:
//   "_name"         the profile's DisplayName
//   "Identifier", "Organization", "Description", "Installed", "Verification", "Signer",
//   "Signer Expires", "Verification Error", "Scope" (each optional one only when in the file)
//   "_items"        one item per payload: "_name" (its DisplayName, else its Type), "Type",
//                   "Identifier", then its settings
// Settings that are secrets (by name: password, token, a pin, a name ending in the word key, ...;
// or a PKCS#12 file as value; docs/profile-store.md has the table) are shown as "(hidden)", at
// any depth: device profiles are served to every user. On a profile
// that breaks the file format, returns nothing and sets *whyNot (e.g. "Payloads/1: Type is
// missing or not a non-empty string").
// The verification fields come from `verification`, never from the file's own entries (whose
// kinds are still checked as part of the format).
PlistValue ProfileItem(const PlistValue& profile, const Verification& verification,
                       ProfileScope scope, const Labels& labels, std::string* whyNot);

// The items of every profile file in `folder` ("*.plist", not beginning with "."; regular files
// only, symbolic links not followed), in file-name order. A file that cannot be read or breaks the
// format is skipped with one error line naming it and why; the others are still read. A missing
// folder has no profiles, which is no error.
std::vector<PlistValue> ReadProfileFolder(const std::string& folder, ProfileScope scope,
                                          const Labels& labels);

// The report items for a user: the device's profiles, then that user's own, each by display name
// (letters' case aside, then as written), then by identifier.
PlistValue ProfilesReportItems(std::uint32_t uid, const Labels& labels);

}  // namespace qv::varnoc
