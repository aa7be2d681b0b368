#pragma once
// A SystemLog backend for tests: keeps every line handed to it, from any thread, in the order the
// calls arrived. Put it in place with ScopedBackend<SystemLog>.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/SystemLog.h"

namespace qv::platform {

class FakeSystemLog final : public SystemLog {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }

  // A copy of the lines written so far.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace qv::platform
