#pragma once
// Installing, removing and listing the profiles of the store (StorePaths.h has where the store
// is and docs/profile-store.md the file format and the commands).
//
// Every change is atomic and serialised: under an exclusive flock on the target folder, a profile
// is written to a temporary file in that folder (its name begins with ".", so no report reads it),
// synced, renamed over its final name, and the folder synced; a removal unlinks the file and
// syncs the folder. A process killed at any point leaves the old profile or the new one; the
// temporary files a killed process leaves are removed by the next change of that folder.
//
// Ownership and modes: the device folder and its files belong to root, 0755 and 0644; a user's
// folder and its files belong to that user, 0700 and 0600. Device profiles are changed by root
// only; a user's by root or by that user.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/values/Expected.h"
#include "platform/values/PlistValue.h"
#include "tools/varnoc/ProfilesReport.h"

namespace qv::varnoc {

// The exit statuses of `varnoc install`, `remove` and `list`.
enum class StoreStatus : int {
  Done = 0,
  Failed = 1,        // the store could not be read or written
  Usage = 2,         // bad command line
  NotAllowed = 3,    // the caller may not change (or see) that folder
  NotAProfile = 4,   // the file cannot be read or breaks the format
  AlreadyThere = 5,  // a profile with that identifier is installed (install without replace)
  NotInstalled = 6,  // no profile with that identifier (remove)
  BadSignature = 7,  // a signed profile whose signature does not match its content
};

// Why a command failed, and its exit status (never Done).
struct StoreError {
  StoreStatus status = StoreStatus::Failed;
  std::string message;  // one line, "<what>: <why>"
};

// The exit status of a command's result.
template <class T>
StoreStatus StatusOf(const Expected<T, StoreError>& result) {
  return result ? StoreStatus::Done : result.error().status;
}

// Which folder a command works on.
struct StoreTarget {
  ProfileScope scope = ProfileScope::Device;
  std::uint32_t uid = 0;  // the user, for ProfileScope::User
};

std::string FolderOf(const StoreTarget& target);

// Text from outside (an identifier, an argument) as a message quotes it: in single quotes,
// escaped as everything shown to a person is.
std::string Quoted(std::string_view text);

// Whether the user `caller` may change `target`: root always; anyone else only their own folder.
bool MayChange(std::uint32_t caller, const StoreTarget& target);

// Checks a profile against the file format: a dictionary with the required fields of the right
// kinds, payloads each with a type and an identifier, and no identifier given twice (a payload's
// identifier may not be the profile's either), whose item a reply can carry (CheckProfileItem).
// On failure, the key path and the reason (e.g. "Payloads/1/Identifier: com.example.a is given
// twice").
Expected<void> CheckProfileFormat(const PlistValue& profile);

// A profile as read from an install file, with what its signature says.
struct ReadProfile {
  PlistValue profile;             // the dictionary
  std::string state;              // "Verified", "Unverified" or "Unsigned"
  std::string signerSubject;      // a signed profile's signers, in one line
  double signerExpiry = 0;        // when the signers' chains expire (first notAfter), since 2001
  std::string verificationError;  // why a signed profile is not verified
  std::string signedOriginal;     // a signed profile's bytes as given; empty when unsigned
};

// Reads a profile file's bytes: a property list, or one wrapped in a CMS SignedData structure
// (DER or PEM) that is verified against the PEM certificates in `trustFolder`. Fails with
// NotAProfile, or BadSignature for content that does not match its signature.
Expected<ReadProfile, StoreError> ReadProfileBytes(const std::string& bytes,
                                                   const std::string& trustFolder);

// Called after each step of a change with its name ("locked", "temporary-written",
// "temporary-synced", "renamed", "folder-synced", "removed"); tests stop a change there.
using StepHook = std::function<void(std::string_view step)>;

// Installs the profile file at `path` into `target` on behalf of user `caller`. The stored file
// is `<Identifier>.plist` (or the file that already holds that identifier, when replacing): for
// an unsigned profile, the profile with InstallDate set to now and "VerificationState" Unsigned
// (what it said of a signature dropped); for a signed one, its Identifier, the InstallDate and the
// signed original as given (Verification.h), verified afresh whenever it is shown. Gives what was
// done, in one line.
Expected<std::string, StoreError> InstallProfile(const std::string& path, const StoreTarget& target,
                                                 std::uint32_t caller, bool replace,
                                                 const StepHook& hook = {});

// Removes the profile with `identifier` from `target` on behalf of user `caller`, and the
// temporary files that a killed change left there.
Expected<void, StoreError> RemoveProfile(const std::string& identifier, const StoreTarget& target,
                                         std::uint32_t caller, const StepHook& hook = {});

// The profiles in `target`, in file-name order, each a dictionary: "Identifier", "DisplayName",
// "Verification", "File", and when there are any "Signer", "SignerExpiry" (a date),
// "VerificationError", and for a signed profile "Signers", one dictionary per signer in order
// ("Subject", "Verification", "SignerExpiry", "VerificationError"). The verification is the
// report's own (ResolveStoredProfile). A file that cannot be read or breaks the format is listed
// too, with "Verification" Invalid, its "File", its "Identifier" when it has one, and "Reason";
// a second file holding an identifier already listed is not listed again but named in the
// first's "AlsoIn" (an array of paths). Seen by root and, for a user folder, by that user. A
// missing folder holds none.
Expected<std::vector<PlistValue>, StoreError> ListProfiles(const StoreTarget& target,
                                                           std::uint32_t caller);

}  // namespace qv::varnoc
