#pragma once
// A PreferencesStore backend for tests: domains of values set by the test, and a count of the
// calls. Any thread. Put it in place with ScopedBackend<PreferencesStore>.

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/files/PreferencesStore.h"
#include "platform/values/PlistValue.h"

namespace qv::platform {

class FakePreferencesStore final : public PreferencesStore {
 public:
  // Stores value under key in domain; nothing removes the key.
  void Set(std::string_view domain, std::string_view key, PlistValue value) {
    std::lock_guard lock(mutex_);
    auto& values = domains_[std::string(domain)];
    if (value) {
      values[std::string(key)] = std::move(value);
    } else {
      values.erase(std::string(key));
    }
  }
  // How many times CopyValue was called.
  std::size_t Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  PlistValue CopyValue(std::string_view key, std::string_view domain) override {
    std::lock_guard lock(mutex_);
    ++calls_;
    const auto values = domains_.find(std::string(domain));
    if (values == domains_.end()) return {};
    const auto value = values->second.find(std::string(key));
    return value == values->second.end() ? PlistValue() : value->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::string, PlistValue>> domains_;
  std::size_t calls_ = 0;
};

}  // namespace qv::platform
