#pragma once
// Signed profiles: a property list wrapped in a CMS SignedData structure (DER, or PEM with the
// "CMS" or "PKCS7" label), checked with OpenSSL's libcrypto.

#include <string>

namespace qv::varnoc {

// Whether bytes are to be read as a CMS structure rather than a property list: PEM text, or DER
// (a SEQUENCE tag). A property list begins with "bplist" or with XML text.
bool LooksSigned(const std::string& bytes);

enum class SignatureOutcome {
  NotSigned,   // not a CMS SignedData structure holding its content
  Tampered,    // the content does not match the signature
  Unverified,  // the signature matches, but the signer is not trusted (unknown, expired, ...)
  Verified,    // the signature matches and the signer's chain ends in the trust store
};

struct SignatureCheck {
  SignatureOutcome outcome = SignatureOutcome::NotSigned;
  std::string content;        // the signed content (Unverified and Verified)
  std::string signerSubject;  // the first signer's subject, one line (Unverified and Verified)
  double chainExpiry = 0;     // Verified: the earliest notAfter of the chain, seconds since 2001
  std::string reason;         // why not Verified, in OpenSSL's words
};

// Checks `bytes` against the PEM certificates in the files of `trustFolder` (a missing folder
// trusts no one). Never throws; OpenSSL's error queue is left empty.
SignatureCheck VerifySigned(const std::string& bytes, const std::string& trustFolder);

}  // namespace qv::varnoc
