#include "platform/process/ProcessInfo.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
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

// One libbacktrace state for the whole process, made at the first call stack and kept: it reads
// the debug information once, and may be used from any number of threads at once. (A state per
// thread would read it again, and keep it, for every thread that takes a stack.)
backtrace_state* SharedBacktraceState() {
  static backtrace_state* const state = backtrace_create_state(
      nullptr, /*threaded=*/1, [](void*, const char*, int) {}, nullptr);
  return state;
}

std::string Demangled(const char* name) {
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> plain(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string(name);
}

struct Frame {
  std::uintptr_t pc;
  std::string function;  // demangled; empty when unknown
  std::string file;      // empty when the debug information does not name it
  int line = 0;
};

// The frame's text: "<function> at <file>:<line>" where the debug information names the source,
// else "<function or address> in <module>".
std::string FrameText(const Frame& frame) {
  std::string function = frame.function;
  if (!frame.file.empty())
    return (function.empty() ? std::string("??") : function) + " at " + frame.file + ":" +
           std::to_string(frame.line);
  Dl_info info{};
  const bool found = ::dladdr(reinterpret_cast<void*>(frame.pc), &info) != 0;
  if (function.empty() && found && info.dli_sname != nullptr) function = Demangled(info.dli_sname);
  if (function.empty()) {
    char address[2 + 16 + 1];
    std::snprintf(address, sizeof address, "0x%zx", static_cast<std::size_t>(frame.pc));
    function = address;
  }
  return function + " in " + (found && info.dli_fname != nullptr ? info.dli_fname : "??");
}

// True for the frames of the stack-taking machinery: this file's CallStack functions, whose
// demangled names may carry an ABI tag ("qv::platform::CallStack[abi:cxx11]()").
bool IsOwnFrame(std::string_view name) {
  for (std::string_view own :
       {std::string_view("qv::platform::CallStack"),
        std::string_view("qv::platform::(anonymous namespace)::RealProcessFacts::CallStack")}) {
    if (name.starts_with(own) && name.size() > own.size() &&
        (name[own.size()] == '(' || name[own.size()] == '['))
      return true;
  }
  return false;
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
    backtrace_state* state = SharedBacktraceState();
    std::vector<std::uintptr_t> pcs;
    if (state != nullptr) {
      backtrace_simple(
          state, 0,
          [](void* data, std::uintptr_t pc) {
            // The walk ends with an all-ones address where the unwinder found no caller.
            if (pc != UINTPTR_MAX) static_cast<std::vector<std::uintptr_t>*>(data)->push_back(pc);
            return 0;
          },
          [](void*, const char*, int) {}, &pcs);
    }
    std::vector<Frame> frames;
    for (std::uintptr_t pc : pcs) {
      // One entry per function at this address: the inlined ones first, the function that holds
      // them last. The debug information may give that last one only its short name, so it is
      // named from the symbol table, as the linker knows it.
      const std::size_t start = frames.size();
      backtrace_pcinfo(
          state, pc,
          [](void* data, std::uintptr_t at, const char* file, int line, const char* function) {
            static_cast<std::vector<Frame>*>(data)->push_back(
                {at, function != nullptr ? Demangled(function) : std::string(),
                 file != nullptr ? file : std::string(), line});
            return 0;
          },
          [](void*, const char*, int) {}, &frames);
      if (frames.size() == start) frames.push_back({pc, {}, {}, 0});
      std::string symbol;
      backtrace_syminfo(
          state, pc,
          [](void* data, std::uintptr_t, const char* name, std::uintptr_t, std::uintptr_t) {
            if (name != nullptr) *static_cast<std::string*>(data) = Demangled(name);
          },
          [](void*, const char*, int) {}, &symbol);
      if (!symbol.empty()) frames.back().function = symbol;
    }
    std::size_t first = 0;
    while (first < frames.size() && first < 3 && IsOwnFrame(frames[first].function)) ++first;
    std::vector<std::string> texts;
    texts.reserve(frames.size() - first);
    for (std::size_t i = first; i < frames.size(); ++i)
      texts.push_back(std::to_string(i - first) + "# " + FrameText(frames[i]));
    return texts;
  }
};

}  // namespace

ProcessFacts& ProcessFacts::Real() {
  // Never destroyed: a thread may still reach the backend while the process exits.
  static auto* const real = new RealProcessFacts;
  return *real;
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
