#pragma once
// Gives every test process that includes this header a private QV_ROOT, set before main() runs
// and so before anything can read and keep it.
//
// When QV_ROOT is already set to something non-empty (a run that chose its own, or a child that
// a test started), that root is used and left alone. Otherwise a fresh directory under $TMPDIR
// (or /tmp) is made, exported as QV_ROOT, and removed with everything in it when the process
// exits. Tests find the root through QvRoot(), never by a path of their own, so all of a
// process's tests agree on it.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace qv::testing {

class PrivateRoot {
 public:
  PrivateRoot() {
    const char* given = ::getenv("QV_ROOT");
    if (given != nullptr && *given != '\0') return;
    const char* tmp = ::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/qv-root-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    made_ = pattern;
    // Open to every user, as the real root is: the service reads a user's folder as that user.
    ::chmod(made_.c_str(), 0755);
    ::setenv("QV_ROOT", made_.c_str(), 1);
  }
  ~PrivateRoot() {
    std::error_code ignored;
    if (!made_.empty()) std::filesystem::remove_all(made_, ignored);
  }
  PrivateRoot(const PrivateRoot&) = delete;
  PrivateRoot& operator=(const PrivateRoot&) = delete;

 private:
  std::string made_;
};

inline PrivateRoot privateRoot;

}  // namespace qv::testing
