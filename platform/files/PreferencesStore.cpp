#include "platform/files/PreferencesStore.h"

#include "platform/Backend.h"
#include "platform/files/FileSystem.h"
#include "platform/process/Settings.h"

namespace qv::platform {
namespace {

class RealPreferencesStore final : public PreferencesStore {
 public:
  PlistValue CopyValue(std::string_view key, std::string_view domain) override {
    const std::string path = PreferencesFilePath(domain);
    if (path.empty()) return {};
    // The real file system, not the backend in place: a test that fakes the file system for
    // its own entries still gets the store it put on disk, or a store fake of its own.
    const PlistValue values = FileSystem::Real().ReadDictionary(path).value_or(PlistValue());
    const DictionaryObject* dictionary = values.AsDictionary();
    return dictionary != nullptr ? dictionary->Get(key) : PlistValue();
  }
};

}  // namespace

PreferencesStore& PreferencesStore::Real() {
  // Never destroyed: a thread may still reach the backend while the process exits.
  static auto* const real = new RealPreferencesStore;
  return *real;
}

std::string PreferencesFilePath(std::string_view domain) {
  if (!IsReverseDnsIdentifier(domain)) return {};
  std::string path = RootedPath("/etc/qv/preferences/");
  path.append(domain);
  path.append(".plist");
  return path;
}

PlistValue CopyPreferenceValue(std::string_view key, std::string_view domain) {
  return Backend<PreferencesStore>::Get().CopyValue(key, domain);
}

}  // namespace qv::platform
