#include "ConfigProfiles/CPCommon/ConfigProfileUtil.h"

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Common/AssertionAlerts.h"
#include "Common/CFUtil.h"
#include "Common/LogWriter.h"
#include "ConfigProfiles/CPCommon/ConfigProfileUtilInternal.h"
#include "platform/desktop/DistributedNotifications.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/files/FileSystem.h"
#include "platform/files/PreferencesStore.h"
#include "platform/process/Settings.h"

namespace qv {
namespace {

// The source file that failed assertions name.
constexpr const char* kSourceFile = "ConfigProfiles/CPCommon/ConfigProfileUtil";

struct AdminPrefs {
  // Path -> entry { "plist": dictionary, "modDate": date }. Touched only by work items of
  // `queue`; the "plist" dictionaries are fixed, so a look-up reads them off the queue.
  const PlistValue cache = PlistValue::MutableDictionary();
  // Null when no queue could be made: the cache is then never touched.
  std::shared_ptr<platform::SerialQueue> queue;
};

// Set once InitAdminPrefs has finished; lets the snapshot tell "not made yet" without making it.
std::atomic<AdminPrefs*> gAdminPrefs{nullptr};

// On the access queue.
PlistValue LoadAdminPrefsFile(const PlistValue& cache, const std::string& path) {
  const PlistValue entry = DictionaryForKeyCreating(cache, path);
  if (PlistValue plist = DictionaryForKey(entry, "plist")) return plist;

  // The date is taken before the contents: a file changed while it is read keeps an older date
  // than what was read, so the next notification finds it changed and it is read again.
  const PlistValue modDate =
      DateForKey(platform::FileAttributes(path), platform::NSFileModificationDate);
  PlistValue plist = platform::ReadDictionaryFile(path).value_or(PlistValue());
  if (!plist) plist = PlistValue::Dictionary({});

  SetIfNonEmptyKey(entry, "plist", plist);
  SetIfNonEmptyKey(entry, "modDate", modDate);
  LogDebug("Loaded %@ admin prefs from: %@", LocalizedUnsigned(plist.AsDictionary()->Count()),
           path);
  return plist;
}

// On the access queue. The cache is walked in full before anything is removed from it.
void DropStaleAdminPrefs(const PlistValue& cache) {
  std::vector<std::string> stale;
  for (const DictionaryObject::Item& item : cache.AsDictionary()->Items()) {
    const PlistValue entry = DictionaryForKey(cache, item.key);
    const PlistValue current =
        DateForKey(platform::FileAttributes(item.key), platform::NSFileModificationDate);
    const PlistValue stored = DateForKey(entry, "modDate");
    if (!SafeEqual(current, stored)) stale.push_back(item.key);
  }
  for (const std::string& path : stale) cache.AsMutableDictionary()->Remove(path);
}

// On the main thread. Neither the notification's sender nor its contents matter: any of them
// may mean the managed-preferences file was replaced.
void OnManagementStatusChanged(AdminPrefs& prefs) {
  prefs.queue->Sync([&prefs] { DropStaleAdminPrefs(prefs.cache); });
}

AdminPrefs* InitAdminPrefs() {
  // Never destroyed: look-ups and notifications may come until the process has ended.
  auto* prefs = new AdminPrefs;
  prefs->queue = platform::SerialQueue::Create("AdminPrefsAccessQueue");
  if (!prefs->queue) {
    // Without its queue the cache cannot be reached safely; look-ups go on to the other sources.
    AssertionFailed(kSourceFile, __LINE__);
  } else {
    // The queue exists before the observer can run.
    platform::AddDistributedNotificationObserver(
        ManagementStatusNotification(),
        [prefs](std::string_view, const PlistValue&) { OnManagementStatusChanged(*prefs); });
  }
  gAdminPrefs.store(prefs, std::memory_order_release);
  return prefs;
}

AdminPrefs& SharedAdminPrefs() {
  // Concurrent first callers wait here until the one that runs InitAdminPrefs has finished.
  static AdminPrefs* const prefs = InitAdminPrefs();
  return *prefs;
}

}  // namespace

namespace detail {

const std::string& ManagedPreferencesPath() {
  static const std::string& path = *new std::string(
      RootedPath("/Library/Managed Preferences/" + ManagementClientDomain() + ".plist"));
  return path;
}

std::string AdminPrefMarkerPath(std::string_view key) {
  std::string path = RootedPath("/var/db/MDM_");
  path.append(key);
  return path;
}

PlistValue AdminPrefsCacheSnapshot() {
  AdminPrefs* prefs = gAdminPrefs.load(std::memory_order_acquire);
  if (prefs == nullptr || !prefs->queue) return {};
  return prefs->queue->Sync([prefs] { return prefs->cache.FrozenCopy(); });
}

}  // namespace detail

PlistValue CopyAdminPref(KeyRef key) {
  if (!key.present() || key.text().empty()) return {};
  const std::string& path = detail::ManagedPreferencesPath();
  AdminPrefs& prefs = SharedAdminPrefs();

  PlistValue plist;
  if (prefs.queue) plist = prefs.queue->Sync([&] { return LoadAdminPrefsFile(prefs.cache, path); });
  // The dictionary is shared and fixed: a drop that runs meanwhile takes it out of the cache but
  // cannot change or free it while it is read here.
  PlistValue value;
  if (const DictionaryObject* managed = plist.AsDictionary()) value = managed->Get(key.text());

  if (!value) value = platform::CopyPreferenceValue(key.text(), ManagementClientDomain());

  if (!value) {
    // A key that names the marker file must not climb out of its directory.
    if (key.text().find("..") != std::string_view::npos) {
      AssertionFailed(kSourceFile, __LINE__);
      return {};
    }
    if (platform::FileExistsAtPath(detail::AdminPrefMarkerPath(key.text())))
      value = PlistValue::True();
  }

  // Last of all: a null found in the file or the store ends the look-up with nothing.
  if (value.IsExactly(PlistKind::Null)) return {};
  return value;
}

bool AdminPrefBool(KeyRef key) { return CoerceBool(CopyAdminPref(key)); }

}  // namespace qv
