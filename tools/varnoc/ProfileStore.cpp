#include "tools/varnoc/ProfileStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <filesystem>
#include <mutex>
#include <span>
#include <system_error>
#include <tuple>

#include "Common/LogWriter.h"
#include "platform/messaging/WireFormat.h"
#include "platform/plist/PlistFile.h"
#include "platform/process/Settings.h"
#include "tools/varnoc/Signature.h"
#include "tools/varnoc/StoreLimits.h"
#include "tools/varnoc/Verification.h"

namespace qv::varnoc {
namespace {

namespace fs = std::filesystem;

// One number per time makes identities easy to compare: 2 s and 5 ns become 2000000005. The cast
// comes before the multiplication so that it is done in 64 bits even where tv_sec is narrower.
std::int64_t Nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A profile file's optional text entry: true with *out set (or left empty when the entry is
// missing); false, with *whyNot set, when it is there but not a string.
bool OptionalText(const DictionaryObject& dict, std::string_view key, PlistValue* out,
                  std::string* whyNot) {
  const PlistValue value = dict.Get(key);
  if (value.IsNothing()) return true;
  if (!value.IsExactly(PlistKind::String)) {
    *whyNot = std::string(key) + " is not a string";
    return false;
  }
  *out = value;
  return true;
}

// Unlike OptionalText, a missing entry, a wrong type and an empty string all fail here, with one
// shared message. *out is set only on success.
bool RequiredText(const DictionaryObject& dict, std::string_view key, PlistValue* out,
                  std::string* whyNot) {
  const StringObject* text = dict.Get(key).AsString();
  if (text == nullptr || text->IsEmpty()) {
    *whyNot = std::string(key) + " is missing or not a non-empty string";
    return false;
  }
  *out = dict.Get(key);
  return true;
}

// The words of a setting's name, lower-cased: split at anything but a letter or digit, where a
// lower-case letter or digit meets an upper-case one ("preSharedKey"), and before the last
// capital of a run that goes on in lower case ("APIKey" is "api", "key").
std::vector<std::string> NameWords(std::string_view key) {
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  const auto lower = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (!upper(c) && !lower(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      continue;
    }
    const bool next = i + 1 < key.size() && key[i + 1] >= 'a' && key[i + 1] <= 'z';
    if (!word.empty() && upper(c) && (lower(key[i - 1]) || (upper(key[i - 1]) && next))) {
      words.push_back(std::move(word));
      word.clear();
    }
    word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Whether bytes are a PKCS#12 file (DER or BER): a SEQUENCE holding the version 3 and a
// ContentInfo of PKCS#7 data or signed data. Such a file carries a private key, whatever the
// setting beside it says its format is.
bool IsPkcs12(std::span<const std::uint8_t> bytes) {
  std::size_t at = 0;
  const auto header = [&](std::uint8_t tag) {
    if (at + 2 > bytes.size() || bytes[at] != tag) return false;
    const std::uint8_t length = bytes[at + 1];
    at += 2;
    if (length > 0x80) at += length - 0x80u;  // long form; 0x80 itself is BER's indefinite length
    return at <= bytes.size();
  };
  static constexpr std::array<std::uint8_t, 3> kVersion3{0x02, 0x01, 0x03};
  static constexpr std::array<std::uint8_t, 10> kPkcs7{0x06, 0x09, 0x2A, 0x86, 0x48,
                                                       0x86, 0xF7, 0x0D, 0x01, 0x07};
  if (!header(0x30) || bytes.size() - at < kVersion3.size() ||
      !std::equal(kVersion3.begin(), kVersion3.end(), bytes.begin() + at))
    return false;
  at += kVersion3.size();
  if (!header(0x30) || bytes.size() - at < kPkcs7.size() + 1 ||
      !std::equal(kPkcs7.begin(), kPkcs7.end(), bytes.begin() + at))
    return false;
  const std::uint8_t kind = bytes[at + kPkcs7.size()];
  return kind == 0x01 || kind == 0x02;
}

// Whether a setting is a secret, to be shown as "(hidden)" (docs/profile-store.md has the table):
// its name holds one of kParts, has "pin" as a word or ends in the word "key"; or its value is a
// PKCS#12 file.
bool IsSecret(std::string_view key, const PlistValue& value) {
  if (const DataObject* data = value.AsData(); data != nullptr && IsPkcs12(data->Bytes())) return true;
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::array<std::string_view, 10> kParts{
      "password", "passphrase", "passwd", "secret", "privatekey", "private_key",
      "pkcs12",   "psk",        "token",  "credential"};
  if (std::any_of(kParts.begin(), kParts.end(),
                  [&](std::string_view part) { return lower.find(part) != std::string::npos; }))
    return true;
  const std::vector<std::string> words = NameWords(key);
  return (!words.empty() && words.back() == "key") ||
         std::find(words.begin(), words.end(), "pin") != words.end();
}

// The settings as shown: secrets hidden however deep they sit.
PlistValue Shown(const PlistValue& value, const Labels& labels) {
  if (const DictionaryObject* dict = value.AsDictionary()) {
    const PlistValue shown = PlistValue::MutableDictionary();
    for (const DictionaryObject::Item& entry : dict->Items()) {
      shown.AsMutableDictionary()->Set(entry.key, IsSecret(entry.key, entry.value)
                                                      ? PlistValue::String(labels("(hidden)"))
                                                      : Shown(entry.value, labels));
    }
    return shown;
  }
  if (const ArrayObject* array = value.AsArray()) {
    std::vector<PlistValue> elements;
    elements.reserve(array->Count());
    for (const PlistValue& element : *array) elements.push_back(Shown(element, labels));
    return PlistValue::MutableArray(std::move(elements));
  }
  return value;
}

std::string TooManyValues() {
  return "holds more than " + std::to_string(kProfileMaxValues) +
         " values, shared objects counted at every place";
}

// A reply is the envelope (depth 1), the reply dictionary (2), its "_items" (3), then the items.
constexpr std::size_t kMaxItemDepth = platform::wire::kMaxDepth - 3;
// Room a reply keeps for all but its items: the envelope, the error record (a few lines naming
// folders) and the error item of files left out.
constexpr std::uint64_t kReplyReserveBytes = 64 << 10;
constexpr std::uint64_t kReplyReserveValues = 64;

void AddCost(const PlistValue& value, std::size_t depth, ReplyCost& cost) {
  ++cost.values;
  ++cost.bytes;  // the tag
  switch (value.kind()) {
    case PlistKind::Dictionary:
      cost.depth = std::max(cost.depth, depth);
      cost.bytes += 4;
      for (const DictionaryObject::Item& item : value.AsDictionary()->Items()) {
        cost.bytes += 4 + item.key.size();
        AddCost(item.value, depth + 1, cost);
      }
      return;
    case PlistKind::Array:
      cost.depth = std::max(cost.depth, depth);
      cost.bytes += 4;
      for (const PlistValue& element : *value.AsArray()) AddCost(element, depth + 1, cost);
      return;
    case PlistKind::String:
      cost.bytes += 4 + (value.AsString()->IsUtf16Stored() ? value.AsString()->MaxUtf8Size()
                                                           : value.AsString()->Utf8View().size());
      return;
    case PlistKind::Data:
      cost.bytes += 4 + value.AsData()->Bytes().size();
      return;
    case PlistKind::URL:
      cost.bytes += 4 + value.AsUrl()->Text().size();
      return;
    default:
      cost.bytes += 16;  // numbers, dates, UUIDs; booleans and null take less
      return;
  }
}

// Returns nothing on the first problem, with a reason that leaves out the payload's position;
// ProfileItem puts that in front.
PlistValue PayloadItem(const PlistValue& payload, const Labels& labels, std::string* whyNot) {
  const DictionaryObject* dict = payload.AsDictionary();
  if (dict == nullptr) {
    *whyNot = "is not a dictionary";
    return {};
  }
  PlistValue type, identifier, name;
  if (!RequiredText(*dict, "Type", &type, whyNot) ||
      !RequiredText(*dict, "Identifier", &identifier, whyNot) ||
      !OptionalText(*dict, "DisplayName", &name, whyNot)) {
    return {};
  }
  const PlistValue settings = dict->Get("Settings");
  if (settings && !settings.IsExactly(PlistKind::Dictionary)) {
    *whyNot = "Settings is not a dictionary";
    return {};
  }
  const PlistValue item = PlistValue::MutableDictionary();
  DictionaryObject* out = item.AsMutableDictionary();
  out->Set("_name", name ? name : type);
  out->Set(labels("Type"), type);
  out->Set(labels("Identifier"), identifier);
  if (settings) {
    // Masking happens before the settings are merged, so nothing from the file's Settings reaches
    // the item without passing through Shown.
    const PlistValue shown = Shown(settings, labels);
    for (const DictionaryObject::Item& entry : shown.AsDictionary()->Items())
      if (!out->Contains(entry.key)) out->Set(entry.key, entry.value);
  }
  return item;
}

}  // namespace

std::optional<FileIdentity> IdentityOf(const std::string& path, bool followLinks, bool* regular,
                                       std::string* whyNot) {
  struct stat status {};
  // Without followLinks a symbolic link is described itself, so *regular becomes false for it.
  // ReadProfileFolder looks at errno after a failure, so add no call on this path that could
  // change it.
  if ((followLinks ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status)) != 0) {
    *whyNot = std::strerror(errno);
    return std::nullopt;
  }
  *regular = S_ISREG(status.st_mode);
  // The change time is there because a program can set the modification time back but not this
  // one. A file renamed over the old one normally shows by its inode too.
  return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                      static_cast<std::int64_t>(status.st_size), Nanoseconds(status.st_mtim),
                      Nanoseconds(status.st_ctim)};
}

std::string DeviceStoreFolder() { return RootedPath("/var/lib/varnoc/profiles/device"); }

std::string UserStoreFolder(std::uint32_t uid) {
  return RootedPath("/var/lib/varnoc/profiles/users/" + std::to_string(uid));
}

// Falls back to the English text in three cases: no table, no such entry, or an entry that is not
// a string. A partial translation therefore gives a mixed report, not gaps.
std::string Labels::operator()(std::string_view english) const {
  if (const DictionaryObject* table = table_.AsDictionary()) {
    if (const StringObject* shown = table->Get(english).AsString()) return shown->ToUtf8();
  }
  return std::string(english);
}

PlistValue ProfileItem(const PlistValue& profile, const Verification& verification,
                       ProfileScope scope, const Labels& labels, std::string* whyNot,
                       ReplyCost* cost) {
  const DictionaryObject* dict = profile.AsDictionary();
  if (dict == nullptr) {
    // A signed original that cannot be shown says why in its verification.
    *whyNot = profile.IsNothing() && !verification.error.empty() ? verification.error
                                                                  : "does not hold a dictionary";
    return {};
  }
  // Counted before anything is made: shared objects can make a small file stand for millions of
  // values, each of which the item would copy.
  if (CountPlistValues(profile, kProfileMaxValues) > kProfileMaxValues) {
    *whyNot = TooManyValues();
    return {};
  }
  PlistValue identifier, name, organization, description, signer, verificationError;
  if (!RequiredText(*dict, "Identifier", &identifier, whyNot) ||
      !RequiredText(*dict, "DisplayName", &name, whyNot) ||
      !OptionalText(*dict, "Organization", &organization, whyNot) ||
      !OptionalText(*dict, "Description", &description, whyNot) ||
      !OptionalText(*dict, "SignerSubject", &signer, whyNot) ||
      !OptionalText(*dict, "VerificationError", &verificationError, whyNot)) {
    return {};
  }
  const PlistValue installed = dict->Get("InstallDate");
  if (installed && !installed.IsExactly(PlistKind::Date)) {
    *whyNot = "InstallDate is not a date";
    return {};
  }
  const PlistValue signerExpiry = dict->Get("SignerExpiry");
  if (signerExpiry && !signerExpiry.IsExactly(PlistKind::Date)) {
    *whyNot = "SignerExpiry is not a date";
    return {};
  }
  const PlistValue state = dict->Get("VerificationState");
  static constexpr std::array<std::string_view, 3> kStates{"Verified", "Unverified", "Unsigned"};
  const StringObject* stateText = state.AsString();
  if (state && (stateText == nullptr ||
                std::find(kStates.begin(), kStates.end(), stateText->ToUtf8()) == kStates.end())) {
    *whyNot = "VerificationState is not one of Verified, Unverified, Unsigned";
    return {};
  }
  const ArrayObject* payloads = dict->Get("Payloads").AsArray();
  if (payloads == nullptr) {
    *whyNot = "Payloads is missing or not an array";
    return {};
  }

  const PlistValue items = PlistValue::MutableArray();
  for (std::size_t i = 0; i < payloads->Count(); ++i) {
    std::string why;
    PlistValue payload = PayloadItem(payloads->At(i), labels, &why);
    if (!payload) {
      *whyNot = "Payloads/" + std::to_string(i) + ": " + why;
      return {};
    }
    items.AsMutableArray()->Append(std::move(payload));
  }

  const PlistValue item = PlistValue::MutableDictionary();
  DictionaryObject* out = item.AsMutableDictionary();
  out->Set("_name", name);
  out->Set(labels("Identifier"), identifier);
  if (organization) out->Set(labels("Organization"), organization);
  if (description) out->Set(labels("Description"), description);
  if (installed) out->Set(labels("Installed"), installed);
  // The verification shown is the service's own, never what the file says of itself.
  out->Set(labels("Verification"), PlistValue::String(labels(verification.state)));
  if (!verification.signerSubject.empty())
    out->Set(labels("Signer"), PlistValue::String(verification.signerSubject));
  if (verification.signerExpiry) out->Set(labels("Signer Expires"), verification.signerExpiry);
  if (!verification.error.empty())
    out->Set(labels("Verification Error"), PlistValue::String(verification.error));
  out->Set(labels("Scope"), PlistValue::String(labels(scope == ProfileScope::Device ? "Device" : "User")));
  out->Set("_items", items);
  const ReplyCost itemCost = ReplyCostOf(item);
  if (itemCost.depth > kMaxItemDepth) {
    *whyNot = "nests deeper than a reply can carry (" + std::to_string(kMaxItemDepth) + " levels)";
    return {};
  }
  if (!ReplyBudget().Take(itemCost)) {
    *whyNot = "is larger than a reply can carry, its shared objects written out";
    return {};
  }
  if (cost != nullptr) *cost = itemCost;
  return item;
}

std::string StoredTooLarge() {
  return "larger than " + std::to_string(kProfileMaxFileSize >> 20) + " MiB as stored";
}

ReplyCost ReplyCostOf(const PlistValue& item) {
  ReplyCost cost;
  AddCost(item, 1, cost);
  return cost;
}

ReplyBudget::ReplyBudget()
    : values_(platform::wire::kMaxValues - kReplyReserveValues),
      bytes_(platform::wire::kMaxBodySize - kReplyReserveBytes) {}

bool ReplyBudget::Take(const ReplyCost& cost) {
  if (leftOut_ == 0 && cost.values <= values_ && cost.bytes <= bytes_) {
    values_ -= cost.values;
    bytes_ -= cost.bytes;
    return true;
  }
  ++leftOut_;
  return false;
}

namespace {

// What a profile file held when it was last read, and the item made of it. A file whose identity
// is unchanged is not read again, and its item is not made again while the labels are the same
// table: with many profiles, reading, parsing and converting every file for every report is most
// of a report's cost. Items are kept frozen, so that requests on other threads can share them.
// Only what a file's bytes decide is kept: a read that failed for want of descriptors or memory
// is tried again at the next report.
struct CachedFile {
  FileIdentity identity;
  bool onlyRootCouldWrite = false;
  PlistValue profile;  // nothing when the file breaks the format
  std::string readWhyNot;
  bool itemMade = false;
  PlistValue itemLabels;  // the labels' table the item was made with
  ProfileScope itemScope = ProfileScope::Device;
  bool itemOnlyRootCouldWrite = false;
  PlistValue item;  // nothing when the profile breaks the format
  ReplyCost itemCost;
  std::string itemWhyNot;
  ResolvedProfile resolved;  // what the item was made of
};

// Per folder, the files seen at its last reading; a file no longer there is forgotten with it.
struct FileCache {
  std::mutex mutex;
  // Folder path, then file name. Guarded by mutex.
  std::map<std::string, std::map<std::string, CachedFile>> folders;
};

FileCache& Cache() {
  // Allocated once and never deleted, so no destructor runs at exit while another thread may still
  // be using it. The language makes the first initialisation thread-safe.
  static auto* const cache = new FileCache;
  return *cache;
}

FileIdentity IdentityFromStatus(const struct stat& status) {
  return FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                      static_cast<std::uint64_t>(status.st_ino),
                      static_cast<std::int64_t>(status.st_size), Nanoseconds(status.st_mtim),
                      Nanoseconds(status.st_ctim)};
}

bool OnlyRootCanWrite(const struct stat& status) {
  return status.st_uid == 0 && (status.st_mode & 022) == 0;
}

// Failures that say nothing of the file, only of the service's state at the time.
bool IsWant(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }


class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

enum class FileRead { kRead, kGone, kSkipped, kWant };

// Opens `name` in the folder and reads it: never through a link, never waiting on a FIFO or a
// device, and only a regular file within the size limit. On kRead, *file has its identity, who
// could write it, and what its bytes hold (a profile, or why not); otherwise *whyNot says why.
FileRead ReadStoreFile(int dirfd, const struct stat& folderStatus, const std::string& name,
                       CachedFile* file, std::string* whyNot) {
  const Descriptor fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0) {
    const int error = errno;
    if (error == ENOENT) return FileRead::kGone;
    *whyNot = error == ELOOP ? "not a regular file" : std::strerror(error);
    return IsWant(error) ? FileRead::kWant : FileRead::kSkipped;
  }
  if (!S_ISREG(status.st_mode)) {
    *whyNot = "not a regular file";
    return FileRead::kSkipped;
  }
  file->identity = IdentityFromStatus(status);
  file->onlyRootCouldWrite = OnlyRootCanWrite(status) && OnlyRootCanWrite(folderStatus);
  // The reader stops one byte past the limit, should the file have grown since.
  file->profile = ReadPlistFromFile(fd.get(), PlistReadLimits{kProfileMaxFileSize, kProfileMaxValues},
                                    &file->readWhyNot);
  if (!file->profile && file->readWhyNot == "out of memory") {
    *whyNot = file->readWhyNot;
    return FileRead::kWant;
  }
  return FileRead::kRead;
}

// The item of a file read now or before, made again when what it is made with changed.
void MakeItem(CachedFile& file, ProfileScope scope, const Labels& labels) {
  // Resolved at every report (the verifier keeps its outcomes), so that a change of the trust
  // store shows in the next. Only a file of root's, in a folder no one else can write, is
  // believed on a state it records.
  const ResolvedProfile resolved =
      file.profile ? ResolveStoredProfile(file.profile, file.identity, file.onlyRootCouldWrite)
                   : ResolvedProfile{};
  if (file.itemMade && file.itemLabels.IsSameObject(labels.Table()) && file.itemScope == scope &&
      file.itemOnlyRootCouldWrite == file.onlyRootCouldWrite &&
      resolved.profile.IsSameObject(file.resolved.profile) &&
      resolved.verification == file.resolved.verification) {
    return;
  }
  file.itemMade = true;
  file.itemLabels = labels.Table();
  file.itemScope = scope;
  file.itemOnlyRootCouldWrite = file.onlyRootCouldWrite;
  file.itemWhyNot = file.readWhyNot;
  file.item = PlistValue();
  file.resolved = resolved;
  if (!file.profile) return;
  const PlistValue item = ProfileItem(resolved.profile, resolved.verification, scope, labels,
                                      &file.itemWhyNot, &file.itemCost);
  if (item) file.item = item.FrozenCopy();
}

// The calling thread's file-system identity set to a user's (uid, the user's group, no
// supplementary groups) while it lives, and root's put back after. Only this thread's: the
// others go on as root. Nothing changes when the service does not run as root, which can read
// only what its own user can anyway.
class UserFileIdentity {
 public:
  explicit UserFileIdentity(std::uint32_t uid) {
    if (::geteuid() != 0 || uid == 0) return;
    gid_t gid = 65534;  // the overflow group, for a user with no entry
    passwd entry {};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
      gid = found->pw_gid;
    const long count = ::syscall(SYS_getgroups, 0, nullptr);
    groups_.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
    if (count < 0 || ::syscall(SYS_getgroups, count, groups_.data()) != count) {
      ok_ = false;
      return;
    }
    changed_ = true;
    // The raw calls: the C library's would change every thread of the process.
    ok_ = ::syscall(SYS_setgroups, 0, nullptr) == 0;
    ::setfsgid(gid);
    ::setfsuid(uid);
    ok_ = ok_ && ::setfsgid(static_cast<gid_t>(-1)) == static_cast<int>(gid) &&
          ::setfsuid(static_cast<uid_t>(-1)) == static_cast<int>(uid);
  }
  ~UserFileIdentity() {
    if (!changed_) return;
    ::setfsuid(0);
    ::setfsgid(0);
    ::syscall(SYS_setgroups, groups_.size(), groups_.data());
  }
  UserFileIdentity(const UserFileIdentity&) = delete;
  UserFileIdentity& operator=(const UserFileIdentity&) = delete;
  bool ok() const noexcept { return ok_; }

 private:
  std::vector<gid_t> groups_;
  bool changed_ = false;
  bool ok_ = true;
};

void Fail(std::string line, std::string* failure) {
  LogError("%@", line);
  if (failure != nullptr && failure->empty()) *failure = std::move(line);
}

}  // namespace

std::vector<PlistValue> ReadProfileFolder(const std::string& folder, ProfileScope scope,
                                          const Labels& labels, ReplyBudget& budget,
                                          std::string* failure) {
  const auto cannotRead = [&](int error) {
    if (error != ENOENT)
      Fail("Cannot read the profile folder " + folder + ": " + std::strerror(error), failure);
    return std::vector<PlistValue>();
  };
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return cannotRead(errno);
  struct stat folderStatus {};
  if (::fstat(fd, &folderStatus) != 0) {
    const int error = errno;
    ::close(fd);
    return cannotRead(error);
  }
  // Anyone else who could write the device's folder could plant a profile for every user to see.
  if (scope == ProfileScope::Device &&
      (folderStatus.st_uid != ::geteuid() || (folderStatus.st_mode & 022) != 0)) {
    ::close(fd);
    const std::string owner = ::geteuid() == 0 ? "root" : std::to_string(::geteuid());
    Fail("Not serving the device profiles in " + folder + ": the folder must belong to " +
             (::geteuid() == 0 ? owner : "user " + owner) + " and be writable by no one else (chown " +
             owner + " " + folder + " && chmod go-w " + folder + ")",
         failure);
    return {};
  }
  DIR* const listing = ::fdopendir(fd);
  if (listing == nullptr) {
    const int error = errno;
    ::close(fd);
    return cannotRead(error);
  }
  const int dirfd = ::dirfd(listing);
  std::vector<std::string> names;
  int listError = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      listError = errno;
      break;
    }
    std::string name = entry->d_name;
    if (name.starts_with(".") || !name.ends_with(".plist")) continue;
    names.push_back(std::move(name));
  }
  if (listError != 0) {
    ::closedir(listing);
    return cannotRead(listError);
  }
  std::sort(names.begin(), names.end());

  std::map<std::string, CachedFile> seen;
  {
    std::lock_guard lock(Cache().mutex);
    seen = Cache().folders[folder];
  }
  std::map<std::string, CachedFile> now;
  std::vector<PlistValue> items;
  for (const std::string& name : names) {
    const auto cached = seen.find(name);
    if (budget.Exhausted()) {
      budget.LeaveOut();
      if (cached != seen.end()) now.emplace(name, cached->second);
      continue;
    }
    const std::string path = folder + "/" + name;
    std::string why;
    // Looked at first without opening anything: an unchanged file is not read again, and what is
    // no regular file is not opened at all.
    struct stat status {};
    if (::fstatat(dirfd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      // Removed since the folder was listed (varnoc remove, or an install's rename): no
      // profile, and nothing to report.
      if (errno == ENOENT) continue;
      why = std::strerror(errno);
    } else if (!S_ISREG(status.st_mode)) {
      why = "not a regular file";
    } else {
      CachedFile file;
      FileRead read = FileRead::kRead;
      if (cached != seen.end() && cached->second.identity == IdentityFromStatus(status)) {
        file = cached->second;
        file.onlyRootCouldWrite = OnlyRootCanWrite(status) && OnlyRootCanWrite(folderStatus);
      } else {
        read = ReadStoreFile(dirfd, folderStatus, name, &file, &why);
      }
      if (read == FileRead::kGone) continue;
      if (read == FileRead::kWant) {
        Fail("Cannot read the profile file " + path + ": " + why, failure);
        continue;
      }
      if (read == FileRead::kRead) {
        MakeItem(file, scope, labels);
        const PlistValue item = file.item;
        const ReplyCost cost = file.itemCost;
        why = file.itemWhyNot;
        now.emplace(name, std::move(file));
        if (item) {
          if (budget.Take(cost)) items.push_back(item);
          continue;
        }
      }
    }
    LogError("Skipping the profile file %@: %@", path, why);
  }
  ::closedir(listing);
  {
    std::lock_guard lock(Cache().mutex);
    Cache().folders[folder] = std::move(now);
  }
  return items;
}

namespace {

// Puts one folder's report items in the order people look for them: by display name, then by
// identifier (under its label).
void OrderForReport(std::vector<PlistValue>& items, const Labels& labels) {
  const std::string identifier = labels("Identifier");
  const auto text = [](const PlistValue& item, std::string_view key) {
    const DictionaryObject* dict = item.AsDictionary();
    const StringObject* value = dict != nullptr ? dict->Get(key).AsString() : nullptr;
    return value != nullptr ? value->ToUtf8() : std::string();
  };
  // Letters' case aside first, so that "office" sorts beside "Office", then byte order, so that
  // the order is the same on every machine whatever its locale.
  const auto folded = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
  };
  std::stable_sort(items.begin(), items.end(), [&](const PlistValue& a, const PlistValue& b) {
    const std::string nameA = text(a, "_name"), nameB = text(b, "_name");
    return std::tuple(folded(nameA), nameA, text(a, identifier)) <
           std::tuple(folded(nameB), nameB, text(b, identifier));
  });
}

}  // namespace

std::vector<PlistValue> ReadProfileFolder(const std::string& folder, ProfileScope scope,
                                          const Labels& labels) {
  ReplyBudget budget;
  return ReadProfileFolder(folder, scope, labels, budget, nullptr);
}

ProfilesReport ReadProfilesReport(std::uint32_t uid, const Labels& labels) {
  // One report, one state of the trust store, looked at once.
  const TrustStoreLookedAtOnce trust;
  ProfilesReport report;
  ReplyBudget budget;
  std::vector<PlistValue> items;
  const auto read = [&](const std::string& folder, ProfileScope scope) {
    std::string failure;
    std::vector<PlistValue> folderItems = ReadProfileFolder(folder, scope, labels, budget, &failure);
    OrderForReport(folderItems, labels);
    for (PlistValue& item : folderItems) items.push_back(std::move(item));
    if (!failure.empty()) report.failures.push_back(std::move(failure));
  };
  read(DeviceStoreFolder(), ProfileScope::Device);
  {
    const UserFileIdentity identity(uid);
    std::string failure;
    if (identity.ok()) {
      read(UserStoreFolder(uid), ProfileScope::User);
    } else {
      Fail("Cannot read the profile folder " + UserStoreFolder(uid) + ": the file-system "
               "identity of user " + std::to_string(uid) + " could not be taken",
           &failure);
      report.failures.push_back(std::move(failure));
    }
  }
  if (budget.LeftOut() > 0) {
    items.push_back(PlistValue::Dictionary(
        {{"_name", PlistValue::String("** Error ** " + std::to_string(budget.LeftOut()) +
                                      " profile files were left out: the report would be larger "
                                      "than one reply can carry")}}));
  }
  report.items = PlistValue::MutableArray(std::move(items));
  return report;
}

}  // namespace qv::varnoc
