#include "tools/varnoc/FolderListing.h"

#include <cerrno>

namespace qv::varnoc {

Expected<void> FolderListing::EachName(const std::function<void(std::string_view name)>& take) {
  if (!listing_) {
    if (!fd_) return Unexpected(ErrnoText(EBADF));
    listing_.reset(::fdopendir(fd_.get()));
    if (!listing_) return Unexpected(ErrnoText());
    fd_.release();  // the listing's now, closed with it
  }
  ::rewinddir(listing_.get());
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing_.get());
    if (entry == nullptr && errno != 0) return Unexpected(ErrnoText());
    if (entry == nullptr) return {};
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") take(name);
  }
}

Expected<std::vector<std::string>> FolderListing::Names() {
  std::vector<std::string> names;
  Expected<void> listed = EachName([&](std::string_view name) { names.emplace_back(name); });
  if (!listed) return Unexpected(std::move(listed).error());
  return names;
}

}  // namespace qv::varnoc
