#pragma once
// A FileSystem backend for tests: entries held in memory, set by the test, and a count of the
// reads of each path. Any thread. Put it in place with ScopedBackend<FileSystem>.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/files/FileSystem.h"
#include "platform/values/PlistValue.h"

namespace qv::platform {

class FakeFileSystem final : public FileSystem {
 public:
  struct Entry {
    // What ModificationTime gives; nullopt plays an entry whose attributes cannot be read.
    std::optional<FileTime> modified = FileTime{};
    // What Exists gives (for a link: whether its target exists).
    bool exists = true;
    // What ReadDictionary gives: a dictionary, or why not for a file that does not read.
    PlistValue contents;
  };

  // Puts an entry at path, replacing any there.
  void Set(const std::string& path, Entry entry) {
    std::lock_guard lock(mutex_);
    entries_[path] = std::move(entry);
  }
  void Remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    entries_.erase(path);
  }
  // Plays a file that changes while it is read: the next read of path gives the contents it has
  // now, and leaves `after` in its place.
  void ChangeDuringNextRead(const std::string& path, Entry after) {
    std::lock_guard lock(mutex_);
    changes_[path] = std::move(after);
  }
  // How many times ReadDictionary was asked for path.
  std::size_t Reads(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto found = reads_.find(path);
    return found == reads_.end() ? 0 : found->second;
  }

  std::optional<FileTime> ModificationTime(const std::string& path) override {
    std::lock_guard lock(mutex_);
    const Entry* entry = Find(path);
    return entry != nullptr ? entry->modified : std::nullopt;
  }
  bool Exists(const std::string& path) override {
    std::lock_guard lock(mutex_);
    const Entry* entry = Find(path);
    return entry != nullptr && entry->exists;
  }
  Expected<PlistValue> ReadDictionary(const std::string& path) override {
    std::lock_guard lock(mutex_);
    ++reads_[path];
    const Entry* entry = Find(path);
    Expected<PlistValue> contents = Unexpected("No such file or directory");
    if (entry != nullptr && entry->contents.IsExactly(PlistKind::Dictionary))
      contents = entry->contents.FrozenCopy();
    else if (entry != nullptr)
      contents = Unexpected("not a dictionary");
    if (const auto change = changes_.find(path); change != changes_.end()) {
      entries_[path] = std::move(change->second);
      changes_.erase(change);
    }
    return contents;
  }

 private:
  const Entry* Find(const std::string& path) const {
    const auto found = entries_.find(path);
    return found == entries_.end() ? nullptr : &found->second;
  }

  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::map<std::string, Entry> changes_;
  std::map<std::string, std::size_t> reads_;
};

}  // namespace qv::platform
