#pragma once
// The profiles report, read from the management client's profile store.
//
// The store is two kinds of folder of property-list files, one file per installed profile
// (StorePaths.h has where they are, docs/profile-store.md the file format): the device's, and
// one for each user.
// Every report looks at the files afresh, so a profile installed, changed or removed shows in the
// next; a file whose identity (device, inode, size, modification and change times) is the same
// as at the last report is not read again.
//
// The report is what the host shows: one item per profile (ProfileItem.h), device profiles first,
// each folder's profiles by display name.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/values/Expected.h"
#include "platform/values/OwnedFd.h"
#include "platform/values/PlistValue.h"
#include "tools/varnoc/ProfileItem.h"
#include "tools/varnoc/StoreLimits.h"
#include "tools/varnoc/StorePaths.h"

namespace qv::varnoc {

// A folder's listing is taken again without reading the folder while the folder's identity is
// the one it had when it was listed, and the folder had last changed at least this long before
// the listing: a change after the listing gives the folder a later change time, however coarse
// the file system's clock (a second on some) and the kernel's (a tick).
inline constexpr std::chrono::seconds kListingMargin{3};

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

// The identity of a file by its status, and whether root alone may write it (root owns it and
// neither group nor others may write it).
FileIdentity IdentityOfStatus(const struct stat& status);
bool OnlyRootCanWrite(const struct stat& status);

// A file of a store folder, opened to be read as every reader of the store opens one: never
// through a link, never waiting on a FIFO or a device; with its status, which the caller checks
// for a regular file. The errno when it cannot be opened or looked at.
struct OpenedStoreFile {
  OwnedFd fd;
  struct stat status {};
};
Expected<OpenedStoreFile, int> OpenStoreFile(int dirfd, const std::string& name);

// The identity of the regular file at `path`, links followed; why not when it cannot be looked
// at or is no regular file.
Expected<FileIdentity> IdentityOfRegularFile(const std::string& path);

// The items of every profile file in `folder` ("*.plist", not beginning with "."), in file-name
// order, within one reply's budget, as the report reads them (see ReadProfilesReport, which
// keeps what a reading finds for the next). The folder is opened once, not following a link, and
// each file is opened by name in it (openat) without following links or waiting, and is read
// only when it is a regular file within kProfileMaxFileSize. A file that cannot be read or breaks
// the format is skipped with one error line naming it and why; the others are still read; a file
// that vanished since the folder was listed is left out without a word. A missing folder has no
// profiles, which is no error. A failure that is not the files' own (the folder cannot be opened
// or listed for any reason but that it is missing, a file cannot be opened for lack of
// descriptors or memory) is logged, and the items that could be read are returned. Once an item
// does not fit the budget, the files after it are counted as left out and not read.
std::vector<PlistValue> ReadProfileFolder(const std::string& folder, ProfileScope scope,
                                          const Labels& labels);

struct ProfilesReport {
  PlistValue items;  // an array; it ends with an error item when files were left out
  std::vector<std::string> failures;  // what could not be read, one line each
};

// The report for a user: the device's profiles, then that user's own, each by display name
// (letters' case aside, then as written), then by identifier. The user's are read with that
// user's file-system identity (when the service runs as root), so the kernel refuses what the
// user could not read. The device's folder is served only when it belongs to the service's own
// user (root) and no one else may write it; otherwise it is logged and is a failure.
//
// Each reading keeps what it found: the listing of each folder, and each file's item and the bytes
// that encode it in a reply, by the file's identity. The next looks at every file again through
// the folder's descriptor (fstatat) and makes nothing again that did not change; a listing is
// taken again unless the folder's identity is the same and it had not changed for some seconds
// before the listing was taken, so that no change after it can leave that identity as it was.
// Requests for one user's report that arrive while it is being read share the reading that
// starts after them.
ProfilesReport ReadProfilesReport(std::uint32_t uid, const Labels& labels);

// The "__Error__" record of a report's reply: success (NSCocoaErrorDomain, code 0) when nothing
// failed, else the management client domain, code 3, and the failures joined with "; ".
PlistValue ReplyErrorRecord(const std::vector<std::string>& failures);

// The body of the reply frame to a report request, encoded: `head`, the device's items, the
// user's and `tail` joined are the bytes the reply message (the envelope holding "_items" and
// "__Error__") encodes to. `device` is empty when some item has no frame form, and the reply is
// to be made as a message instead.
struct EncodedReply {
  std::vector<std::uint8_t> head, tail;
  std::shared_ptr<const std::vector<std::uint8_t>> device, user;
  bool Ready() const noexcept { return device != nullptr && user != nullptr; }
};
EncodedReply EncodedProfilesReply(std::uint32_t uid, const Labels& labels);

}  // namespace qv::varnoc
