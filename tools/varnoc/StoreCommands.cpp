#include "tools/varnoc/StoreCommands.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <map>
#include <random>
#include <set>
#include <span>

#include "platform/plist/PlistFile.h"
#include "platform/values/Utf8.h"
#include "tools/varnoc/FolderListing.h"
#include "tools/varnoc/Signature.h"
#include "tools/varnoc/StoreLimits.h"
#include "tools/varnoc/Verification.h"
#include "platform/values/OwnedFd.h"

namespace qv::varnoc {
namespace {

Unexpected<StoreError> Fail(StoreStatus status, std::string message) {
  return Unexpected(StoreError{status, std::move(message)});
}

// A failure as said of `what`: "<what>: <why>".
Unexpected<StoreError> Of(std::string_view what, StoreError error) {
  error.message = std::string(what) + ": " + error.message;
  return Unexpected(std::move(error));
}

bool IsSafeFileName(std::string_view identifier) {
  if (identifier.empty() || identifier.front() == '.' || identifier.size() > 200) return false;
  for (const char c : identifier) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string TextOf(const PlistValue& dict, std::string_view key) {
  const DictionaryObject* d = dict.AsDictionary();
  const StringObject* text = d != nullptr ? d->Get(key).AsString() : nullptr;
  return text != nullptr ? text->ToUtf8() : std::string();
}

// The whole of a file that the caller named, at most the property-list size limit.
Expected<std::string> ReadWhole(const std::string& path) {
  // Not blocking: a FIFO named by mistake is refused below instead of waiting for a writer.
  const OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat status {};
  if (!fd || ::fstat(fd.get(), &status) != 0) return Unexpected(ErrnoText());
  if (!S_ISREG(status.st_mode)) return Unexpected("not a regular file");
  Expected<std::vector<std::uint8_t>> bytes = ReadFileBytes(fd.get(), kProfileMaxFileSize);
  if (!bytes) return Unexpected(std::move(bytes).error());
  return std::string(bytes->begin(), bytes->end());
}

// Makes `path` a folder if it is not one (mode, then owner when root makes it for a user).
// On failure errno is the failed call's.
Expected<void> MakeFolder(const std::string& path, mode_t mode, uid_t owner, gid_t group) {
  const auto failed = [&](const char* what) {
    const int error = errno;
    std::string why = what + path + ": " + ErrnoText(error);
    errno = error;
    return Unexpected(std::move(why));
  };
  if (::mkdir(path.c_str(), mode) != 0)
    return errno == EEXIST ? Expected<void>() : failed("cannot create ");
  // mkdir's mode passes through the umask; the store's modes are not the caller's choice.
  if (::chmod(path.c_str(), mode) != 0 ||
      (::geteuid() == 0 && ::chown(path.c_str(), owner, group) != 0))
    return failed("cannot set up ");
  return {};
}

struct Folder {
  FolderListing fd;
  std::string path;
};

// Opens (creating when asked) the target folder, and locks it for a change. The folder is opened
// without following a link, and everything after happens relative to that descriptor, so a
// folder swapped for a link meanwhile leads nowhere. Reading needs no lock: every change renames
// or unlinks whole files, so a reader meets the old file or the new one. (A lock taken to read
// would let a user who holds one on their own folder stall root's listing of it.)
enum class Lock { ForChange, None };
// Nothing when the folder is missing (and not to be made).
Expected<std::optional<Folder>, StoreError> OpenFolder(const StoreTarget& target, bool create,
                                                       Lock lock) {
  Folder folder;
  folder.path = FolderOf(target);
  if (create) {
    const std::string profiles = StoreRoot();
    // The system's own folders above the store are made as a system has them, when missing.
    std::error_code ignored;
    const std::filesystem::path service = std::filesystem::path(profiles).parent_path();
    std::filesystem::create_directories(service.parent_path(), ignored);
    Expected<void> made = MakeFolder(service, 0755, 0, 0);
    if (made) made = MakeFolder(profiles, 0755, 0, 0);
    if (made && target.scope == ProfileScope::Device) {
      made = MakeFolder(folder.path, 0755, 0, 0);
    } else if (made) {
      made = MakeFolder(UsersStoreFolder(), 0755, 0, 0);
      if (made) made = MakeFolder(folder.path, 0700, target.uid, static_cast<gid_t>(-1));
    }
    if (!made && (errno == EACCES || errno == EPERM) && target.scope == ProfileScope::User &&
        ::geteuid() != 0) {
      // users/ is root's: a user's first profile, or the folder, comes from root.
      return Fail(StoreStatus::NotAllowed,
                  "user " + std::to_string(target.uid) +
                      " has no profile folder yet, and only "
                      "root can make it: root installs the first profile for that user (varnoc "
                      "install --user " +
                      std::to_string(target.uid) +
                      " FILE), or makes the folder "
                      "(install -d -m 0700 -o " +
                      std::to_string(target.uid) + " " + folder.path + ")");
    }
    if (!made) return Fail(StoreStatus::Failed, made.error());
  }
  folder.fd = FolderListing(
      OwnedFd(::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
  if (!folder.fd) {
    if (errno == ENOENT) return std::optional<Folder>();
    return Fail(StoreStatus::Failed, "cannot open " + folder.path + ": " + ErrnoText());
  }
  struct stat status {};
  if (::fstat(folder.fd.get(), &status) != 0)
    return Fail(StoreStatus::Failed, "cannot look at " + folder.path + ": " + ErrnoText());
  // A folder that belongs to someone else is not this target's, whatever its name says.
  const uid_t owner = target.scope == ProfileScope::Device ? 0 : target.uid;
  if (status.st_uid != owner && status.st_uid != 0) {
    return Fail(StoreStatus::Failed, folder.path + " belongs to user " +
                                         std::to_string(status.st_uid) + ", not to user " +
                                         std::to_string(owner));
  }
  while (lock == Lock::ForChange && ::flock(folder.fd.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return Fail(StoreStatus::Failed, "cannot lock " + folder.path + ": " + ErrnoText());
  }
  return std::optional<Folder>(std::move(folder));
}

struct StoredFile {
  std::string name;
  PlistValue profile;  // nothing when the file could not be read
  FileIdentity identity;
  bool onlyRootCouldWrite = false;
  std::string whyNot;  // why it could not be read
};

// Lists a locked folder: the profile file names into *profiles (when given), in the order the
// folder gives them, and the names of temporary files left by a change that was killed into
// *leftovers (when given); or why the folder cannot be listed.
Expected<void> ListFolder(FolderListing& folder, std::vector<std::string>* profiles,
                          std::vector<std::string>* leftovers) {
  return folder.EachName([&](std::string_view name) {
    if (name.starts_with(".tmp-")) {
      if (leftovers != nullptr) leftovers->emplace_back(name);
    } else if (profiles != nullptr && IsProfileFileName(name)) {
      profiles->emplace_back(name);
    }
  });
}

// One profile file of a locked folder, read (or why it cannot be); nothing when it is gone.
std::optional<StoredFile> ReadStored(int dirfd, const struct stat& folder,
                                     const std::string& name) {
  const Expected<OpenedStoreFile, int> opened = OpenStoreFile(dirfd, name);
  if (!opened && opened.error() == ENOENT) return std::nullopt;  // removed since it was listed
  if (!opened && opened.error() == ELOOP)
    return StoredFile{name, {}, {}, false, "a symbolic link, which is not followed"};
  if (!opened)
    return StoredFile{name, {}, {}, false, "cannot be read: " + ErrnoText(opened.error())};
  const struct stat& status = opened->status;
  if (!S_ISREG(status.st_mode)) return StoredFile{name, {}, {}, false, "not a regular file"};
  StoredFile file{name, {}, IdentityOfStatus(status), OnlyRootCouldWrite(status, folder), {}};
  Expected<PlistValue> read = ReadPlistFromFile(opened->fd.get(), kProfileReadLimits);
  if (read)
    file.profile = *std::move(read);
  else
    file.whyNot = "not a property list: " + read.error();
  return file;
}

// The profile files of a locked folder, in name order (those that cannot be read too, with why);
// or why the folder cannot be listed.
Expected<std::vector<StoredFile>> ScanFolder(FolderListing& listing) {
  const int dirfd = listing.get();
  struct stat folder {};
  if (::fstat(dirfd, &folder) != 0) return Unexpected(ErrnoText());
  std::vector<std::string> names;
  if (Expected<void> listed = ListFolder(listing, &names, nullptr); !listed)
    return Unexpected(std::move(listed).error());
  std::sort(names.begin(), names.end());
  std::vector<StoredFile> files;
  for (const std::string& name : names)
    if (std::optional<StoredFile> file = ReadStored(dirfd, folder, name))
      files.push_back(std::move(*file));
  return files;
}

// The file of a locked folder that holds `identifier`: the one named after it when that one
// does (the name every install gives), so that a change among many profiles reads one file;
// else the first in name order that does. Lists the leftovers of killed changes too. Fails (why)
// when the folder cannot be listed: a profile there may hold the identifier.
Expected<std::optional<StoredFile>> FindIdentifier(FolderListing& listing,
                                                   std::string_view identifier,
                                                   std::vector<std::string>* leftovers) {
  const int dirfd = listing.get();
  struct stat folder {};
  if (::fstat(dirfd, &folder) != 0) return Unexpected(ErrnoText());
  const std::string own = std::string(identifier) + ".plist";
  const auto holds = [&](const std::optional<StoredFile>& file) {
    return file && TextOf(file->profile, "Identifier") == identifier;
  };
  // A file without an identifier is no profile that a command can name.
  std::optional<StoredFile> named;
  if (!identifier.empty()) named = ReadStored(dirfd, folder, own);
  // The other names are needed only when that file does not hold it.
  const bool search = !identifier.empty() && !holds(named);
  std::vector<std::string> names;
  if (Expected<void> listed = ListFolder(listing, search ? &names : nullptr, leftovers); !listed)
    return Unexpected(std::move(listed).error());
  if (!search) return named;
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (name == own) continue;
    std::optional<StoredFile> file = ReadStored(dirfd, folder, name);
    if (holds(file)) return file;
  }
  return std::optional<StoredFile>();
}

std::string CannotList(const Folder& folder, const std::string& why) {
  return "cannot list " + folder.path + ": " + why;
}

// For a change to a locked folder: the file that holds `identifier` (FindIdentifier's), once the
// leftovers of killed changes are gone; fails, as `shown`, when the folder cannot be listed.
Expected<std::optional<StoredFile>, StoreError> FindForChange(Folder& folder,
                                                              std::string_view identifier,
                                                              const std::string& shown) {
  std::vector<std::string> leftovers;
  Expected<std::optional<StoredFile>> found = FindIdentifier(folder.fd, identifier, &leftovers);
  if (!found) return Fail(StoreStatus::Failed, shown + ": " + CannotList(folder, found.error()));
  for (const std::string& name : leftovers) ::unlinkat(folder.fd.get(), name.c_str(), 0);
  return *std::move(found);
}

// What `varnoc install` says it did: "Installed '<identifier>' as <file>: <state>", the signers
// after a signed profile's state and, when it is not verified, why and where the trust store is.
std::string InstalledLine(const ReadProfile& read, std::string_view identifier,
                          const std::string& file, bool replacing) {
  std::string line = std::string(replacing ? "Replaced " : "Installed ") + Quoted(identifier) +
                     " as " + EscapedText(file) + ": " + read.state;
  if (!read.signerSubject.empty()) line += ", signed by " + EscapedText(read.signerSubject);
  if (read.state == "Unverified") {
    line += ": " + EscapedText(read.verificationError) + " (signers are trusted through the " +
            "certificates in " + TrustFolder() + "/)";
  }
  return line;
}

StoreError NotAllowed(std::string_view verb, const StoreTarget& target) {
  const std::string what(verb);
  return {StoreStatus::NotAllowed, target.scope == ProfileScope::Device
                                       ? "only root may " + what + " device profiles"
                                       : "only root or user " + std::to_string(target.uid) +
                                             " may " + what + " that user's profiles"};
}

void Step(const StepHook& hook, std::string_view step) {
  if (hook) hook(step);
}

bool SyncFolder(int dirfd) { return ::fsync(dirfd) == 0 || errno == EINVAL; }

std::string NewTemporaryName() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(random());
}

}  // namespace

std::string Quoted(std::string_view text) { return "'" + EscapedText(text) + "'"; }

std::string FolderOf(const StoreTarget& target) {
  return target.scope == ProfileScope::Device ? DeviceStoreFolder() : UserStoreFolder(target.uid);
}

bool MayChange(std::uint32_t caller, const StoreTarget& target) {
  return caller == 0 || (target.scope == ProfileScope::User && caller == target.uid);
}

Expected<void> CheckProfileFormat(const PlistValue& profile) {
  if (const Expected<ReplyCost> item =
          CheckProfileItem(profile, Verification{}, ProfileScope::Device, Labels());
      !item)
    return Unexpected(item.error());
  const DictionaryObject* dict = profile.AsDictionary();
  const std::string identifier = TextOf(profile, "Identifier");
  if (!IsSafeFileName(identifier)) {
    return Unexpected("Identifier: " + identifier +
                      " holds more than letters, digits, '.', '-' and '_', begins with '.' or is "
                      "longer than 200 characters");
  }
  std::set<std::string> seen{identifier};
  const ArrayObject* payloads = dict->Get("Payloads").AsArray();
  for (std::size_t i = 0; i < payloads->Count(); ++i) {
    const std::string own = TextOf(payloads->At(i), "Identifier");
    if (!seen.insert(own).second)
      return Unexpected("Payloads/" + std::to_string(i) + "/Identifier: " + own +
                        " is given twice");
  }
  return {};
}

Expected<ReadProfile, StoreError> ReadProfileBytes(const std::string& bytes,
                                                   const std::string& trustFolder) {
  ReadProfile read;
  const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           bytes.size());
  std::string content;
  Expected<PlistValue> parsed;
  if (LooksSigned(bytes)) {
    SignatureCheck check = VerifySigned(bytes, *CurrentTrustStore(trustFolder));
    if (check.outcome == SignatureOutcome::NotSigned)
      return Fail(StoreStatus::NotAProfile, check.reason);
    if (check.outcome == SignatureOutcome::Tampered) {
      return Fail(StoreStatus::BadSignature,
                  "the signature does not match the content (" + check.reason + ")");
    }
    read.state = check.outcome == SignatureOutcome::Verified ? "Verified" : "Unverified";
    read.signerSubject = check.SignerSubjects();
    read.signerExpiry = check.chainExpiry;
    read.verificationError = check.reason;
    read.signedOriginal = bytes;
    content = std::move(check.content);
    parsed =
        ReadPlist(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
  } else {
    read.state = "Unsigned";
    parsed = ReadPlist(view);
  }
  if (!parsed) return Fail(StoreStatus::NotAProfile, "not a property list: " + parsed.error());
  read.profile = *std::move(parsed);
  if (Expected<void> format = CheckProfileFormat(read.profile); !format)
    return Fail(StoreStatus::NotAProfile, std::move(format).error());
  return read;
}

Expected<std::string, StoreError> InstallProfile(const std::string& path, const StoreTarget& target,
                                                 std::uint32_t caller, bool replace,
                                                 const StepHook& hook) {
  const std::string shown = EscapedText(path);
  if (!MayChange(caller, target)) return Of(shown, NotAllowed("install", target));
  const Expected<std::string> bytes = ReadWhole(path);
  if (!bytes) return Fail(StoreStatus::NotAProfile, shown + ": " + bytes.error());
  Expected<ReadProfile, StoreError> given = ReadProfileBytes(*bytes, TrustFolder());
  if (!given) return Of(shown, std::move(given).error());
  const ReadProfile& read = *given;

  const PlistValue stored =
      read.signedOriginal.empty() ? read.profile.MutableCopy() : PlistValue::MutableDictionary();
  DictionaryObject* out = stored.AsMutableDictionary();
  if (read.signedOriginal.empty()) {
    out->Set("VerificationState", PlistValue::String("Unsigned"));
    // What a file says of its own signature is not believed.
    out->Remove("SignerSubject");
    out->Remove("SignerExpiry");
    out->Remove("VerificationError");
  } else {
    // The signed original is kept as given and verified whenever it is shown; beside it only
    // what finds the file and when it was installed.
    out->Set("Identifier", read.profile.AsDictionary()->Get("Identifier"));
    const auto* original = reinterpret_cast<const std::uint8_t*>(read.signedOriginal.data());
    out->Set(kSignedOriginalKey, PlistValue::Data(std::span(original, read.signedOriginal.size())));
  }
  out->Set("InstallDate", PlistValue::Date(Now2001()));
  std::string xml;
  if (const Expected<void> written = WritePlistXml(stored, xml); !written)
    return Fail(StoreStatus::NotAProfile, shown + ": " + written.error());
  // The store file must be one the report reads.
  if (xml.size() > kProfileMaxFileSize) {
    return Fail(StoreStatus::NotAProfile, path + ": its store file would be larger than " +
                                              std::to_string(kProfileMaxFileSize) + " bytes");
  }

  Expected<std::optional<Folder>, StoreError> opened = OpenFolder(target, true, Lock::ForChange);
  if (!opened) return Of(shown, std::move(opened).error());
  // Made, then gone before it could be opened.
  if (!*opened)
    return Fail(StoreStatus::Failed,
                shown + ": cannot open " + FolderOf(target) + ": " + ErrnoText(ENOENT));
  Folder& folder = **opened;
  Step(hook, "locked");
  const std::string identifier = TextOf(read.profile, "Identifier");
  const Expected<std::optional<StoredFile>, StoreError> found =
      FindForChange(folder, identifier, shown);
  if (!found) return Unexpected(found.error());
  const std::optional<StoredFile>& existing = *found;
  std::string name = identifier + ".plist";
  if (existing) {
    if (!replace) {
      return Fail(StoreStatus::AlreadyThere, shown + ": a profile with the identifier " +
                                                 Quoted(identifier) + " is installed (" +
                                                 EscapedText(folder.path + "/" + existing->name) +
                                                 "); --replace replaces it");
    }
    name = existing->name;
  }

  const std::string temporary = NewTemporaryName();
  const bool device = target.scope == ProfileScope::Device;
  const OwnedFd file(::openat(folder.fd.get(), temporary.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              device ? 0644 : 0600));
  if (!file)
    return Fail(StoreStatus::Failed,
                shown + ": cannot write in " + folder.path + ": " + ErrnoText());
  const auto abandon = [&](const std::string& what, const std::string& reason = ErrnoText()) {
    ::unlinkat(folder.fd.get(), temporary.c_str(), 0);
    return Fail(StoreStatus::Failed,
                shown + ": cannot " + what + " in " + folder.path + ": " + reason);
  };
  if (const Expected<void> written = FileDescriptorSink(file.get())(xml); !written)
    return abandon("write", written.error());
  Step(hook, "temporary-written");
  if (::fchmod(file.get(), device ? 0644 : 0600) != 0) return abandon("set the mode of a file");
  if (::geteuid() == 0 &&
      ::fchown(file.get(), device ? 0 : target.uid, static_cast<gid_t>(-1)) != 0)
    return abandon("set the owner of a file");
  if (::fsync(file.get()) != 0) return abandon("sync a file");
  Step(hook, "temporary-synced");
  if (::renameat(folder.fd.get(), temporary.c_str(), folder.fd.get(), name.c_str()) != 0)
    return abandon("rename a file");
  Step(hook, "renamed");
  if (!SyncFolder(folder.fd.get()))
    return Fail(StoreStatus::Failed, shown + ": cannot sync " + folder.path + ": " + ErrnoText());
  Step(hook, "folder-synced");
  return InstalledLine(read, identifier, folder.path + "/" + name, existing.has_value());
}

Expected<void, StoreError> RemoveProfile(const std::string& identifier, const StoreTarget& target,
                                         std::uint32_t caller, const StepHook& hook) {
  const std::string shown = Quoted(identifier);
  if (!MayChange(caller, target)) return Of(shown, NotAllowed("remove", target));
  const auto missing = [&] {
    return Fail(StoreStatus::NotInstalled,
                shown + ": no profile with this identifier is installed in " + FolderOf(target));
  };
  Expected<std::optional<Folder>, StoreError> opened = OpenFolder(target, false, Lock::ForChange);
  if (!opened) return Of(shown, std::move(opened).error());
  if (!*opened) return missing();
  Folder& folder = **opened;
  Step(hook, "locked");
  const Expected<std::optional<StoredFile>, StoreError> found =
      FindForChange(folder, identifier, shown);
  if (!found) return Unexpected(found.error());
  const std::optional<StoredFile>& existing = *found;
  if (!existing) return missing();
  if (::unlinkat(folder.fd.get(), existing->name.c_str(), 0) != 0)
    return Fail(StoreStatus::Failed, shown + ": cannot remove " +
                                         EscapedText(folder.path + "/" + existing->name) + ": " +
                                         ErrnoText());
  Step(hook, "removed");
  if (!SyncFolder(folder.fd.get()))
    return Fail(StoreStatus::Failed, shown + ": cannot sync " + folder.path + ": " + ErrnoText());
  Step(hook, "folder-synced");
  return {};
}

Expected<std::vector<PlistValue>, StoreError> ListProfiles(const StoreTarget& target,
                                                           std::uint32_t caller) {
  if (target.scope == ProfileScope::User && !MayChange(caller, target))
    return Of(FolderOf(target), NotAllowed("list", target));
  Expected<std::optional<Folder>, StoreError> opened = OpenFolder(target, false, Lock::None);
  if (!opened) return Unexpected(std::move(opened).error());
  std::vector<PlistValue> profiles;
  if (!*opened) return profiles;
  Folder& folder = **opened;
  const TrustStoreLookedAtOnce trust;
  struct Shown {
    StoredFile file;
    ResolvedProfile resolved;
    std::string why;  // why it is no profile; empty when it is one
    std::string identifier;
  };
  std::vector<Shown> files;
  // The file of each identifier that the commands change (FindIdentifier's), listed as the
  // profile; the others holding it are named beside it.
  std::map<std::string, std::size_t> primary;
  Expected<std::vector<StoredFile>> scanned = ScanFolder(folder.fd);
  if (!scanned) return Fail(StoreStatus::Failed, CannotList(folder, scanned.error()));
  for (StoredFile& file : *scanned) {
    Shown shown{std::move(file), {}, {}, {}};
    // What the report shows, verified the same way.
    if (shown.file.profile)
      shown.resolved = ResolveStoredProfile(shown.file.profile, shown.file.identity,
                                            shown.file.onlyRootCouldWrite);
    const Expected<ReplyCost> item =
        shown.file.profile ? CheckProfileItem(shown.resolved.profile, shown.resolved.verification,
                                              target.scope, Labels())
                           : Unexpected(shown.file.whyNot);
    if (!item) {
      shown.why = item.error().empty() ? "not a profile" : item.error();
    } else {
      shown.identifier = TextOf(shown.resolved.profile, "Identifier");
      const auto [at, first] = primary.emplace(shown.identifier, files.size());
      if (!first && shown.file.name == shown.identifier + ".plist") at->second = files.size();
    }
    files.push_back(std::move(shown));
  }
  // Where each identifier was listed, so that a second file holding it is named there.
  std::map<std::string, std::size_t> listed;
  std::vector<std::pair<std::size_t, std::string>> alsoIn;  // file index, path
  for (std::size_t i = 0; i < files.size(); ++i) {
    const StoredFile& file = files[i].file;
    const ResolvedProfile& resolved = files[i].resolved;
    const std::string& why = files[i].why;
    const std::string path = folder.path + "/" + file.name;
    if (!why.empty()) {
      // The report leaves it out, with a line in the daemon's log; here it is in plain sight.
      const PlistValue entry = PlistValue::MutableDictionary();
      DictionaryObject* out = entry.AsMutableDictionary();
      const std::string identifier = TextOf(file.profile, "Identifier");
      if (!identifier.empty()) out->Set("Identifier", PlistValue::String(identifier));
      out->Set("Verification", PlistValue::String("Invalid"));
      out->Set("File", PlistValue::String(path));
      out->Set("Reason", PlistValue::String(why));
      profiles.push_back(entry);
      continue;
    }
    const std::string& identifier = files[i].identifier;
    if (primary[identifier] != i) {
      alsoIn.emplace_back(i, path);
      continue;
    }
    listed.emplace(identifier, profiles.size());
    const DictionaryObject* dict = resolved.profile.AsDictionary();
    const Verification& verification = resolved.verification;
    const PlistValue entry = PlistValue::MutableDictionary();
    DictionaryObject* out = entry.AsMutableDictionary();
    out->Set("Identifier", dict->Get("Identifier"));
    out->Set("DisplayName", dict->Get("DisplayName"));
    out->Set("Verification", PlistValue::String(verification.state));
    out->Set("File", PlistValue::String(path));
    if (!verification.signerSubject.empty())
      out->Set("Signer", PlistValue::String(verification.signerSubject));
    if (verification.signerExpiry) out->Set("SignerExpiry", verification.signerExpiry);
    if (!verification.error.empty())
      out->Set("VerificationError", PlistValue::String(verification.error));
    if (!verification.signers.empty()) {
      const PlistValue signers = PlistValue::MutableArray();
      for (const VerifiedSigner& signer : verification.signers) {
        const PlistValue one = PlistValue::MutableDictionary();
        DictionaryObject* fields = one.AsMutableDictionary();
        fields->Set("Subject", PlistValue::String(signer.subject));
        fields->Set("Verification", PlistValue::String(signer.state));
        if (signer.expiry) fields->Set("SignerExpiry", signer.expiry);
        if (!signer.error.empty())
          fields->Set("VerificationError", PlistValue::String(signer.error));
        signers.AsMutableArray()->Append(one);
      }
      out->Set("Signers", signers);
    }
    profiles.push_back(entry);
  }
  for (const auto& [i, path] : alsoIn) {
    DictionaryObject* shown = profiles[listed.at(files[i].identifier)].AsMutableDictionary();
    if (!shown->Contains("AlsoIn")) shown->Set("AlsoIn", PlistValue::MutableArray());
    shown->Get("AlsoIn").AsMutableArray()->Append(PlistValue::String(path));
  }
  return profiles;
}

}  // namespace qv::varnoc
