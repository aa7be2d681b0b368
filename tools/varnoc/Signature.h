#pragma once
// Signed profiles: a property list wrapped in a CMS SignedData structure (DER, or PEM with the
// "CMS" or "PKCS7" label), checked with OpenSSL's libcrypto against the trust store.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace qv::varnoc {

// The time now, in seconds since 2001-01-01 (the reference date of property-list dates).
double Now2001();

// Whether bytes are to be read as a CMS structure rather than a property list: DER (a SEQUENCE
// tag), or text holding a line that begins "-----BEGIN CMS-----" or "-----BEGIN PKCS7-----"
// (anything may come before it) and that is not an XML property list.
bool LooksSigned(const std::string& bytes);

enum class SignatureOutcome {
  NotSigned,   // not exactly one CMS SignedData structure holding its content
  Tampered,    // the content does not match a signer's signature
  Unverified,  // the signatures that could be checked match, but some signer is not trusted
  Verified,    // every signer's signature matches and its chain ends in the trust store
};

// One signer of a signed profile.
struct SignerCheck {
  std::string subject;     // one line (RFC 2253); empty when its certificate was found nowhere
  bool verified = false;   // its signature matches and its chain ends in the trust store
  double chainExpiry = 0;  // verified: the earliest notAfter of its chain, seconds since 2001
  std::string reason;      // not verified: why, in OpenSSL's words where it has them
  bool operator==(const SignerCheck&) const = default;
};

struct SignatureCheck {
  SignatureOutcome outcome = SignatureOutcome::NotSigned;
  std::string content;  // the signed content (Unverified and Verified)
  std::vector<SignerCheck>
      signers;             // every signer, in the structure's order (Unverified, Verified)
  double chainExpiry = 0;  // Verified: the earliest notAfter over every chain
  // When the outcome can change with the clock alone (a certificate starting or ending its
  // validity), seconds since 2001; 0 when never.
  double changesAt = 0;
  // Why not Verified: what is wrong (NotSigned, Tampered), or the first untrusted signer's
  // reason, after its subject when there are several signers (Unverified).
  std::string reason;

  // The signers' subjects in order, "; " between them (RFC 2253 escapes ';' in a subject).
  std::string SignerSubjects() const;
};

// The certificates of the trust store, as they were at one state of its folder. Immutable, so
// verifications on several threads share it.
struct TrustStore;

// The most bytes read from one file of the trust store.
inline constexpr std::size_t kTrustFileMaxSize = std::size_t{1} << 20;

// The trust store in `folder` as it is now: every certificate of the PEM files in it. The folder
// and each file count only when they belong to root (or to the user this process runs as) and no
// one else may write them; a folder that does not gives no certificates, a file that does not
// gives none of its own, each with one error line naming the path and the fix. Files are opened
// without following links. The same object is returned for as long as the folder and its files
// keep their identities, so it may serve as a key for outcomes kept; each change is loaded (and
// its error lines written) once. A missing folder trusts no one. Thread-safe.
std::shared_ptr<const TrustStore> CurrentTrustStore(const std::string& folder);

// While one lives, CurrentTrustStore on its thread looks at each folder once and then gives the
// same store: every profile of one report is judged against one state of the trust store, at the
// cost of one look. Nests.
class TrustStoreLookedAtOnce {
 public:
  TrustStoreLookedAtOnce();
  ~TrustStoreLookedAtOnce();
  TrustStoreLookedAtOnce(const TrustStoreLookedAtOnce&) = delete;
  TrustStoreLookedAtOnce& operator=(const TrustStoreLookedAtOnce&) = delete;
};

// Checks `bytes` against `trust`: each signer's signature over the content (the signer's
// certificate taken from the structure or, when it carries none, from the trust store), then each
// signer's chain, up to a certificate of the trust store (any of which may end a chain). Never
// throws; OpenSSL's error queue is left empty.
SignatureCheck VerifySigned(const std::string& bytes, const TrustStore& trust);

}  // namespace qv::varnoc
