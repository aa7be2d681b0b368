#include "tools/varnoc/FolderListing.h"

#include <cerrno>

namespace qv::varnoc {

Expected<std::vector<std::string>> FolderListing::Names() {
  if (!listing_) {
    if (!fd_) return Unexpected(ErrnoText(EBADF));
    listing_.reset(::fdopendir(fd_.get()));
    if (!listing_) return Unexpected(ErrnoText());
    fd_.release();  // the listing's now, closed with it
  }
  ::rewinddir(listing_.get());
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing_.get());
    if (entry == nullptr && errno != 0) return Unexpected(ErrnoText());
    if (entry == nullptr) return names;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

}  // namespace qv::varnoc
