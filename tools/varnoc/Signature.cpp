/*
 * Reads bytes as a CMS structure and checks them in two stages: the signature against the embedded
 * content, then each signer's certificate chain against the trust folder. One SignatureCheck is
 * filled along the way, and its outcome is moved on before or after each stage, so an early return
 * reports how far the check got. The helpers above VerifySigned release OpenSSL's objects on every
 * return path and turn its per-thread error queue into a reason.
 */
#include "tools/varnoc/Signature.h"

#include <openssl/bio.h>
// pem.h first: cms.h declares its PEM readers with pem.h's macros.
#include <openssl/pem.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

namespace qv::varnoc {
namespace {

namespace fs = std::filesystem;

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const noexcept { Free(p); }
};
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using Cms = std::unique_ptr<CMS_ContentInfo, Freer<CMS_ContentInfo, CMS_ContentInfo_free>>;
using Store = std::unique_ptr<X509_STORE, Freer<X509_STORE, X509_STORE_free>>;
using StoreContext = std::unique_ptr<X509_STORE_CTX, Freer<X509_STORE_CTX, X509_STORE_CTX_free>>;

// CMS_get1_certs hands out references of its own, so certificates and stack are both freed.
// CMS_get0_signers lends certificates that belong to the CMS structure, so FreeStack frees the
// stack alone; mixing the two up would free twice or leak.
void FreeCertificates(STACK_OF(X509)* certs) { sk_X509_pop_free(certs, X509_free); }
void FreeStack(STACK_OF(X509)* certs) { sk_X509_free(certs); }
using Certificates = std::unique_ptr<STACK_OF(X509), Freer<STACK_OF(X509), FreeCertificates>>;
using Borrowed = std::unique_ptr<STACK_OF(X509), Freer<STACK_OF(X509), FreeStack>>;

// The most telling line of OpenSSL's error queue (its added text when there is one), and the
// queue emptied.
std::string TakeOpenSslError(std::string fallback) {
  std::string reason;
  const char* data = nullptr;
  int flags = 0;
  unsigned long code = 0;
  while ((code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
    // The first error stands until one with added text replaces it, and the last such text wins:
    // from A, B with text "x", then C, the result is "x".
    if (reason.empty() || (flags & ERR_TXT_STRING) != 0) {
      const char* text = ERR_reason_error_string(code);
      reason = (flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0'
                   ? std::string(data)
                   : std::string(text != nullptr ? text : "unknown error");
    }
  }
  return reason.empty() ? fallback : reason;
}

std::string OneLine(const X509_NAME* name) {
  const Bio out(BIO_new(BIO_s_mem()));
  if (!out || X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253) < 0) return {};
  char* text = nullptr;
  // The text belongs to the BIO and has no terminating zero, so it is copied by its length before
  // the BIO is freed.
  const long size = BIO_get_mem_data(out.get(), &text);
  return size > 0 ? std::string(text, static_cast<std::size_t>(size)) : std::string();
}

std::optional<double> SecondsSince2001(const ASN1_TIME* time) {
  std::tm parts{};
  // The null check comes first because ASN1_TIME_to_tm takes a null time to mean the current time.
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return std::nullopt;
  // timegm reads the parts as UTC whatever the local time zone; midnight on 2 January 2001 is
  // 978393600, which gives 86400.
  return static_cast<double>(::timegm(&parts)) - 978307200.0;
}

// Every certificate in the PEM files of the folder; files that hold none add nothing.
Store LoadTrust(const std::string& folder) {
  Store store(X509_STORE_new());
  if (!store) return store;
  std::error_code error;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    if (it->is_regular_file(error)) files.push_back(it->path());
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) X509_STORE_load_file(store.get(), file.c_str());
  // Files without certificates leave errors behind that would otherwise show up as the reason of a
  // later failure.
  ERR_clear_error();
  return store;
}

}  // namespace

// Looks at the first bytes only: text starting with the digit '0' also passes, and VerifySigned
// can still answer NotSigned.
bool LooksSigned(const std::string& bytes) {
  if (bytes.starts_with("-----BEGIN ")) return true;
  return !bytes.empty() && static_cast<unsigned char>(bytes[0]) == 0x30;
}

SignatureCheck VerifySigned(const std::string& bytes, const std::string& trustFolder) {
  SignatureCheck check;
  ERR_clear_error();
  // The BIO reads the caller's buffer in place, so bytes must stay unchanged while it is in use.
  const Bio in(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!in) {
    check.reason = TakeOpenSslError("out of memory");
    return check;
  }
  const Cms cms(bytes.starts_with("-----BEGIN ") ? PEM_read_bio_CMS(in.get(), nullptr, nullptr, nullptr)
                                                 : d2i_CMS_bio(in.get(), nullptr));
  if (!cms) {
    check.reason = "neither a property list nor a CMS structure (" +
                   TakeOpenSslError("unreadable") + ")";
    return check;
  }
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
    check.reason = "a CMS structure that is not SignedData";
    return check;
  }
  if (CMS_is_detached(cms.get()) == 1) {
    check.reason = "a CMS signature without its content";
    return check;
  }

  // First the signature against the content alone, whoever the signer is: a mismatch is
  // tampering and refused, whatever the trust store says.
  const Bio content(BIO_new(BIO_s_mem()));
  // No extra certificates are passed, so a structure that leaves out its signer's certificate also
  // ends here as Tampered.
  if (!content || CMS_verify(cms.get(), nullptr, nullptr, nullptr, content.get(),
                             CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1) {
    check.outcome = SignatureOutcome::Tampered;
    check.reason = TakeOpenSslError("the signature does not verify");
    return check;
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(content.get(), &data);
  check.content.assign(data, static_cast<std::size_t>(std::max(size, 0L)));

  // The signers are known only once CMS_verify has succeeded, so this cannot move up.
  const Borrowed signers(CMS_get0_signers(cms.get()));
  if (!signers || sk_X509_num(signers.get()) == 0) {
    check.outcome = SignatureOutcome::Tampered;
    check.reason = "no signer certificate";
    return check;
  }
  check.signerSubject = OneLine(X509_get_subject_name(sk_X509_value(signers.get(), 0)));

  // Then each signer's chain, up to a certificate of the trust store.
  check.outcome = SignatureOutcome::Unverified;
  const Store store = LoadTrust(trustFolder);
  // These certificates may link a signer to the trust store but are not trusted themselves.
  const Certificates untrusted(CMS_get1_certs(cms.get()));
  // Declared after the store and the certificates it points to, so it is destroyed before them.
  const StoreContext context(X509_STORE_CTX_new());
  if (!store || !context) {
    check.reason = TakeOpenSslError("out of memory");
    return check;
  }
  std::optional<double> expiry;
  for (int i = 0; i < sk_X509_num(signers.get()); ++i) {
    // Readies the one context for the next signer. This also frees the previous chain, so its
    // dates must have been read by then.
    X509_STORE_CTX_cleanup(context.get());
    if (X509_STORE_CTX_init(context.get(), store.get(), sk_X509_value(signers.get(), i),
                            untrusted.get()) != 1 ||
        X509_STORE_CTX_set_default(context.get(), "smime_sign") != 1) {
      check.reason = TakeOpenSslError("cannot check the signer");
      return check;
    }
    // One failing signer settles the result for all. The reason is kept in the context, not in the
    // error queue, which is just emptied.
    if (X509_verify_cert(context.get()) != 1) {
      check.reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
      ERR_clear_error();
      return check;
    }
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context.get());
    for (int j = 0; j < sk_X509_num(chain); ++j) {
      const std::optional<double> notAfter = SecondsSince2001(X509_get0_notAfter(sk_X509_value(chain, j)));
      // Keeps the earliest date over all signers' chains: 900, 700, 800 gives 700. A date that
      // cannot be read is passed over.
      if (notAfter && (!expiry || *notAfter < *expiry)) expiry = notAfter;
    }
  }
  ERR_clear_error();
  check.outcome = SignatureOutcome::Verified;
  check.chainExpiry = expiry.value_or(0);
  return check;
}

}  // namespace qv::varnoc
