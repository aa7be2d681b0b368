#include "tools/varnoc/Metrics.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "Common/LogWriter.h"
#include "platform/plist/PlistFile.h"
#include "platform/process/Settings.h"
#include "tools/varnoc/FolderListing.h"
#include "tools/varnoc/StoreCommands.h"
#include "platform/values/OwnedFd.h"

namespace qv::varnoc {
namespace {

constexpr const char* kDefaultDirectory = "/var/lib/prometheus/node-exporter";
constexpr const char* kStates[] = {"Verified", "Unverified", "Unsigned", "Invalid"};

// The names of all a folder's entries; none when it cannot be listed.
std::vector<std::string> NamesAt(const std::string& folder) {
  FolderListing listing(OwnedFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  if (!listing) return {};
  Expected<std::vector<std::string>> names = listing.Names();
  return names ? std::move(*names) : std::vector<std::string>();
}

// The names of a folder's profile files.
std::vector<std::string> ProfileFileNames(const std::string& folder) {
  std::vector<std::string> names = NamesAt(folder);
  std::erase_if(names, [](const std::string& name) { return !IsProfileFileName(name); });
  return names;
}

// The users whose folders the store holds: entries of users/ named by a user id as the store
// names it (a name like "007" is no user's folder).
std::vector<std::uint32_t> StoreUsers() {
  std::vector<std::uint32_t> users;
  for (const std::string& name : NamesAt(UsersStoreFolder())) {
    std::uint32_t uid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), uid);
    if (error == std::errc() && end == name.data() + name.size() && std::to_string(uid) == name)
      users.push_back(uid);
  }
  std::sort(users.begin(), users.end());
  return users;
}

double ModifiedAt(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return static_cast<double>(status.st_mtim.tv_sec) +
         static_cast<double>(status.st_mtim.tv_nsec) / 1e9;
}

std::string TextOf(const DictionaryObject& dict, std::string_view key) {
  const StringObject* text = dict.Get(key).AsString();
  return text != nullptr ? text->ToUtf8() : std::string();
}

std::string Number(double value) {
  char buffer[64];
  const auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return error == std::errc() ? std::string(buffer, end) : std::string("0");
}

}  // namespace

StoreFacts GatherStoreFacts() {
  StoreFacts facts;
  std::vector<StoreTarget> targets{{ProfileScope::Device, 0}};
  for (const std::uint32_t uid : StoreUsers()) targets.push_back({ProfileScope::User, uid});
  for (const StoreTarget& target : targets) {
    const bool device = target.scope == ProfileScope::Device;
    const std::string folder = FolderOf(target);
    // A folder that fails to list gives no entries, so its files all count as Invalid below.
    Expected<std::vector<PlistValue>, StoreError> listing = ListProfiles(target, 0);
    const std::vector<PlistValue> listed =
        listing ? std::move(*listing) : std::vector<PlistValue>();
    std::set<std::string> named;
    for (const PlistValue& entry : listed) {
      const DictionaryObject& dict = *entry.AsDictionary();
      ProfileFact fact{target.scope, {}, TextOf(dict, "Verification"), 0};
      if (std::find(std::begin(kStates), std::end(kStates), fact.verification) == std::end(kStates))
        fact.verification = "Invalid";
      const std::string file = TextOf(dict, "File");
      named.insert(file);
      if (device) {
        fact.identifier = TextOf(dict, "Identifier");
        if (const DateObject* expiry = dict.Get("SignerExpiry").AsDate())
          fact.signerExpiry = expiry->SecondsSince2001() + kSecondsFrom1970To2001;
        facts.lastChange = std::max(facts.lastChange, ModifiedAt(file));
      }
      // A second file of one identifier is listed once, under the first; it counts as a file.
      if (const ArrayObject* also = dict.Get("AlsoIn").AsArray()) {
        for (const PlistValue& other : *also) {
          if (const StringObject* path = other.AsString()) named.insert(path->ToUtf8());
          facts.profiles.push_back(fact);
        }
      }
      facts.profiles.push_back(std::move(fact));
    }
    for (const std::string& name : ProfileFileNames(folder))
      if (!named.contains(folder + "/" + name))
        facts.profiles.push_back({target.scope, {}, "Invalid", 0});
  }
  for (const std::string& path : {DeviceStoreFolder(), UsersStoreFolder(), TrustFolder()})
    facts.lastChange = std::max(facts.lastChange, ModifiedAt(path));
  return facts;
}

std::string LabelValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Written \\xHH: the format's escape of the backslash, so the value holds the text \xHH.
  const auto hex = [&out](char kind, unsigned value) {
    constexpr char kDigits[] = "0123456789ABCDEF";
    out += "\\\\";
    out += kind;
    if (kind == 'u') out += "00";
    out += kDigits[value >> 4];
    out += kDigits[value & 0xF];
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte == '\\' || byte == '"') {
        out += '\\';
        out += static_cast<char>(byte);
      } else if (byte == '\n') {
        out += "\\n";
      } else if (byte < 0x20 || byte == 0x7F) {
        hex('x', byte);
      } else {
        out += static_cast<char>(byte);
      }
      ++i;
      continue;
    }
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    const std::string_view sequence = text.substr(i, length);
    if (length == 1 || sequence.size() != length || !IsValidUtf8(sequence)) {
      hex('x', byte);
      ++i;
    } else if (byte == 0xC2 && static_cast<unsigned char>(sequence[1]) < 0xA0) {
      hex('u', static_cast<unsigned char>(sequence[1]));
      i += length;
    } else {
      out += sequence;
      i += length;
    }
  }
  return out;
}

std::string MetricsText(const StoreFacts& facts, std::string_view version) {
  std::map<std::pair<ProfileScope, std::string>, int> counts;
  for (const char* state : kStates)
    for (const ProfileScope scope : {ProfileScope::Device, ProfileScope::User})
      counts[{scope, state}] = 0;
  // Keyed by the label values as written, so that two identifiers the escaping makes alike
  // still give one series each, never two series with the same labels.
  std::map<std::pair<std::string, std::string>, int> devices;
  std::map<std::string, double> expiries;
  for (const ProfileFact& fact : facts.profiles) {
    ++counts[{fact.scope, fact.verification}];
    if (fact.scope != ProfileScope::Device || fact.identifier.empty()) continue;
    const std::string identifier = LabelValue(fact.identifier);
    ++devices[{identifier, fact.verification}];
    if (fact.signerExpiry != 0) {
      // Of several files with one identifier, the signer that expires first is the one to mind.
      const auto [at, added] = expiries.emplace(identifier, fact.signerExpiry);
      if (!added) at->second = std::min(at->second, fact.signerExpiry);
    }
  }

  std::string out;
  const auto family = [&out](const char* name, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n";
  };
  family("varnoc_profiles", "Installed configuration profiles by scope and verification state.");
  for (const ProfileScope scope : {ProfileScope::Device, ProfileScope::User})
    for (const char* state : kStates)
      out += std::string("varnoc_profiles{scope=\"") +
             (scope == ProfileScope::Device ? "device" : "user") + "\",verification=\"" + state +
             "\"} " + std::to_string(counts[{scope, state}]) + "\n";
  family("varnoc_profile_info",
         "A device profile installed, by identifier and verification state; the value counts "
         "its files.");
  for (const auto& [key, count] : devices)
    out += "varnoc_profile_info{identifier=\"" + key.first + "\",scope=\"device\",verification=\"" +
           key.second + "\"} " + std::to_string(count) + "\n";
  family("varnoc_profile_signer_expiry_timestamp_seconds",
         "When the signer of a signed device profile expires, in seconds since the Unix epoch.");
  for (const auto& [identifier, expiry] : expiries)
    out += "varnoc_profile_signer_expiry_timestamp_seconds{identifier=\"" + identifier + "\"} " +
           Number(expiry) + "\n";
  family("varnoc_store_last_change_timestamp_seconds",
         "When the device profiles, the users folder or the trust store last changed, in seconds "
         "since the Unix epoch.");
  out += "varnoc_store_last_change_timestamp_seconds " + Number(facts.lastChange) + "\n";
  family("varnoc_build_info", "The version of varnoc that wrote these metrics.");
  out += "varnoc_build_info{version=\"" + LabelValue(version) + "\"} 1\n";
  return out;
}

const std::string& MetricsDirectory() {
  static const std::string& directory = *new std::string([] {
    // secure_getenv: a process started with raised privileges takes no path from its caller.
    const char* value = ::secure_getenv("QV_METRICS_DIRECTORY");
    std::string chosen = value != nullptr ? value : "";
    if (!chosen.empty() && chosen.front() != '/') {
      std::fprintf(stderr,
                   "QV_METRICS_DIRECTORY: ignoring \"%s\" (not an absolute path); using the "
                   "default %s\n",
                   LabelValue(chosen).c_str(), kDefaultDirectory);
      chosen.clear();
    }
    if (chosen.empty()) chosen = kDefaultDirectory;
    while (chosen.size() > 1 && chosen.back() == '/') chosen.pop_back();
    return RootedPath(chosen);
  }());
  return directory;
}

Expected<MetricsWrite> WriteMetricsFile(const std::string& directory, std::string_view text) {
  const OwnedFd folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    if (errno == ENOENT || errno == ENOTDIR) return MetricsWrite::NoDirectory;
    return Unexpected("cannot open " + directory + ": " + ErrnoText());
  }
  // One writer (the daemon), so one temporary name; what a killed write left is replaced.
  const std::string temporary = std::string(".") + kMetricsFileName + ".tmp";
  const std::string path = directory + "/" + kMetricsFileName;
  ::unlinkat(folder.get(), temporary.c_str(), 0);
  const OwnedFd file(::openat(folder.get(), temporary.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  const auto fail = [&](const std::string& what, const std::string& reason = ErrnoText()) {
    std::string why = "cannot " + what + " " + path + ": " + reason;
    if (file) ::unlinkat(folder.get(), temporary.c_str(), 0);
    return Unexpected(std::move(why));
  };
  if (!file) return fail("write");
  if (const Expected<void> written = FileDescriptorSink(file.get())(text); !written)
    return fail("write", written.error());
  // The collector may run as another user: readable by all, whatever the umask.
  if (::fchmod(file.get(), 0644) != 0) return fail("set the mode of");
  if (::fsync(file.get()) != 0) return fail("sync");
  if (::renameat(folder.get(), temporary.c_str(), folder.get(), kMetricsFileName) != 0)
    return fail("rename over");
  if (::fsync(folder.get()) != 0 && errno != EINVAL)
    return Unexpected("cannot sync " + directory + ": " + ErrnoText());
  return MetricsWrite::Written;
}

int MetricsCommand(std::string_view version) {
  if (::getuid() != 0) {
    std::fputs("varnoc metrics: only root may count every user's profiles\n", stderr);
    return static_cast<int>(StoreStatus::NotAllowed);
  }
  const std::string text = MetricsText(GatherStoreFacts(), version);
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0
             ? 0
             : static_cast<int>(StoreStatus::Failed);
}

// --- The daemon's keeper -----------------------------------------------------------------------

struct MetricsKeeper::State {
  std::string version;
  OwnedFd inotify;
  OwnedFd stop;  // an eventfd: readable once the keeper is to end
  std::map<int, std::string> watches;
  std::string written;  // the text last written
  std::string failure;  // the text and reason of the last failure logged
  std::thread thread;

  // Watches every folder whose changes change the text; a folder that is missing is stood for
  // by its nearest existing ancestor, so that its making is seen. Called before each gathering,
  // so a change after it is never missed.
  void Arm() {
    std::vector<std::string> folders{StoreRoot(), DeviceStoreFolder(), UsersStoreFolder(),
                                     TrustFolder()};
    for (const std::uint32_t uid : StoreUsers()) folders.push_back(UserStoreFolder(uid));
    constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                    IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                    IN_ONLYDIR | IN_DONT_FOLLOW;
    std::set<int> wanted;
    for (std::string folder : folders) {
      for (;;) {
        const int wd = ::inotify_add_watch(inotify.get(), folder.c_str(), kMask);
        if (wd >= 0) {
          wanted.insert(wd);
          watches[wd] = folder;
          break;
        }
        const std::size_t slash = folder.rfind('/');
        if (errno != ENOENT || slash == std::string::npos || slash == 0) break;
        folder.resize(slash);
      }
    }
    for (auto at = watches.begin(); at != watches.end();) {
      if (wanted.contains(at->first)) {
        ++at;
      } else {
        ::inotify_rm_watch(inotify.get(), at->first);
        at = watches.erase(at);
      }
    }
  }

  void Refresh(bool periodic) {
    Arm();
    const std::string text = MetricsText(GatherStoreFacts(), version);
    if (!periodic && text == written) return;
    const Expected<MetricsWrite> outcome = WriteMetricsFile(MetricsDirectory(), text);
    if (!outcome) {
      written.clear();
      if (failure != text + outcome.error()) {
        failure = text + outcome.error();
        LogError("Cannot keep the metrics file: %@", outcome.error());
      }
      return;
    }
    failure.clear();
    written = *outcome == MetricsWrite::Written ? text : std::string();
  }

  // Waits up to `milliseconds` for a change or the stop; drains the changes. False on the stop.
  bool Wait(int milliseconds, bool* changed) {
    pollfd fds[2] = {{stop.get(), POLLIN, 0}, {inotify.get(), POLLIN, 0}};
    *changed = false;
    if (::poll(fds, 2, milliseconds) < 0 && errno != EINTR) return false;
    if (fds[0].revents != 0) return false;
    if (fds[1].revents != 0) {
      *changed = true;
      alignas(inotify_event) char buffer[16384];
      while (::read(inotify.get(), buffer, sizeof buffer) > 0) {
      }
    }
    return true;
  }

  void Run() {
    using namespace std::chrono;
    constexpr auto kPeriod = hours(1);
    constexpr auto kQuiet = milliseconds(100);     // a change waits this long for the next...
    constexpr auto kLongest = milliseconds(1000);  // ...but is written within this much
    Refresh(true);
    auto due = steady_clock::now() + kPeriod;
    for (;;) {
      bool changed = false;
      const auto left = duration_cast<milliseconds>(due - steady_clock::now()).count();
      if (!Wait(static_cast<int>(std::max<long long>(left, 0)), &changed)) return;
      if (changed) {
        // An install makes several events; a user writing files without end makes a write a
        // second at most.
        const auto first = steady_clock::now();
        while (changed && steady_clock::now() - first < kLongest)
          if (!Wait(static_cast<int>(kQuiet.count()), &changed)) return;
        Refresh(false);
      } else {
        Refresh(true);
        due = steady_clock::now() + kPeriod;
      }
    }
  }
};

MetricsKeeper::MetricsKeeper(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<MetricsKeeper> MetricsKeeper::Start(std::string version) {
  auto state = std::make_unique<State>();
  state->version = std::move(version);
  state->inotify = OwnedFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  state->stop = OwnedFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->inotify || !state->stop) {
    LogError("Cannot keep the metrics file: %@", ErrnoText());
    return nullptr;
  }
  State* running = state.get();
  state->thread = std::thread([running] { running->Run(); });
  return std::unique_ptr<MetricsKeeper>(new MetricsKeeper(std::move(state)));
}

MetricsKeeper::~MetricsKeeper() {
  const std::uint64_t one = 1;
  if (::write(state_->stop.get(), &one, sizeof one) < 0) {
    // An eventfd takes a write unless its counter is full, which a single write cannot make it.
  }
  state_->thread.join();
}

}  // namespace qv::varnoc
