#pragma once
// The file system as the administrative preferences see it: the modification date of an entry,
// whether an entry exists, and property-list files whose top level is a dictionary.
//
// Paths are taken as given; a caller that names one of the system's fixed absolute paths places
// it under QV_ROOT first (RootedPath, platform/process/Settings.h). A path holding a zero byte
// names no entry: it has no attributes, does not exist and cannot be read. Every call may be made
// from any thread; nothing is cached, so each call sees the file system as it is then.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/values/Expected.h"
#include "platform/values/PlistValue.h"

namespace qv::platform {

// The attribute key under which FileAttributes gives the entry's modification date.
inline constexpr std::string_view NSFileModificationDate = "NSFileModificationDate";

// A time as the file system keeps it: seconds since 1970-01-01 00:00:00 UTC and the nanoseconds
// within that second (0 to 999,999,999).
struct FileTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  friend bool operator==(const FileTime&, const FileTime&) = default;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The modification time of the entry at path itself (a symbolic link's own, not its target's),
  // or nullopt when its attributes cannot be read (no entry, a directory on the way that cannot
  // be searched).
  virtual std::optional<FileTime> ModificationTime(const std::string& path) = 0;
  // Whether an entry of any kind exists at path; a symbolic link counts only when its target
  // exists.
  virtual bool Exists(const std::string& path) = 0;
  // The property list in the regular file at path (following symbolic links), when it reads and
  // its top level is a dictionary: a fixed dictionary. Otherwise why not, in one line without
  // the path.
  virtual Expected<PlistValue> ReadDictionary(const std::string& path) = 0;

  // The Linux backend, made once and never torn down.
  static FileSystem& Real();
};

// The time as a date value. Dates hold seconds since 2001 as a double, which keeps present-day
// times to about a tenth of a microsecond: two modification times that differ give different
// dates unless they are closer than that.
PlistValue DateFromFileTime(const FileTime& time);

// The attributes of the entry at path itself (a symbolic link's own): a fixed dictionary holding
// the modification date under NSFileModificationDate, or nothing when they cannot be read.
// Through Backend<FileSystem>.
PlistValue FileAttributes(const std::string& path);

// Whether an entry exists at path (a symbolic link when its target exists). Through
// Backend<FileSystem>.
bool FileExistsAtPath(const std::string& path);

// The top-level dictionary of the property-list file at path, XML or binary; why not for a
// missing, unreadable or malformed file, one that is not a regular file, or one whose top level
// is another kind. Through Backend<FileSystem>.
Expected<PlistValue> ReadDictionaryFile(const std::string& path);

}  // namespace qv::platform
