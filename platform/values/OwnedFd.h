#pragma once
// The system's one owned-descriptor type and its one text for an errno value, for every adapter
// and tool that holds a descriptor: a file, a folder, a socket, a pipe.

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace qv {

// A descriptor owned by exactly one holder, closed when it goes. -1 (or a failed open's result)
// holds nothing.
class OwnedFd {
 public:
  OwnedFd() noexcept = default;
  explicit OwnedFd(int fd) noexcept : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~OwnedFd() { Reset(); }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void Reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The system's text for an errno value, the current one by default ("No such file or
// directory"). Safe from any thread, unlike strerror.
inline std::string ErrnoText(int error = errno) { return std::generic_category().message(error); }

}  // namespace qv
