#pragma once
// What a store file's signature says, as the daemon, the agent and `varnoc list` show it.
//
// A store file's own word on its signature is never taken as it stands: a user can write any
// file into their own folder. A signed profile is stored with its signed original (the CMS bytes
// as they were installed, under kSignedOriginalKey), and its verification is established afresh
// against the trust store whenever it is shown, so a profile installed before its authority was
// trusted shows as verified once it is. The outcome is kept by the file's identity and the trust
// store's state, so an unchanged file is verified once.

#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/values/PlistValue.h"
#include "tools/varnoc/ProfilesReport.h"

namespace qv::varnoc {

// The key of a store file that holds the signed original of its profile, as data. Beside it the
// file holds "Identifier" (the signed profile's, so that changes find the file without verifying
// it) and "InstallDate"; everything else shown comes from the signed content.
inline constexpr std::string_view kSignedOriginalKey = "SignedProfile";

// One signer of a stored profile, as verified.
struct VerifiedSigner {
  std::string subject;  // one line; empty when its certificate was found nowhere
  std::string state;    // "Verified" or "Unverified"
  PlistValue expiry;    // Verified: a date, the earliest end of validity in its chain
  std::string error;    // Unverified: why
  bool operator==(const VerifiedSigner&) const;
};

// The verification of one stored profile.
struct Verification {
  std::string state = "Unsigned";       // "Verified", "Unverified" or "Unsigned"
  std::string signerSubject;            // a signed profile's signers, one line ("; " between them)
  PlistValue signerExpiry;              // a date, or nothing
  std::string error;                    // why a signed profile is not verified, or cannot be shown
  std::vector<VerifiedSigner> signers;  // every signer, in the order of the signature
  bool operator==(const Verification&) const;
};

// A store file resolved: the profile dictionary to show and its verification. The profile is
// nothing, with `verification.error` saying why, when the file holds a signed original that
// cannot be shown (its content does not match its signature, or is no property list).
struct ResolvedProfile {
  PlistValue profile;
  Verification verification;
};

// Resolves the dictionary read from a store file. `identity` is the file's identity, by which
// outcomes are kept (an identity of zeros keeps none); `onlyRootCouldWrite` tells whether the file
// belongs to root in a folder of root's that no one else can write, so that the state recorded by
// an earlier version of the store (a file without a signed original) may be believed; any other
// such file is "Unsigned". The same file, at the same trust store, resolves to the same profile
// object. Thread-safe.
ResolvedProfile ResolveStoredProfile(const PlistValue& stored, const FileIdentity& identity,
                                     bool onlyRootCouldWrite);

// Whether a store file, by its status and its folder's, could have been written by root alone:
// both belong to root and neither group nor others may write them.
bool OnlyRootCouldWrite(const struct stat& file, const struct stat& folder);

}  // namespace qv::varnoc
