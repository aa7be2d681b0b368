#pragma once
// Facts about the running process and the calling thread.
//
// The free functions below are what the system calls; each forwards to the backend in place
// (Backend<ProcessFacts>), which is the Linux one unless a test has put a fake there. All of them
// may be called from any thread and never fail.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::platform {

class ProcessFacts {
 public:
  virtual ~ProcessFacts() = default;

  virtual std::uint32_t RealUserId() = 0;
  virtual std::uint32_t EffectiveUserId() = 0;
  virtual std::uint32_t ProcessId() = 0;
  virtual std::optional<std::string> ProcessName() = 0;
  virtual std::vector<std::string> LaunchArguments() = 0;
  virtual bool IsMainThread() = 0;
  virtual std::uint32_t KernelThreadNumber() = 0;
  virtual std::vector<std::string> CallStack() = 0;

  // The Linux backend, made once and never torn down.
  static ProcessFacts& Real();
};

// getuid(), geteuid(), getpid(), read afresh on every call.
std::uint32_t RealUserId();
std::uint32_t EffectiveUserId();
std::uint32_t ProcessId();

// The name the process was started as (the last component of its first launch argument, in full),
// else the kernel's name for it; nothing when neither is known.
std::optional<std::string> ProcessName();

// The process's launch arguments in order, the program first, each as the kernel holds it (an
// empty argument stays an empty string). Empty when the kernel has none to give.
std::vector<std::string> LaunchArguments();

// True exactly on the process's initial thread.
bool IsMainThread();

// The kernel's number for the calling thread (its thread id), unique among the live threads of
// the system.
std::uint32_t KernelThreadNumber();

// The calling thread's call stack, innermost frame first: the caller of CallStack() is frame 0.
// One text per frame, "<index># <demangled function> at <file>:<line>" where the debug
// information names the source, else "<index># <function or address> in <module>". The first
// call in the process reads the debug information (about a tenth of a second) and keeps it for
// every thread; later calls cost microseconds. For error paths. Shared libraries loaded after that
// first call are named from their symbols only.
std::vector<std::string> CallStack();

}  // namespace qv::platform
