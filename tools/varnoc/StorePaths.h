#pragma once
// Where the profile store and its trust store are (docs/profile-store.md), under QV_ROOT
// (RootedPath, platform/process/Settings.h):
//   /var/lib/varnoc/profiles              the store's root
//   /var/lib/varnoc/profiles/device       profiles of the whole device
//   /var/lib/varnoc/profiles/users/<uid>  profiles of one user, by user id
//   /etc/qv/trust                         the certificates signed profiles are verified against

#include <cstdint>
#include <string>

#include "platform/process/Settings.h"

namespace qv::varnoc {

inline std::string StoreRoot() { return RootedPath("/var/lib/varnoc/profiles"); }
inline std::string DeviceStoreFolder() { return StoreRoot() + "/device"; }
// The folder that holds the users' folders.
inline std::string UsersStoreFolder() { return StoreRoot() + "/users"; }
inline std::string UserStoreFolder(std::uint32_t uid) {
  return UsersStoreFolder() + "/" + std::to_string(uid);
}
inline std::string TrustFolder() { return RootedPath("/etc/qv/trust"); }

}  // namespace qv::varnoc
