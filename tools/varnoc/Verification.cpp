#include "tools/varnoc/Verification.h"

namespace qv::varnoc {

ResolvedProfile ResolveStoredProfile(const PlistValue& stored, const FileIdentity& /*identity*/,
                                     bool onlyRootCouldWrite) {
  ResolvedProfile resolved;
  resolved.profile = stored;
  const DictionaryObject* dict = stored.AsDictionary();
  if (dict == nullptr || !onlyRootCouldWrite) return resolved;
  // A file only root could have written holds what an install recorded.
  if (const StringObject* state = dict->Get("VerificationState").AsString())
    resolved.verification.state = state->ToUtf8();
  if (const StringObject* signer = dict->Get("SignerSubject").AsString())
    resolved.verification.signerSubject = signer->ToUtf8();
  if (const PlistValue expiry = dict->Get("SignerExpiry"); expiry.IsExactly(PlistKind::Date))
    resolved.verification.signerExpiry = expiry;
  if (const StringObject* error = dict->Get("VerificationError").AsString())
    resolved.verification.error = error->ToUtf8();
  return resolved;
}

}  // namespace qv::varnoc
