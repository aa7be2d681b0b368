#pragma once
// The user a test runs a process as when that process must not be root: the system's "nobody"
// (uid 65534, with the overflow group), which every Linux system has and which owns nothing.

#include <grp.h>
#include <sys/types.h>
#include <unistd.h>

namespace qv::testing {

inline constexpr uid_t kNobodyUid = 65534;
inline constexpr gid_t kNobodyGid = 65534;

// Makes the calling process that user for good: no supplementary groups, then the group, then the
// user (real, effective and saved ids alike). Only system calls, so a forked child may call it
// before exec. False when a step fails, as it does for a caller that is not root.
inline bool BecomeUser(uid_t uid, gid_t gid) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 &&
         ::setresuid(uid, uid, uid) == 0;
}

}  // namespace qv::testing
