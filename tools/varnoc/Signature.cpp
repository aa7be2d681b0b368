#include "tools/varnoc/Signature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
// pem.h first: cms.h declares its PEM readers with pem.h's macros.
#include <openssl/pem.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "Common/LogWriter.h"
#include "platform/values/Expected.h"
#include "tools/varnoc/FolderListing.h"
#include "tools/varnoc/Verification.h"
#include "platform/values/OwnedFd.h"

namespace qv::varnoc {
namespace {

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const noexcept { Free(p); }
};
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using Cms = std::unique_ptr<CMS_ContentInfo, Freer<CMS_ContentInfo, CMS_ContentInfo_free>>;
using Store = std::unique_ptr<X509_STORE, Freer<X509_STORE, X509_STORE_free>>;
using StoreContext = std::unique_ptr<X509_STORE_CTX, Freer<X509_STORE_CTX, X509_STORE_CTX_free>>;
using Certificate = std::unique_ptr<X509, Freer<X509, X509_free>>;

void FreeCertificates(STACK_OF(X509) * certs) { sk_X509_pop_free(certs, X509_free); }
using Certificates = std::unique_ptr<STACK_OF(X509), Freer<STACK_OF(X509), FreeCertificates>>;

void FreeOpenSslBytes(unsigned char* p) { OPENSSL_free(p); }
void FreeOpenSslText(char* p) { OPENSSL_free(p); }
using OpenSslBytes = std::unique_ptr<unsigned char, Freer<unsigned char, FreeOpenSslBytes>>;
using OpenSslText = std::unique_ptr<char, Freer<char, FreeOpenSslText>>;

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
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return std::nullopt;
  return static_cast<double>(::timegm(&parts)) - kSecondsFrom1970To2001;
}

// Keeps the earliest of the times given that are still to come.
void KeepEarliestFuture(double* earliest, const ASN1_TIME* time, double now) {
  const std::optional<double> at = SecondsSince2001(time);
  if (at && *at > now && (*earliest == 0 || *at < *earliest)) *earliest = *at;
}

constexpr const char* kNotOneStructure = "more than one CMS structure, or other bytes after it";

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Where the PEM block of a CMS structure begins: a line that begins with its BEGIN line.
std::size_t PemStart(std::string_view text) {
  for (const std::string_view begin : {"-----BEGIN CMS-----", "-----BEGIN PKCS7-----"}) {
    for (std::size_t at = text.find(begin); at != std::string_view::npos;
         at = text.find(begin, at + 1))
      if (at == 0 || text[at - 1] == '\n') return at;
  }
  return std::string_view::npos;
}

// The DER bytes of the one CMS structure that `bytes` holds, PEM decoded; why not when they hold
// none, or more than one structure and blank space.
Expected<std::string> DerOf(const std::string& bytes) {
  if (!bytes.empty() && static_cast<unsigned char>(bytes[0]) == 0x30) return bytes;
  const std::size_t start = PemStart(bytes);
  if (start == std::string::npos)
    return Unexpected(
        "neither a property list nor a CMS structure (no PEM block labelled CMS or "
        "PKCS7)");
  const Bio in(BIO_new_mem_buf(bytes.data() + start, static_cast<int>(bytes.size() - start)));
  char* rawName = nullptr;
  char* rawHeader = nullptr;
  unsigned char* rawData = nullptr;
  long length = 0;
  const int read = in ? PEM_read_bio(in.get(), &rawName, &rawHeader, &rawData, &length) : 0;
  const OpenSslText name(rawName), header(rawHeader);
  const OpenSslBytes data(rawData);
  if (read != 1 || length <= 0) {
    return Unexpected("neither a property list nor a CMS structure (unreadable PEM: " +
                      TakeOpenSslError("no data") + ")");
  }
  char* rest = nullptr;
  const long left = BIO_get_mem_data(in.get(), &rest);
  if (left > 0 && !std::all_of(rest, rest + left, IsSpace)) return Unexpected(kNotOneStructure);
  return std::string(reinterpret_cast<const char*>(data.get()), static_cast<std::size_t>(length));
}

}  // namespace

double Now2001() { return static_cast<double>(std::time(nullptr)) - kSecondsFrom1970To2001; }

// ---- The trust store ----------------------------------------------------------------------

struct TrustStore {
  Store store{X509_STORE_new()};
  Certificates certificates{sk_X509_new_null()};
};

namespace {

bool OwnerMayBeTrusted(const struct stat& status) {
  return (status.st_uid == 0 || status.st_uid == ::geteuid()) && (status.st_mode & 022) == 0;
}

// What the trust store was loaded from: the folder's identity and each entry's, by name. Any
// change to either (a file added, removed, rewritten, given another owner or mode) changes one.
struct TrustState {
  bool present = false;
  FileIdentity folder;
  std::vector<std::pair<std::string, FileIdentity>> entries;
};

struct TrustSnapshot {
  TrustState state;
  std::shared_ptr<const TrustStore> store;
  // The folder as loaded, so that its entries are looked at without walking its path again.
  FolderListing folderFd;
};

std::optional<FileIdentity> LinkIdentity(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return IdentityOfStatus(status);
}

// The folder at its path is still the one loaded (its identity unchanged), and so is each entry,
// looked at through the folder's descriptor.
bool StillAsLoaded(const std::string& folder, const TrustSnapshot& snapshot) {
  const TrustState& state = snapshot.state;
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0) return !state.present && errno == ENOENT;
  if (!state.present || IdentityOfStatus(status) != state.folder) return false;
  if (state.entries.empty()) return true;
  if (!snapshot.folderFd) return false;
  return std::all_of(state.entries.begin(), state.entries.end(), [&](const auto& entry) {
    struct stat file {};
    return ::fstatat(snapshot.folderFd.get(), entry.first.c_str(), &file, AT_SYMLINK_NOFOLLOW) ==
               0 &&
           IdentityOfStatus(file) == entry.second;
  });
}

std::string FixOf(const std::string& path) {
  return "it must belong to root and be writable by no one else (chown root " + path +
         " && chmod go-w " + path + ")";
}

// Adds the certificates of one file of the trust store, read from the open descriptor.
void AddCertificates(int fd, const std::string& path, const struct stat& status,
                     TrustStore* trust) {
  if (static_cast<std::uint64_t>(status.st_size) > kTrustFileMaxSize) {
    LogError("Not trusting %@: it is larger than %@ bytes", path,
             std::to_string(kTrustFileMaxSize));
    return;
  }
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      LogError("Not trusting %@: %@", path, ErrnoText());
      return;
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
    if (bytes.size() > kTrustFileMaxSize) {
      LogError("Not trusting %@: it is larger than %@ bytes", path,
               std::to_string(kTrustFileMaxSize));
      return;
    }
  }
  const Bio in(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  while (in) {
    Certificate certificate(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!certificate) break;
    if (X509_STORE_add_cert(trust->store.get(), certificate.get()) == 1 &&
        sk_X509_push(trust->certificates.get(), certificate.get()) > 0) {
      certificate.release();
    }
  }
  ERR_clear_error();
}

TrustSnapshot LoadTrust(const std::string& folder) {
  TrustSnapshot snapshot;
  auto trust = std::make_shared<TrustStore>();
  snapshot.store = trust;
  if (!trust->store || !trust->certificates) return snapshot;
  // Any certificate of the store may end a chain, an intermediate or a signer's own included:
  // the administrator put it there to be trusted.
  X509_STORE_set_flags(trust->store.get(), X509_V_FLAG_PARTIAL_CHAIN);

  FolderListing dirfd(OwnedFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  if (!dirfd) {
    if (errno != ENOENT) {
      LogError("Cannot read the trust store %@: %@", folder, ErrnoText());
      if (const std::optional<FileIdentity> identity = LinkIdentity(folder)) {
        snapshot.state.present = true;
        snapshot.state.folder = *identity;
      }
    }
    return snapshot;
  }
  Expected<std::vector<std::string>> names = dirfd.Names();
  struct stat status {};
  if (!names || ::fstat(dirfd.get(), &status) != 0) return snapshot;
  snapshot.state.present = true;
  snapshot.state.folder = IdentityOfStatus(status);
  if (!OwnerMayBeTrusted(status)) {
    LogError("Not trusting the certificates in %@: %@", folder, FixOf(folder));
    return snapshot;
  }
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    const std::string path = folder + "/" + name;
    const OwnedFd fd(
        ::openat(dirfd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat file {};
    if (!fd) {
      const int error = errno;
      if (const std::optional<FileIdentity> identity = LinkIdentity(path))
        snapshot.state.entries.emplace_back(name, *identity);
      if (error == ELOOP) {
        LogError("Not trusting %@: it is a symbolic link (copy the certificate into %@)", path,
                 folder);
      } else if (error != ENOENT) {
        LogError("Not trusting %@: %@", path, ErrnoText(error));
      }
      continue;
    }
    if (::fstat(fd.get(), &file) == 0) {
      snapshot.state.entries.emplace_back(name, IdentityOfStatus(file));
      // Folders and other non-files hold no certificates, and need no word.
      if (S_ISREG(file.st_mode)) {
        if (OwnerMayBeTrusted(file)) {
          AddCertificates(fd.get(), path, file, trust.get());
        } else {
          LogError("Not trusting %@: %@", path, FixOf(path));
        }
      }
    }
  }
  snapshot.folderFd = std::move(dirfd);
  return snapshot;
}

struct TrustCache {
  std::mutex mutex;    // guards `current`
  std::mutex loading;  // one load at a time
  std::map<std::string, std::shared_ptr<const TrustSnapshot>> current;
};

TrustCache& Trust() {
  static auto* const cache = new TrustCache;
  return *cache;
}

std::shared_ptr<const TrustSnapshot> SnapshotOf(const std::string& folder) {
  std::lock_guard lock(Trust().mutex);
  const auto found = Trust().current.find(folder);
  return found != Trust().current.end() ? found->second : nullptr;
}

// The stores looked at on this thread while a TrustStoreLookedAtOnce lives.
struct LookedAt {
  int scopes = 0;
  std::map<std::string, std::shared_ptr<const TrustStore>> stores;
};
thread_local LookedAt tLookedAt;

std::shared_ptr<const TrustStore> LookAtTrustStore(const std::string& folder);

}  // namespace

TrustStoreLookedAtOnce::TrustStoreLookedAtOnce() { ++tLookedAt.scopes; }

TrustStoreLookedAtOnce::~TrustStoreLookedAtOnce() {
  if (--tLookedAt.scopes == 0) tLookedAt.stores.clear();
}

std::shared_ptr<const TrustStore> CurrentTrustStore(const std::string& folder) {
  if (tLookedAt.scopes == 0) return LookAtTrustStore(folder);
  std::shared_ptr<const TrustStore>& seen = tLookedAt.stores[folder];
  if (!seen) seen = LookAtTrustStore(folder);
  return seen;
}

namespace {

std::shared_ptr<const TrustStore> LookAtTrustStore(const std::string& folder) {
  // The files are looked at without the lock, so that reports on other threads do not wait for
  // one another's look; a change is loaded by one thread while the others wait for it.
  std::shared_ptr<const TrustSnapshot> snapshot = SnapshotOf(folder);
  if (snapshot && StillAsLoaded(folder, *snapshot)) return snapshot->store;
  std::lock_guard loading(Trust().loading);
  snapshot = SnapshotOf(folder);
  if (snapshot && StillAsLoaded(folder, *snapshot)) return snapshot->store;
  std::shared_ptr<const TrustSnapshot> loaded = std::make_shared<TrustSnapshot>(LoadTrust(folder));
  std::lock_guard lock(Trust().mutex);
  Trust().current[folder] = loaded;
  return loaded->store;
}

}  // namespace

// ---- Signatures ---------------------------------------------------------------------------

bool LooksSigned(const std::string& bytes) {
  if (bytes.empty()) return false;
  if (static_cast<unsigned char>(bytes[0]) == 0x30) return true;
  std::string_view text(bytes);
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  // An XML property list may well hold PEM text (a certificate payload), and stays one.
  if (first == std::string_view::npos || text[first] == '<' || text.starts_with("bplist"))
    return false;
  return PemStart(text) != std::string_view::npos;
}

std::string SignatureCheck::SignerSubjects() const {
  std::string joined;
  for (const SignerCheck& signer : signers) {
    if (!joined.empty()) joined += "; ";
    joined += signer.subject;
  }
  return joined;
}

SignatureCheck VerifySigned(const std::string& bytes, const TrustStore& trust) {
  SignatureCheck check;
  ERR_clear_error();
  const Expected<std::string> der = DerOf(bytes);
  if (!der) {
    check.reason = der.error();
    return check;
  }
  const auto* start = reinterpret_cast<const unsigned char*>(der->data());
  const unsigned char* next = start;
  const Cms cms(d2i_CMS_ContentInfo(nullptr, &next, static_cast<long>(der->size())));
  if (!cms) {
    check.reason =
        "neither a property list nor a CMS structure (" + TakeOpenSslError("unreadable") + ")";
    return check;
  }
  if (next != start + der->size()) {
    check.reason = kNotOneStructure;
    return check;
  }
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
    check.reason = "a CMS structure that is not SignedData";
    return check;
  }
  ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
  if (CMS_is_detached(cms.get()) == 1 || content == nullptr || *content == nullptr) {
    check.reason = "a CMS signature without its content";
    return check;
  }
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
  const int count = infos != nullptr ? sk_CMS_SignerInfo_num(infos) : 0;
  if (count <= 0) {
    check.reason = "a CMS structure without a signer";
    ERR_clear_error();
    return check;
  }

  // Each signer's certificate, from the structure or the trust store (a structure made without
  // certificates names its signers only).
  CMS_set1_signers_certs(cms.get(), trust.certificates.get(), 0);
  ERR_clear_error();
  std::vector<X509*> certificates(static_cast<std::size_t>(count), nullptr);
  for (int i = 0; i < count; ++i)
    CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(infos, i), nullptr, &certificates[i], nullptr,
                             nullptr);

  // First every signature that can be checked, against the content alone, whoever the signer
  // is: a mismatch is tampering, whatever the trust store says.
  const auto tampered = [&](const char* fallback) {
    check = SignatureCheck{};
    check.outcome = SignatureOutcome::Tampered;
    check.reason = TakeOpenSslError(fallback);
    return check;
  };
  for (int i = 0; i < count; ++i) {
    CMS_SignerInfo* info = sk_CMS_SignerInfo_value(infos, i);
    if (certificates[i] != nullptr && CMS_signed_get_attr_count(info) >= 0 &&
        CMS_SignerInfo_verify(info) != 1)
      return tampered("the signature does not verify");
  }
  const Bio data(CMS_dataInit(cms.get(), nullptr));
  if (!data) return tampered("cannot read the signed content");
  char buffer[16384];
  for (int got = 0; (got = BIO_read(data.get(), buffer, sizeof buffer)) > 0;)
    check.content.append(buffer, static_cast<std::size_t>(got));
  for (int i = 0; i < count; ++i) {
    if (certificates[i] != nullptr &&
        CMS_SignerInfo_verify_content(sk_CMS_SignerInfo_value(infos, i), data.get()) != 1)
      return tampered("the content does not match its digest");
  }

  // Then each signer's chain, up to a certificate of the trust store.
  check.outcome = SignatureOutcome::Verified;
  const Certificates untrusted(CMS_get1_certs(cms.get()));
  const StoreContext context(X509_STORE_CTX_new());
  const double now = Now2001();
  for (int i = 0; i < count; ++i) {
    SignerCheck signer;
    X509* certificate = certificates[i];
    if (certificate == nullptr) {
      signer.reason = "the signer's certificate is in neither the profile nor the trust store";
    } else {
      signer.subject = OneLine(X509_get_subject_name(certificate));
      KeepEarliestFuture(&check.changesAt, X509_get0_notBefore(certificate), now);
      KeepEarliestFuture(&check.changesAt, X509_get0_notAfter(certificate), now);
      X509_STORE_CTX_cleanup(context.get());
      if (!context || !trust.store ||
          X509_STORE_CTX_init(context.get(), trust.store.get(), certificate, untrusted.get()) !=
              1 ||
          X509_STORE_CTX_set_default(context.get(), "smime_sign") != 1) {
        signer.reason = TakeOpenSslError("cannot check the signer");
      } else if (X509_verify_cert(context.get()) != 1) {
        signer.reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
      } else {
        signer.verified = true;
        STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context.get());
        std::optional<double> expiry;
        for (int j = 0; j < sk_X509_num(chain); ++j) {
          const ASN1_TIME* notAfter = X509_get0_notAfter(sk_X509_value(chain, j));
          KeepEarliestFuture(&check.changesAt, notAfter, now);
          const std::optional<double> at = SecondsSince2001(notAfter);
          if (at && (!expiry || *at < *expiry)) expiry = at;
        }
        signer.chainExpiry = expiry.value_or(0);
      }
      ERR_clear_error();
    }
    if (signer.verified) {
      if (check.chainExpiry == 0 ||
          (signer.chainExpiry != 0 && signer.chainExpiry < check.chainExpiry))
        check.chainExpiry = signer.chainExpiry;
    } else if (check.outcome == SignatureOutcome::Verified) {
      check.outcome = SignatureOutcome::Unverified;
      check.reason = count > 1 && !signer.subject.empty() ? signer.subject + ": " + signer.reason
                                                          : signer.reason;
    }
    check.signers.push_back(std::move(signer));
  }
  if (check.outcome != SignatureOutcome::Verified) check.chainExpiry = 0;
  ERR_clear_error();
  return check;
}

}  // namespace qv::varnoc
