#pragma once
// A Bundles backend for tests: gives the bundles a test has placed at executable paths, and keeps
// the paths it was asked about. Any thread. Put it in place with ScopedBackend<Bundles>.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/process/Bundles.h"
#include "platform/values/PlistValue.h"

namespace qv::platform {

class FakeBundles final : public Bundles {
 public:
  // From now on, a look-up of `executablePath` gives a bundle at `bundlePath` with `info`.
  void Add(const std::string& executablePath, std::string bundlePath, PlistValue info) {
    auto bundle = std::make_shared<const Bundle>(std::move(bundlePath), std::move(info));
    std::lock_guard lock(mutex_);
    bundles_[executablePath] = std::move(bundle);
  }

  // A copy of the executable paths looked up so far, in the order asked.
  std::vector<std::string> LookedUp() const {
    std::lock_guard lock(mutex_);
    return lookedUp_;
  }

  BundleRef CreateWithExecutableIfMightBeBundle(const std::string& executablePath) override {
    std::lock_guard lock(mutex_);
    lookedUp_.push_back(executablePath);
    const auto found = bundles_.find(executablePath);
    return found != bundles_.end() ? found->second : nullptr;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, BundleRef> bundles_;
  std::vector<std::string> lookedUp_;
};

}  // namespace qv::platform
