#pragma once
// What a store file's signature says, as the daemon, the agent and `varnoc list` show it.
//
// A store file's own word on its signature is never taken as it stands: a user can write any
// file into their own folder. The verification shown is what the service establishes itself.

#include <string>

#include "platform/values/PlistValue.h"
#include "tools/varnoc/ProfileStore.h"

namespace qv::varnoc {

// The verification of one stored profile.
struct Verification {
  std::string state = "Unsigned";  // "Verified", "Unverified" or "Unsigned"
  std::string signerSubject;       // a signed profile's signer, one line
  PlistValue signerExpiry;         // a date, or nothing
  std::string error;               // why a signed profile is not verified
};

// A store file resolved: the profile dictionary to show and its verification.
struct ResolvedProfile {
  PlistValue profile;
  Verification verification;
};

// Resolves the dictionary read from a store file. `identity` is the file's identity, by which
// outcomes may be kept; `onlyRootCouldWrite` tells whether the file belongs to root in a folder
// of root's that no one else can write, so that its recorded state may be believed.
ResolvedProfile ResolveStoredProfile(const PlistValue& stored, const FileIdentity& identity,
                                     bool onlyRootCouldWrite);

}  // namespace qv::varnoc
