#include "tools/varnoc/ProfilesReport.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <system_error>
#include <tuple>

#include "Common/LogWriter.h"
#include "Common/XPCUtil.h"
#include "platform/messaging/Message.h"
#include "platform/messaging/WireFormat.h"
#include "platform/plist/PlistFile.h"
#include "tools/varnoc/FolderListing.h"
#include "tools/varnoc/Signature.h"
#include "tools/varnoc/StoreLimits.h"
#include "tools/varnoc/Verification.h"
#include "platform/values/OwnedFd.h"

namespace qv::varnoc {
namespace {

std::int64_t Nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}
std::int64_t Nanoseconds(const statx_timestamp& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Root owns it, and neither its group nor others may write it.
bool RootAloneWrites(std::uint32_t owner, std::uint32_t mode) {
  return owner == 0 && (mode & 022) == 0;
}

}  // namespace

Expected<FileIdentity> IdentityOfRegularFile(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return Unexpected(ErrnoText());
  if (!S_ISREG(status.st_mode)) return Unexpected("not a regular file");
  return IdentityOfStatus(status);
}

FileIdentity IdentityOfStatus(const struct stat& status) {
  return FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                      static_cast<std::uint64_t>(status.st_ino),
                      static_cast<std::int64_t>(status.st_size), Nanoseconds(status.st_mtim),
                      Nanoseconds(status.st_ctim)};
}

bool OnlyRootCanWrite(const struct stat& status) {
  return RootAloneWrites(status.st_uid, status.st_mode);
}

Expected<OpenedStoreFile, int> OpenStoreFile(int dirfd, const std::string& name) {
  OpenedStoreFile file;
  file.fd = OwnedFd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.fd || ::fstat(file.fd.get(), &file.status) != 0) return Unexpected(errno);
  return file;
}

namespace {

// What a profile file held when it was last read, the item made of it and that item's bytes in a
// reply. A file whose identity is unchanged is not read again, and its item is not made again
// while the labels are the same table: with many profiles, reading, parsing and converting every
// file for every report is most of a report's cost. Kept frozen and shared, so that requests on
// other threads can use them; a changed file gets a new one. Only what a file's bytes decide is
// kept: a read that failed for want of descriptors or memory is tried again at the next report.
struct CachedFile {
  FileIdentity identity;
  bool onlyRootCouldWrite = false;
  bool signedOriginal = false;  // verified at every report, against the trust store of the time
  PlistValue profile;           // nothing when the file breaks the format
  std::string readWhyNot;
  bool itemMade = false;
  PlistValue itemLabels;  // the labels' table the item was made with
  ProfileScope itemScope = ProfileScope::Device;
  bool itemOnlyRootCouldWrite = false;
  PlistValue item;  // nothing when the profile breaks the format
  ReplyCost itemCost;
  std::string itemWhyNot;
  ResolvedProfile resolved;  // what the item was made of
  // The item as a reply carries it (a value at the depth of a report item); empty, with the
  // item, when it has no frame form.
  std::vector<std::uint8_t> encoded;
};
using FilePtr = std::shared_ptr<const CachedFile>;

// Failures that say nothing of the file, only of the service's state at the time.
bool IsWant(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// Why a store file was not read: it is gone (no word said), it is skipped as no profile file, or
// the service wants descriptors or memory (tried again at the next report).
struct Unread {
  enum Kind { kGone, kSkipped, kWant } kind;
  std::string why;
};

// Opens `name` in the folder and reads it: never through a link, never waiting on a FIFO or a
// device, and only a regular file within the size limit. Once read, *file has its identity, who
// could write it, and what its bytes hold (a profile, or why not).
Expected<void, Unread> ReadStoreFile(int dirfd, const struct stat& folderStatus,
                                     const std::string& name, CachedFile* file) {
  const Expected<OpenedStoreFile, int> opened = OpenStoreFile(dirfd, name);
  if (!opened) {
    const int error = opened.error();
    if (error == ENOENT) return Unexpected(Unread{Unread::kGone, {}});
    return Unexpected(Unread{IsWant(error) ? Unread::kWant : Unread::kSkipped,
                             error == ELOOP ? "not a regular file" : ErrnoText(error)});
  }
  const struct stat& status = opened->status;
  if (!S_ISREG(status.st_mode)) return Unexpected(Unread{Unread::kSkipped, "not a regular file"});
  file->identity = IdentityOfStatus(status);
  file->onlyRootCouldWrite = OnlyRootCouldWrite(status, folderStatus);
  // The reader stops one byte past the limit, should the file have grown since.
  Expected<PlistValue> read = ReadPlistFromFile(opened->fd.get(), kProfileReadLimits);
  if (read)
    file->profile = *std::move(read);
  else
    file->readWhyNot = std::move(read).error();
  if (!file->profile && file->readWhyNot == "out of memory")
    return Unexpected(Unread{Unread::kWant, file->readWhyNot});
  const DictionaryObject* dict = file->profile.AsDictionary();
  file->signedOriginal = dict != nullptr && dict->Contains(kSignedOriginalKey);
  return {};
}

// What the item of `file` is made of now: resolved at every report for a signed file (the
// verifier keeps its outcomes), so that a change of the trust store shows in the next. Only a
// file of root's, in a folder no one else can write, is believed on a state it records.
ResolvedProfile ResolvedNow(const CachedFile& file) {
  return file.profile ? ResolveStoredProfile(file.profile, file.identity, file.onlyRootCouldWrite)
                      : ResolvedProfile{};
}

bool ItemStands(const CachedFile& file, ProfileScope scope, const Labels& labels,
                const ResolvedProfile& resolved) {
  return file.itemMade && file.itemLabels.IsSameObject(labels.Table()) && file.itemScope == scope &&
         file.itemOnlyRootCouldWrite == file.onlyRootCouldWrite &&
         resolved.profile.IsSameObject(file.resolved.profile) &&
         resolved.verification == file.resolved.verification;
}

// Whether the item kept for `file` stands now. An unsigned file's item depends on nothing but its
// bytes, the labels and the scope; a signed one's also on the trust store and the clock, so it is
// resolved anew. When the item does not stand, *resolvedNow (if given) is what it is made of now.
bool KeptItemStands(const CachedFile& file, ProfileScope scope, const Labels& labels,
                    ResolvedProfile* resolvedNow) {
  if (!file.signedOriginal && ItemStands(file, scope, labels, file.resolved)) return true;
  ResolvedProfile resolved = ResolvedNow(file);
  if (ItemStands(file, scope, labels, resolved)) return true;
  if (resolvedNow != nullptr) *resolvedNow = std::move(resolved);
  return false;
}

// The item of a file read now or before, made again with what it is made of.
void MakeItem(CachedFile& file, ProfileScope scope, const Labels& labels,
              ResolvedProfile resolved) {
  file.itemMade = true;
  file.itemLabels = labels.Table();
  file.itemScope = scope;
  file.itemOnlyRootCouldWrite = file.onlyRootCouldWrite;
  file.itemWhyNot = file.readWhyNot;
  file.item = PlistValue();
  file.encoded.clear();
  file.resolved = std::move(resolved);
  if (!file.profile) return;
  const Expected<ReportItem> made =
      ProfileItem(file.resolved.profile, file.resolved.verification, scope, labels);
  if (!made) {
    file.itemWhyNot = made.error();
    return;
  }
  file.item = made->item.FrozenCopy();
  file.itemCost = made->cost;
  if (!platform::wire::EncodeValue(platform::MessageFromPlist(file.item), kItemDepth, file.encoded))
    file.encoded.clear();
}

// The file-system identity of a user, taken by a thread while it lives (uid, the user's group,
// no supplementary groups) and root's put back after. Only that thread's: the others go on as
// root. Nothing changes when the service does not run as root, which can read only what its own
// user can anyway.
struct FileUser {
  std::uint32_t uid = 0;
  gid_t gid = 65534;  // the overflow group, for a user with no entry
};

class UserFileIdentity {
 public:
  explicit UserFileIdentity(std::uint32_t uid) : user_{uid} {
    if (::geteuid() != 0 || uid == 0) return;
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
      user_.gid = found->pw_gid;
    Take();
  }
  explicit UserFileIdentity(const FileUser& user) : user_(user) {
    if (::geteuid() != 0 || user.uid == 0) return;
    Take();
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
  const FileUser& user() const noexcept { return user_; }

 private:
  void Take() {
    const long count = ::syscall(SYS_getgroups, 0, nullptr);
    groups_.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
    if (count < 0 || ::syscall(SYS_getgroups, count, groups_.data()) != count) {
      ok_ = false;
      return;
    }
    changed_ = true;
    // The raw calls: the C library's would change every thread of the process.
    ok_ = ::syscall(SYS_setgroups, 0, nullptr) == 0;
    ::setfsgid(user_.gid);
    ::setfsuid(user_.uid);
    ok_ = ok_ && ::setfsgid(static_cast<gid_t>(-1)) == static_cast<int>(user_.gid) &&
          ::setfsuid(static_cast<uid_t>(-1)) == static_cast<int>(user_.uid);
  }

  FileUser user_;
  std::vector<gid_t> groups_;
  bool changed_ = false;
  bool ok_ = true;
};

// What one look at a name in a folder found, without following a link.
struct Look {
  int error = -1;  // 0, an errno value, or -1 when not looked at yet
  bool regular = false;
  bool onlyRootCanWrite = false;
  FileIdentity identity;
};

// fstatat's look, asking only for what the identity and the owner need.
void LookAt(int dirfd, const std::string& name, Look& look) {
  struct statx status {};
  constexpr unsigned kWanted =
      STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME;
  if (::statx(dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, kWanted, &status) !=
      0) {
    look.error = errno;
    return;
  }
  if ((status.stx_mask & kWanted) != kWanted) {
    look.error = EIO;
    return;
  }
  look.error = 0;
  look.regular = S_ISREG(status.stx_mode);
  look.onlyRootCanWrite = RootAloneWrites(status.stx_uid, status.stx_mode);
  look.identity =
      FileIdentity{static_cast<std::uint64_t>(makedev(status.stx_dev_major, status.stx_dev_minor)),
                   status.stx_ino, static_cast<std::int64_t>(status.stx_size),
                   Nanoseconds(status.stx_mtime), Nanoseconds(status.stx_ctime)};
}

// A few threads that look at the names of a large folder together with the asking one: one
// look is a system call of about a microsecond, and a fleet machine's folder has thousands.
// Each thread takes the asking one's file-system user for its share.
class LookingThreads {
 public:
  static LookingThreads& Get() {
    static auto* const threads = new LookingThreads;
    return *threads;
  }

  // Looks at every name; an entry a worker could not look at (it could not take the user) is
  // left at -1 for the caller.
  void LookAll(int dirfd, const std::vector<std::string>& names, const FileUser& user,
               std::vector<Look>& looks) {
    const auto job = std::make_shared<Job>();
    job->dirfd = dirfd;
    job->names = &names;
    job->user = user;
    job->looks = &looks;
    job->chunks = (names.size() + kChunk - 1) / kChunk;
    if (workers_ > 0 && job->chunks > 1) {
      std::lock_guard lock(mutex_);
      jobs_.push_back(job);
      posted_.fetch_add(1, std::memory_order_release);
      wake_.notify_all();
    }
    Work(*job, false);
    std::unique_lock lock(job->mutex);
    job->finished.wait(lock, [&] { return job->done.load() == job->chunks; });
  }

  // Folders of more names than this are shared out, in chunks small enough that the threads end
  // close together.
  static constexpr std::size_t kShared = 128;
  static constexpr std::size_t kChunk = 32;

 private:
  struct Job {
    int dirfd = -1;
    const std::vector<std::string>* names = nullptr;
    FileUser user;
    std::vector<Look>* looks = nullptr;
    std::size_t chunks = 0;
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable finished;
    std::atomic<std::size_t> done{0};
  };

  LookingThreads() {
    const unsigned cores = std::thread::hardware_concurrency();
    // Looks scale to a few threads; past that they wait on each other in the kernel (at 5,000
    // files, five workers took a sixth less time than three, seven hardly less than five).
    workers_ = std::min<std::size_t>(cores > 1 ? cores - 1 : 0, 5);
    for (std::size_t i = 0; i < workers_; ++i) {
      try {
        std::thread([this] { Serve(); }).detach();
      } catch (const std::system_error&) {
        workers_ = i;
        break;
      }
    }
  }

  void Serve() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        // Readings come back to back while many clients ask: a worker that has just finished
        // looks out for the next job a moment before it sleeps, which spares the next reading
        // the wake-up of every worker (about a tenth more requests answered with 64 clients).
        const std::uint64_t seen = posted_.load(std::memory_order_acquire);
        const auto until = std::chrono::steady_clock::now() + kWatchForMore;
        while (posted_.load(std::memory_order_acquire) == seen &&
               std::chrono::steady_clock::now() < until)
          std::this_thread::yield();
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !jobs_.empty(); });
        job = jobs_.front();
        if (job->next.load() >= job->chunks) {
          jobs_.pop_front();
          continue;
        }
      }
      Work(*job, true);
    }
  }

  // Takes chunks of the job until none is left; a worker as the job's user (the asking thread
  // already is).
  static void Work(Job& job, bool worker) {
    std::optional<UserFileIdentity> identity;
    // A worker looks through a descriptor of the folder of its own: every look takes a reference
    // on the open file it goes through, and one shared by all the threads bounces between their
    // caches. Opened as "." in the folder, it is the very folder the asking thread holds.
    OwnedFd own;
    int dirfd = job.dirfd;
    for (;;) {
      const std::size_t chunk = job.next.fetch_add(1);
      if (chunk >= job.chunks) return;
      if (worker && !identity) {
        identity.emplace(job.user);
        own = OwnedFd(::openat(job.dirfd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (own.get() >= 0) dirfd = own.get();
      }
      if (!worker || identity->ok()) {
        const std::size_t end = std::min(job.names->size(), (chunk + 1) * kChunk);
        for (std::size_t i = chunk * kChunk; i < end; ++i)
          LookAt(dirfd, (*job.names)[i], (*job.looks)[i]);
      }
      if (job.done.fetch_add(1, std::memory_order_acq_rel) + 1 == job.chunks) {
        std::lock_guard lock(job.mutex);
        job.finished.notify_all();
      }
    }
  }

  static constexpr std::chrono::microseconds kWatchForMore{100};

  std::size_t workers_ = 0;
  std::atomic<std::uint64_t> posted_{0};  // jobs ever posted
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> jobs_;
};

// Looks at every name, with workers when there are many.
std::vector<Look> LookAtAll(int dirfd, const std::vector<std::string>& names,
                            const FileUser& user) {
  std::vector<Look> looks(names.size());
  if (names.size() > LookingThreads::kShared)
    LookingThreads::Get().LookAll(dirfd, names, user, looks);
  for (std::size_t i = 0; i < names.size(); ++i)
    if (looks[i].error < 0) LookAt(dirfd, names[i], looks[i]);
  return looks;
}

constexpr std::int64_t kListingMarginNs =
    std::chrono::duration_cast<std::chrono::nanoseconds>(kListingMargin).count();

std::int64_t RealNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return Nanoseconds(now);
}

std::vector<PlistValue> ItemsOf(const std::vector<FilePtr>& files) {
  std::vector<PlistValue> items;
  items.reserve(files.size());
  for (const FilePtr& file : files) items.push_back(file->item);
  return items;
}

}  // namespace

// One folder as one report read it: its listing, every file's cached item, the items the report
// took (in the report's order) and their reply bytes joined.
struct FolderSnapshot {
  std::string folder;
  ProfileScope scope = ProfileScope::Device;
  PlistValue labels;  // the labels' table its items were made with
  // The listing, and when it was taken; `listed` false when the folder was not listed (missing,
  // refused, unreadable).
  bool listed = false;
  FileIdentity folderIdentity;
  // Moved on by a later listing that found the same names and the same folder identity.
  mutable std::atomic<std::int64_t> listedAt{0};
  std::vector<std::string> names;
  std::vector<FilePtr> files;  // beside `names`; null for a name that is no readable profile
  // What the report takes.
  ReplyBudget budgetIn, budgetOut;
  std::vector<FilePtr> taken;         // in the report's order
  std::vector<std::uint8_t> encoded;  // their reply bytes, in that order
  bool encodable = true;              // every taken item has reply bytes
  std::vector<std::string> skipped;   // the lines of files skipped, logged at each report
  std::string failure;                // a failure that is not the files' own (not kept)
};

namespace {

// Puts one folder's report items in the order people look for them: by display name, then by
// identifier (under its label).
void OrderForReport(std::vector<FilePtr>& files, const Labels& labels) {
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
  using Key = std::tuple<std::string, std::string, std::string>;
  std::vector<std::pair<Key, FilePtr>> keyed;
  keyed.reserve(files.size());
  for (FilePtr& file : files) {
    std::string name = text(file->item, "_name");
    keyed.emplace_back(Key(folded(name), name, text(file->item, identifier)), std::move(file));
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < files.size(); ++i) files[i] = std::move(keyed[i].second);
}

struct SnapshotCache {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const FolderSnapshot>> folders;
};

SnapshotCache& Snapshots() {
  static auto* const cache = new SnapshotCache;
  return *cache;
}

std::shared_ptr<const FolderSnapshot> LastSnapshot(const std::string& folder) {
  std::lock_guard lock(Snapshots().mutex);
  const auto found = Snapshots().folders.find(folder);
  return found != Snapshots().folders.end() ? found->second : nullptr;
}

// Whether a reading of `last`'s listing that found `looks` would find all that `last` found: every
// file as it was, each item standing, and nothing skipped or failed. The reading can then give
// `last` itself without making anything.
bool StillAsRead(const FolderSnapshot& last, const std::vector<Look>& looks, ProfileScope scope,
                 const Labels& labels, const ReplyBudget& budget, bool folderOnlyRoot) {
  if (!last.listed || !last.failure.empty() || !last.skipped.empty() || last.scope != scope ||
      !last.labels.IsSameObject(labels.Table()) || !(last.budgetIn == budget) ||
      last.budgetOut.Exhausted() || looks.size() != last.files.size())
    return false;
  for (std::size_t i = 0; i < looks.size(); ++i) {
    const Look& look = looks[i];
    const FilePtr& file = last.files[i];
    if (look.error != 0 || !look.regular || file == nullptr || !file->item ||
        file->identity != look.identity ||
        file->onlyRootCouldWrite != (look.onlyRootCanWrite && folderOnlyRoot))
      return false;
    if (!KeptItemStands(*file, scope, labels, nullptr)) return false;
  }
  return true;
}

// Reads `folder` as the calling thread's file-system user (`user`, for the workers), using
// what the last reading kept. Gives the last snapshot itself when nothing it shows changed.
std::shared_ptr<const FolderSnapshot> ReadFolder(const std::string& folder, ProfileScope scope,
                                                 const Labels& labels, ReplyBudget& budget,
                                                 const FileUser& user) {
  const std::shared_ptr<const FolderSnapshot> last = LastSnapshot(folder);
  auto now = std::make_shared<FolderSnapshot>();
  now->folder = folder;
  now->scope = scope;
  now->labels = labels.Table();
  now->budgetIn = budget;
  const auto cannotRead = [&](const std::string& why) {
    now->failure = "Cannot read the profile folder " + folder + ": " + why;
    now->budgetOut = budget;
    return now;
  };
  // A folder that is not there is no failure: it holds no profiles.
  const auto cannotOpen = [&](int error) {
    if (error != ENOENT) return cannotRead(ErrnoText(error));
    now->budgetOut = budget;
    return now;
  };
  FolderListing held(
      OwnedFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
  const int fd = held.get();
  if (fd < 0) return cannotOpen(errno);
  struct stat folderStatus {};
  if (::fstat(fd, &folderStatus) != 0) return cannotOpen(errno);
  // Anyone else who could write the device's folder could plant a profile for every user to see.
  if (scope == ProfileScope::Device &&
      (folderStatus.st_uid != ::geteuid() || (folderStatus.st_mode & 022) != 0)) {
    const std::string owner = ::geteuid() == 0 ? "root" : std::to_string(::geteuid());
    now->failure = "Not serving the device profiles in " + folder + ": the folder must belong to " +
                   (::geteuid() == 0 ? owner : "user " + owner) +
                   " and be writable by no one else (chown " + owner + " " + folder +
                   " && chmod go-w " + folder + ")";
    now->budgetOut = budget;
    return now;
  }
  now->folderIdentity = IdentityOfStatus(folderStatus);
  const bool folderOnlyRoot = OnlyRootCanWrite(folderStatus);
  const bool listingStands =
      last != nullptr && last->listed && last->folderIdentity == now->folderIdentity &&
      last->listedAt - std::max(now->folderIdentity.changed, now->folderIdentity.modified) >
          kListingMarginNs;
  // Every name looked at first without opening anything: an unchanged file is not read again,
  // and what is no regular file is not opened at all.
  std::vector<Look> looks;
  if (listingStands) {
    looks = LookAtAll(fd, last->names, user);
    if (StillAsRead(*last, looks, scope, labels, budget, folderOnlyRoot)) {
      budget = last->budgetOut;
      return last;
    }
    now->names = last->names;
    now->listedAt = last->listedAt.load();
  } else {
    now->listedAt = RealNow();
    Expected<std::vector<std::string>> names = held.Names();
    if (!names) return cannotRead(names.error());
    for (std::string& name : *names)
      if (IsProfileFileName(name)) now->names.push_back(std::move(name));
    std::sort(now->names.begin(), now->names.end());
  }
  now->listed = true;
  const int dirfd = fd;

  if (!listingStands) looks = LookAtAll(dirfd, now->names, user);
  // The last reading's file of each name, found by walking both sorted listings.
  std::vector<FilePtr> before(now->names.size());
  if (last != nullptr && last->listed) {
    std::size_t j = 0;
    for (std::size_t i = 0; i < now->names.size(); ++i) {
      while (j < last->names.size() && last->names[j] < now->names[i]) ++j;
      if (j < last->names.size() && last->names[j] == now->names[i]) before[i] = last->files[j];
    }
  }
  bool same = last != nullptr && last->listed && last->names == now->names &&
              last->folderIdentity == now->folderIdentity &&
              last->labels.IsSameObject(now->labels) && last->scope == scope &&
              last->budgetIn == budget && last->failure.empty();
  now->files.resize(now->names.size());
  std::vector<FilePtr> taken;
  for (std::size_t i = 0; i < now->names.size(); ++i) {
    const std::string& name = now->names[i];
    const Look& look = looks[i];
    if (budget.Exhausted()) {
      budget.LeaveOut();
      now->files[i] = before[i];
      continue;
    }
    std::string why;
    if (look.error == ENOENT) {
      // Removed since the folder was listed (varnoc remove, or an install's rename): no
      // profile, and nothing to report.
      same = same && before[i] == nullptr;
      continue;
    }
    if (look.error != 0) {
      why = ErrnoText(look.error);
    } else if (!look.regular) {
      why = "not a regular file";
    } else {
      FilePtr file;
      const bool onlyRoot = look.onlyRootCanWrite && folderOnlyRoot;
      if (before[i] != nullptr && before[i]->identity == look.identity &&
          before[i]->onlyRootCouldWrite == onlyRoot) {
        file = before[i];
        if (ResolvedProfile resolved; !KeptItemStands(*file, scope, labels, &resolved)) {
          auto remade = std::make_shared<CachedFile>(*file);
          MakeItem(*remade, scope, labels, std::move(resolved));
          file = std::move(remade);
        }
      } else {
        auto read = std::make_shared<CachedFile>();
        const Expected<void, Unread> outcome = ReadStoreFile(dirfd, folderStatus, name, read.get());
        if (!outcome && outcome.error().kind == Unread::kGone) {
          same = same && before[i] == nullptr;
          continue;
        }
        if (!outcome && outcome.error().kind == Unread::kWant) {
          if (now->failure.empty())
            now->failure =
                "Cannot read the profile file " + folder + "/" + name + ": " + outcome.error().why;
          same = false;
          continue;
        }
        if (!outcome) {
          why = outcome.error().why;
        } else {
          ResolvedProfile resolved = ResolvedNow(*read);
          MakeItem(*read, scope, labels, std::move(resolved));
          file = std::move(read);
        }
      }
      if (file != nullptr) {
        same = same && file == before[i];
        now->files[i] = file;
        if (file->item) {
          if (budget.Take(file->itemCost)) taken.push_back(file);
          continue;
        }
        why = file->itemWhyNot;
      }
    }
    same = same && before[i] == nullptr;
    now->skipped.push_back("Skipping the profile file " + folder + "/" + name + ": " + why);
  }
  now->budgetOut = budget;
  if (same && last->skipped == now->skipped && now->failure.empty() && last->budgetOut == budget) {
    // Nothing shown changed, and the listing, when taken again, was the one kept.
    const std::int64_t listedAt = now->listedAt.load();
    std::int64_t kept = last->listedAt.load();
    while (kept < listedAt && !last->listedAt.compare_exchange_weak(kept, listedAt)) {
    }
    return last;
  }
  OrderForReport(taken, labels);
  std::size_t bytes = 0;
  for (const FilePtr& file : taken) bytes += file->encoded.size();
  now->encoded.reserve(bytes);
  for (const FilePtr& file : taken) {
    if (file->encoded.empty()) now->encodable = false;
    now->encoded.insert(now->encoded.end(), file->encoded.begin(), file->encoded.end());
  }
  now->taken = std::move(taken);
  return now;
}

// Reads the folder, logs what it skipped and what failed, and keeps the snapshot for the next
// reading (unless it failed for want of something, which is tried afresh).
std::shared_ptr<const FolderSnapshot> ReadAndKeep(const std::string& folder, ProfileScope scope,
                                                  const Labels& labels, ReplyBudget& budget,
                                                  const FileUser& user) {
  std::shared_ptr<const FolderSnapshot> snapshot = ReadFolder(folder, scope, labels, budget, user);
  for (const std::string& line : snapshot->skipped) LogError("%@", line);
  if (!snapshot->failure.empty()) LogError("%@", snapshot->failure);
  if (snapshot->listed) {
    std::lock_guard lock(Snapshots().mutex);
    Snapshots().folders[folder] = snapshot;
  }
  return snapshot;
}

}  // namespace

std::vector<PlistValue> ReadProfileFolder(const std::string& folder, ProfileScope scope,
                                          const Labels& labels) {
  ReplyBudget budget;
  const std::shared_ptr<const FolderSnapshot> snapshot =
      ReadAndKeep(folder, scope, labels, budget, FileUser{static_cast<std::uint32_t>(::geteuid())});
  // In file-name order.
  const std::unordered_set<FilePtr> taken(snapshot->taken.begin(), snapshot->taken.end());
  std::vector<FilePtr> files;
  for (const FilePtr& file : snapshot->files)
    if (file != nullptr && taken.contains(file)) files.push_back(file);
  return ItemsOf(files);
}

namespace {

PlistValue LeftOutItem(std::size_t leftOut) {
  return PlistValue::Dictionary(
      {{"_name", PlistValue::String("** Error ** " + std::to_string(leftOut) +
                                    " profile files were left out: the report would be larger "
                                    "than one reply can carry")}});
}

}  // namespace

// The report for one user, as its folders' snapshots.
struct ReportSnapshot {
  std::shared_ptr<const FolderSnapshot> device, user;
  std::vector<std::string> failures;
  std::size_t leftOut = 0;
  EncodedReply encoded;  // empty parts when an item has no reply bytes
};

namespace {

void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void PutKey(std::vector<std::uint8_t>& out, std::string_view key) {
  Put32(out, static_cast<std::uint32_t>(key.size()));
  out.insert(out.end(), key.begin(), key.end());
}

void PutContainer(std::vector<std::uint8_t>& out, platform::wire::Tag tag, std::size_t count) {
  out.push_back(static_cast<std::uint8_t>(tag));
  Put32(out, static_cast<std::uint32_t>(count));
}

std::shared_ptr<const ReportSnapshot> ReadReport(
    std::uint32_t uid, const Labels& labels, const std::shared_ptr<const ReportSnapshot>& last) {
  // One report, one state of the trust store, looked at once.
  const TrustStoreLookedAtOnce trust;
  auto report = std::make_shared<ReportSnapshot>();
  ReplyBudget budget;
  const FileUser self{static_cast<std::uint32_t>(::geteuid())};
  report->device = ReadAndKeep(DeviceStoreFolder(), ProfileScope::Device, labels, budget, self);
  if (!report->device->failure.empty()) report->failures.push_back(report->device->failure);
  {
    const UserFileIdentity identity(uid);
    if (identity.ok()) {
      report->user =
          ReadAndKeep(UserStoreFolder(uid), ProfileScope::User, labels, budget, identity.user());
      if (!report->user->failure.empty()) report->failures.push_back(report->user->failure);
    } else {
      std::string line = "Cannot read the profile folder " + UserStoreFolder(uid) +
                         ": the file-system identity of user " + std::to_string(uid) +
                         " could not be taken";
      LogError("%@", line);
      report->failures.push_back(std::move(line));
    }
  }
  report->leftOut = budget.LeftOut();
  if (last != nullptr && last->device == report->device && last->user == report->user &&
      last->failures == report->failures && last->leftOut == report->leftOut)
    return last;
  if (report->user == nullptr || !report->device->encodable || !report->user->encodable)
    return report;

  // The reply frame's body around the folders' items: the envelope, the reply dictionary and its
  // "_items" array; after them the error item of files left out and the error record.
  using platform::wire::Tag;
  EncodedReply& encoded = report->encoded;
  std::vector<std::uint8_t>& head = encoded.head;
  PutContainer(head, Tag::Dictionary, 1);
  PutKey(head, kXPCUtilReplyKey);
  PutContainer(head, Tag::Dictionary, 2);
  PutKey(head, "_items");
  PutContainer(
      head, Tag::Array,
      report->device->taken.size() + report->user->taken.size() + (report->leftOut > 0 ? 1 : 0));
  bool ok = true;
  if (report->leftOut > 0)
    ok = platform::wire::EncodeValue(platform::MessageFromPlist(LeftOutItem(report->leftOut)),
                                     kItemDepth, encoded.tail)
             .has_value();
  PutKey(encoded.tail, kReplyErrorKey);
  ok = ok &&
       platform::wire::EncodeValue(platform::MessageFromPlist(ReplyErrorRecord(report->failures)),
                                   kReplyEntryDepth, encoded.tail)
           .has_value();
  if (!ok) return report;
  encoded.device =
      std::shared_ptr<const std::vector<std::uint8_t>>(report->device, &report->device->encoded);
  encoded.user =
      std::shared_ptr<const std::vector<std::uint8_t>>(report->user, &report->user->encoded);
  return report;
}

// Requests for one user's report with one table of labels that arrive while it is being read
// wait for the reading that starts after them, and share it: every change made before a request
// arrived shows in its reply, and many clients at once cost one reading.
//
// The requests of one reading wait on it alone, not on a lock: when it is done they go on at
// once, all together, and the reading after it is started first, by one of its own requests.
// That request takes it only once it runs: requests that come until then share it too.
struct Reading {
  enum State : int { kQueued, kStart, kDone };
  std::atomic<int> state{kQueued};
  std::atomic<bool> claimed{false};                // by the request that reads it
  std::shared_ptr<const ReportSnapshot> previous;  // what the reading before it found
  std::shared_ptr<const ReportSnapshot> report;    // once done; none when the reading failed
};

struct SharedReading {
  std::mutex mutex;
  std::shared_ptr<Reading> current;   // being read
  std::shared_ptr<Reading> upcoming;  // the one to start after it, for the requests meanwhile
  std::shared_ptr<const ReportSnapshot> last;
};

// Waits until `reading` is done (false) or it falls to this request to read it (true).
bool AwaitTurn(Reading& reading) {
  for (;;) {
    const int state = reading.state.load(std::memory_order_acquire);
    if (state == Reading::kDone) return false;
    if (state == Reading::kStart && !reading.claimed.exchange(true)) return true;
    reading.state.wait(state, std::memory_order_acquire);
  }
}

// Ends `reading` with `report` (none when it failed) and starts the one after it, if any request
// waits for it.
void FinishReading(SharedReading& shared, Reading& reading,
                   std::shared_ptr<const ReportSnapshot> report) {
  std::shared_ptr<Reading> next;
  {
    std::lock_guard lock(shared.mutex);
    if (report != nullptr) shared.last = report;
    // Still the upcoming one until its reader takes it: requests that come meanwhile share it.
    next = shared.upcoming;
    shared.current = next;
  }
  if (next != nullptr) {
    next->state.store(Reading::kStart, std::memory_order_release);
    next->state.notify_one();
  }
  reading.report = std::move(report);
  reading.state.store(Reading::kDone, std::memory_order_release);
  reading.state.notify_all();
}

std::shared_ptr<const ReportSnapshot> CurrentReport(std::uint32_t uid, const Labels& labels) {
  struct Readings {
    std::mutex mutex;
    std::map<std::uint32_t, std::vector<std::pair<PlistValue, std::shared_ptr<SharedReading>>>>
        byUser;
  };
  static auto* const readings = new Readings;
  std::shared_ptr<SharedReading> shared;
  {
    std::lock_guard lock(readings->mutex);
    auto& mine = readings->byUser[uid];
    for (const auto& [table, reading] : mine)
      if (table.IsSameObject(labels.Table())) shared = reading;
    if (shared == nullptr) {
      // Tables of labels files that changed are let go of with their readings.
      constexpr std::size_t kTablesPerUser = 8;
      if (mine.size() >= kTablesPerUser) mine.erase(mine.begin());
      shared = mine.emplace_back(labels.Table(), std::make_shared<SharedReading>()).second;
    }
  }
  for (;;) {
    std::shared_ptr<Reading> reading;
    bool reads = false;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->current == nullptr) {
        shared->current = reading = std::make_shared<Reading>();
        reading->previous = shared->last;
        reading->claimed = true;
        reads = true;
      } else {
        if (shared->upcoming == nullptr) shared->upcoming = std::make_shared<Reading>();
        reading = shared->upcoming;
      }
    }
    if (!reads && AwaitTurn(*reading)) {
      reads = true;
      std::lock_guard lock(shared->mutex);
      if (shared->upcoming == reading) shared->upcoming = nullptr;
      reading->previous = shared->last;
    }
    if (reads) {
      std::shared_ptr<const ReportSnapshot> report;
      try {
        report = ReadReport(uid, labels, reading->previous);
      } catch (...) {
        FinishReading(*shared, *reading, nullptr);
        throw;
      }
      FinishReading(*shared, *reading, report);
      return report;
    }
    // A reading that failed is not shared: this request waits for one that starts after it.
    if (reading->report != nullptr) return reading->report;
  }
}

}  // namespace

ProfilesReport ReadProfilesReport(std::uint32_t uid, const Labels& labels) {
  const std::shared_ptr<const ReportSnapshot> snapshot = CurrentReport(uid, labels);
  ProfilesReport report;
  report.failures = snapshot->failures;
  std::vector<PlistValue> items = ItemsOf(snapshot->device->taken);
  if (snapshot->user != nullptr) {
    std::vector<PlistValue> own = ItemsOf(snapshot->user->taken);
    items.insert(items.end(), own.begin(), own.end());
  }
  if (snapshot->leftOut > 0) items.push_back(LeftOutItem(snapshot->leftOut));
  report.items = PlistValue::Array(std::move(items));
  return report;
}

EncodedReply EncodedProfilesReply(std::uint32_t uid, const Labels& labels) {
  // The folders' parts hold the snapshots they are in.
  return CurrentReport(uid, labels)->encoded;
}

}  // namespace qv::varnoc
