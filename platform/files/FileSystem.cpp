#include "platform/files/FileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include "platform/Backend.h"
#include "platform/plist/PlistFile.h"
#include "platform/values/OwnedFd.h"

namespace qv::platform {
namespace {

// Seconds from 1970-01-01 to 2001-01-01, the epoch of date values.
constexpr std::int64_t kUnixToReferenceDate = 978307200;

// A std::string with a zero byte inside would be cut short by the system call and name another
// entry; such a path names none.
bool IsNameable(const std::string& path) noexcept {
  return !path.empty() && path.find('\0') == std::string::npos;
}

class RealFileSystem final : public FileSystem {
 public:
  std::optional<FileTime> ModificationTime(const std::string& path) override {
    struct stat info {};
    if (!IsNameable(path) || ::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return FileTime{info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
  }

  bool Exists(const std::string& path) override {
    struct stat info {};
    return IsNameable(path) && ::stat(path.c_str(), &info) == 0;
  }

  Expected<PlistValue> ReadDictionary(const std::string& path) override {
    Expected<PlistValue> value = Read(path);
    if (value && !value->IsExactly(PlistKind::Dictionary)) {
      return Unexpected("the top level is " + std::string(value->KindName()) + ", not Dictionary");
    }
    return value;
  }

 private:
  // Only a regular file is read. Opening without blocking keeps a FIFO placed at the path from
  // holding the caller (and every look-up queued behind it) until some writer comes along.
  static Expected<PlistValue> Read(const std::string& path) {
    if (!IsNameable(path)) return Unexpected(ErrnoText(ENOENT));
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Unexpected(ErrnoText(errno));
    Expected<PlistValue> value = ReadOpen(fd);
    ::close(fd);
    return value;
  }

  static Expected<PlistValue> ReadOpen(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return Unexpected(ErrnoText(errno));
    if (!S_ISREG(info.st_mode)) {
      return Unexpected(S_ISDIR(info.st_mode) ? ErrnoText(EISDIR) : "not a regular file");
    }
    return ReadPlistFromFile(fd);
  }
};

}  // namespace

FileSystem& FileSystem::Real() {
  // Never destroyed: a thread may still reach the backend while the process exits.
  static auto* const real = new RealFileSystem;
  return *real;
}

PlistValue DateFromFileTime(const FileTime& time) {
  // The whole seconds are moved to the date epoch in integers first, so the only rounding is
  // the one of the final sum.
  return PlistValue::Date(static_cast<double>(time.seconds - kUnixToReferenceDate) +
                          static_cast<double>(time.nanoseconds) * 1e-9);
}

PlistValue FileAttributes(const std::string& path) {
  const std::optional<FileTime> modified = Backend<FileSystem>::Get().ModificationTime(path);
  if (!modified) return {};
  return PlistValue::Dictionary({{NSFileModificationDate, DateFromFileTime(*modified)}});
}

bool FileExistsAtPath(const std::string& path) { return Backend<FileSystem>::Get().Exists(path); }

Expected<PlistValue> ReadDictionaryFile(const std::string& path) {
  return Backend<FileSystem>::Get().ReadDictionary(path);
}

}  // namespace qv::platform
