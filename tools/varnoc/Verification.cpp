#include "tools/varnoc/Verification.h"

#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <tuple>

#include "platform/plist/PlistFile.h"
#include "tools/varnoc/StoreCommands.h"
#include "tools/varnoc/Signature.h"
#include "tools/varnoc/StoreLimits.h"

namespace qv::varnoc {
namespace {

// Outcomes kept, at most: by count and by the bytes of their profiles' signed originals. Past
// either, all are forgotten at once (a user churning files only makes their own reports slower).
constexpr std::size_t kMaxKeptOutcomes = 4096;
constexpr std::size_t kMaxKeptBytes = std::size_t{64} << 20;

bool SameValue(const PlistValue& a, const PlistValue& b) {
  return a.IsNothing() ? b.IsNothing() : !b.IsNothing() && a.Equals(b);
}

using IdentityKey =
    std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::int64_t, std::int64_t>;

IdentityKey KeyOf(const FileIdentity& identity) {
  return {identity.device, identity.inode, identity.size, identity.modified, identity.changed};
}

struct KeptOutcome {
  std::shared_ptr<const TrustStore> trust;  // the trust store it was verified against
  double changesAt = 0;                     // when the clock alone may change it (0: never)
  std::size_t bytes = 0;
  ResolvedProfile resolved;
};

struct OutcomeCache {
  std::mutex mutex;
  std::map<IdentityKey, KeptOutcome> outcomes;
  std::size_t bytes = 0;
};

OutcomeCache& Outcomes() {
  static auto* const cache = new OutcomeCache;
  return *cache;
}

// A file written by an earlier version of the store: the profile itself, its state recorded in
// it, believed only when no one but root could have written the file.
ResolvedProfile RecordedVerification(const PlistValue& stored, bool onlyRootCouldWrite) {
  ResolvedProfile resolved;
  resolved.profile = stored;
  const DictionaryObject* dict = stored.AsDictionary();
  if (dict == nullptr || !onlyRootCouldWrite) return resolved;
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

// Verifies a signed original and makes the profile shown of its content.
ResolvedProfile Verified(const DictionaryObject& stored, const DataObject& original,
                         const TrustStore& trust, double* changesAt) {
  ResolvedProfile resolved;
  const std::span<const std::uint8_t> bytes = original.Bytes();
  const SignatureCheck check =
      VerifySigned(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), trust);
  *changesAt = check.changesAt;
  const std::string key(kSignedOriginalKey);
  if (check.outcome == SignatureOutcome::NotSigned) {
    resolved.verification.error = key + ": " + check.reason;
    return resolved;
  }
  if (check.outcome == SignatureOutcome::Tampered) {
    resolved.verification.error =
        key + ": the signature does not match the content (" + check.reason + ")";
    return resolved;
  }
  // Anyone can sign with an authority of their own making: the content is bounded like any
  // store file before anything is made of it.
  const Expected<PlistValue> content = ReadPlist(
      std::span(reinterpret_cast<const std::uint8_t*>(check.content.data()), check.content.size()),
      kProfileReadLimits);
  if (!content || !content->IsExactly(PlistKind::Dictionary)) {
    resolved.verification.error = key + ": the signed content is not a profile" +
                                  (content ? std::string() : " (" + content.error() + ")");
    return resolved;
  }
  // What is shown is the signed content; of the file's own entries only the install's date.
  const PlistValue profile = content->MutableCopy();
  if (const PlistValue installed = stored.Get("InstallDate"); installed.IsExactly(PlistKind::Date))
    profile.AsMutableDictionary()->Set("InstallDate", installed);
  else
    profile.AsMutableDictionary()->Remove("InstallDate");
  resolved.profile = profile.FrozenCopy();

  Verification& verification = resolved.verification;
  verification.state = check.outcome == SignatureOutcome::Verified ? "Verified" : "Unverified";
  verification.signerSubject = check.SignerSubjects();
  if (check.outcome == SignatureOutcome::Verified && check.chainExpiry != 0)
    verification.signerExpiry = PlistValue::Date(check.chainExpiry);
  verification.error = check.reason;
  for (const SignerCheck& signer : check.signers) {
    verification.signers.push_back({signer.subject, signer.verified ? "Verified" : "Unverified",
                                    signer.verified && signer.chainExpiry != 0
                                        ? PlistValue::Date(signer.chainExpiry)
                                        : PlistValue(),
                                    signer.reason});
  }
  return resolved;
}

}  // namespace

bool VerifiedSigner::operator==(const VerifiedSigner& other) const {
  return subject == other.subject && state == other.state && SameValue(expiry, other.expiry) &&
         error == other.error;
}

bool Verification::operator==(const Verification& other) const {
  return state == other.state && signerSubject == other.signerSubject &&
         SameValue(signerExpiry, other.signerExpiry) && error == other.error &&
         signers == other.signers;
}

bool OnlyRootCouldWrite(const struct stat& file, const struct stat& folder) {
  return OnlyRootCanWrite(file) && OnlyRootCanWrite(folder);
}

ResolvedProfile ResolveStoredProfile(const PlistValue& stored, const FileIdentity& identity,
                                     bool onlyRootCouldWrite) {
  const DictionaryObject* dict = stored.AsDictionary();
  const PlistValue original = dict != nullptr ? dict->Get(kSignedOriginalKey) : PlistValue();
  if (!original) return RecordedVerification(stored, onlyRootCouldWrite);
  const DataObject* data = original.AsData();
  if (data == nullptr) {
    ResolvedProfile resolved;
    resolved.verification.error = std::string(kSignedOriginalKey) + " is not data";
    return resolved;
  }

  std::shared_ptr<const TrustStore> trust = CurrentTrustStore(TrustFolder());
  const bool keep = identity != FileIdentity{};
  const IdentityKey key = KeyOf(identity);
  OutcomeCache& cache = Outcomes();
  if (keep) {
    std::lock_guard lock(cache.mutex);
    const auto found = cache.outcomes.find(key);
    if (found != cache.outcomes.end() && found->second.trust == trust &&
        (found->second.changesAt == 0 || Now2001() < found->second.changesAt))
      return found->second.resolved;
  }
  // Verified without the lock: one file's verification holds up no other report.
  KeptOutcome outcome;
  outcome.resolved = Verified(*dict, *data, *trust, &outcome.changesAt);
  if (!keep) return outcome.resolved;
  outcome.trust = std::move(trust);
  outcome.bytes = data->Bytes().size();
  ResolvedProfile resolved = outcome.resolved;
  std::lock_guard lock(cache.mutex);
  if (const auto found = cache.outcomes.find(key); found != cache.outcomes.end()) {
    cache.bytes -= found->second.bytes;
    cache.outcomes.erase(found);
  }
  if (cache.outcomes.size() >= kMaxKeptOutcomes || cache.bytes + outcome.bytes > kMaxKeptBytes) {
    cache.outcomes.clear();
    cache.bytes = 0;
  }
  cache.bytes += outcome.bytes;
  cache.outcomes.emplace(key, std::move(outcome));
  return resolved;
}

}  // namespace qv::varnoc
