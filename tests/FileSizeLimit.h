#pragma once
// Runs a call while this process may make files of at most `bytes` bytes, so that a write past
// them fails (EFBIG) as on a full disk; the limit and the signal's handling are put back after.

#include <signal.h>
#include <sys/resource.h>

#include <utility>

namespace qv::testing {

template <class Call>
auto WithFileSizeLimit(rlim_t bytes, Call&& call) {
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = bytes;
  // A write past the limit raises SIGXFSZ, which would end the process; ignored, it fails.
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto result = std::forward<Call>(call)();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);
  return result;
}

}  // namespace qv::testing
