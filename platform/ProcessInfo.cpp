#include "platform/ProcessInfo.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <boost/stacktrace.hpp>
#include <string_view>

#include "platform/Backend.h"

namespace qv::platform {
namespace {

// The whole of a small /proc file; empty when it cannot be read.
std::string ReadProcFile(const char* path) {
  std::string contents;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return contents;
  std::array<char, 4096> chunk;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n > 0) {
      contents.append(chunk.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return contents;
}

// True for the frame of platform::CallStack() itself, whose demangled name may carry an ABI tag:
// "qv::platform::CallStack[abi:cxx11]()".
bool IsForwardingFrame(std::string_view name) {
  constexpr std::string_view kName = "qv::platform::CallStack";
  return name.starts_with(kName) && name.size() > kName.size() &&
         (name[kName.size()] == '(' || name[kName.size()] == '[');
}

class RealProcessFacts final : public ProcessFacts {
 public:
  std::uint32_t RealUserId() override { return ::getuid(); }
  std::uint32_t EffectiveUserId() override { return ::geteuid(); }
  std::uint32_t ProcessId() override { return static_cast<std::uint32_t>(::getpid()); }

  std::optional<std::string> ProcessName() override {
    // glibc keeps the basename of argv[0] untruncated; the kernel's comm is cut to 15 bytes and
    // serves only when argv[0] was empty.
    if (*program_invocation_short_name != '\0') return program_invocation_short_name;
    std::string comm = ReadProcFile("/proc/self/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm.empty()) return std::nullopt;
    return comm;
  }

  std::vector<std::string> LaunchArguments() override {
    // Each argument ends in a NUL. A process that rewrote its argument area may leave the last
    // one unterminated; it still counts.
    const std::string cmdline = ReadProcFile("/proc/self/cmdline");
    std::vector<std::string> arguments;
    std::string_view rest(cmdline);
    while (!rest.empty()) {
      const std::size_t end = rest.find('\0');
      arguments.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    return arguments;
  }

  bool IsMainThread() override { return ::gettid() == ::getpid(); }
  std::uint32_t KernelThreadNumber() override { return static_cast<std::uint32_t>(::gettid()); }

  std::vector<std::string> CallStack() override {
    // boost skips its own frames, so frame 0 is this function and frame 1 the forwarding
    // platform::CallStack(), unless the compiler made that forward a tail call; name it to know.
    const boost::stacktrace::stacktrace trace;
    std::vector<std::string> frames;
    frames.reserve(trace.size());
    std::size_t skip = 1;
    if (trace.size() > 1 && IsForwardingFrame(trace[1].name())) skip = 2;
    for (std::size_t i = skip; i < trace.size(); ++i) {
      frames.push_back(std::to_string(i - skip) + "# " + boost::stacktrace::to_string(trace[i]));
    }
    return frames;
  }
};

}  // namespace

ProcessFacts& ProcessFacts::Real() {
  static RealProcessFacts real;
  return real;
}

std::uint32_t RealUserId() { return Backend<ProcessFacts>::Get().RealUserId(); }
std::uint32_t EffectiveUserId() { return Backend<ProcessFacts>::Get().EffectiveUserId(); }
std::uint32_t ProcessId() { return Backend<ProcessFacts>::Get().ProcessId(); }
std::optional<std::string> ProcessName() { return Backend<ProcessFacts>::Get().ProcessName(); }
std::vector<std::string> LaunchArguments() {
  return Backend<ProcessFacts>::Get().LaunchArguments();
}
bool IsMainThread() { return Backend<ProcessFacts>::Get().IsMainThread(); }
std::uint32_t KernelThreadNumber() { return Backend<ProcessFacts>::Get().KernelThreadNumber(); }
std::vector<std::string> CallStack() { return Backend<ProcessFacts>::Get().CallStack(); }

}  // namespace qv::platform
