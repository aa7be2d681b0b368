#pragma once
// A fresh folder for one test's files, made under the test process's private root when it has one
// (tests/TestRoot.h), else under $TMPDIR or /tmp, and removed with everything in it when the
// object goes. Its name begins with `prefix` and ends in a random part (mkdtemp), so tests that
// run at once never share one. Path() is empty when it could not be made.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace qv::testing {

class TempFolder {
 public:
  explicit TempFolder(std::string_view prefix) {
    const char* root = ::getenv("QV_ROOT");
    const char* tmp = ::getenv("TMPDIR");
    const char* base = root != nullptr && *root == '/' ? root
                       : tmp != nullptr && *tmp == '/' ? tmp
                                                       : "/tmp";
    std::string pattern = std::string(base) + "/" + std::string(prefix) + "-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& Path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace qv::testing
