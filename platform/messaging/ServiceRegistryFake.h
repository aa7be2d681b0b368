#pragma once
// A ServiceRegistry backend for tests: answers each name with the result a test gave it (not
// registered when none), and keeps the names asked about. Any thread. Put it in place with
// ScopedBackend<ServiceRegistry>.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/messaging/ServiceRegistry.h"

namespace qv::platform {

class FakeServiceRegistry final : public ServiceRegistry {
 public:
  void Answer(const std::string& name, ServiceLookUp result) {
    std::lock_guard lock(mutex_);
    answers_[name] = result;
  }
  void Register(const std::string& name) { Answer(name, {kServiceLookUpSuccess, 7}); }

  std::vector<std::string> LookedUp() const {
    std::lock_guard lock(mutex_);
    return lookedUp_;
  }

  ServiceLookUp LookUp(std::string_view name) override {
    std::lock_guard lock(mutex_);
    lookedUp_.emplace_back(name);
    const auto found = answers_.find(std::string(name));
    return found != answers_.end() ? found->second : ServiceLookUp{};
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ServiceLookUp> answers_;
  std::vector<std::string> lookedUp_;
};

}  // namespace qv::platform
