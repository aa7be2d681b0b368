#pragma once
// The one way the store's readers hold a folder open and list it, and tell its profile files.

#include <dirent.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/values/Expected.h"
#include "platform/values/OwnedFd.h"

namespace qv::varnoc {

// A folder held open: its descriptor, for openat and fstatat, and its names, listed through that
// same descriptor (which the listing then holds), so that listing takes no second descriptor.
class FolderListing {
 public:
  FolderListing() = default;
  explicit FolderListing(OwnedFd folder) noexcept : fd_(std::move(folder)) {}

  int get() const noexcept { return listing_ ? ::dirfd(listing_.get()) : fd_.get(); }
  explicit operator bool() const noexcept { return get() >= 0; }

  // The names in the folder, "." and ".." left out, in the order the folder gives them, from its
  // start at every call. On failure, why (ErrnoText).
  Expected<std::vector<std::string>> Names();
  // The same names, each given to `take` as it is read, without a copy being kept.
  Expected<void> EachName(const std::function<void(std::string_view name)>& take);

 private:
  struct CloseListing {
    void operator()(DIR* listing) const noexcept { ::closedir(listing); }
  };
  OwnedFd fd_;  // until it is listed
  std::unique_ptr<DIR, CloseListing> listing_;
};

// Whether a name in a store folder is a profile file's: "*.plist", not beginning with "." (what
// begins with "." is a change's temporary file, or hidden).
inline bool IsProfileFileName(std::string_view name) {
  return !name.starts_with(".") && name.ends_with(".plist");
}

}  // namespace qv::varnoc
