#pragma once
// The store commands' results as the tests compare them.

#include <cstdint>
#include <utility>
#include <vector>

#include "tools/varnoc/StoreCommands.h"

namespace qv::varnoc {

// A command's status and message: Done and "" on success.
template <class T>
StoreError ErrorOf(const Expected<T, StoreError>& result) {
  return result ? StoreError{StoreStatus::Done, {}} : result.error();
}

// Lists `target` as `caller` into *listed (nothing on failure), and gives the status.
inline StoreStatus ListInto(const StoreTarget& target, std::uint32_t caller,
                            std::vector<PlistValue>* listed) {
  Expected<std::vector<PlistValue>, StoreError> result = ListProfiles(target, caller);
  const StoreStatus status = StatusOf(result);
  *listed = result ? std::move(*result) : std::vector<PlistValue>();
  return status;
}

}  // namespace qv::varnoc
