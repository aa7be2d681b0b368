#pragma once
// A ProcessFacts backend for tests: every fact is a field the test sets before it puts the fake
// in place with ScopedBackend<ProcessFacts>. Fields must not change while other threads read them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/ProcessInfo.h"

namespace qv::platform {

struct FakeProcessFacts final : ProcessFacts {
  std::uint32_t realUserId = 501;
  std::uint32_t effectiveUserId = 501;
  std::uint32_t processId = 4242;
  std::optional<std::string> processName = "qvreport";
  std::vector<std::string> launchArguments = {"/usr/bin/qvreport"};
  bool isMainThread = true;
  std::uint32_t kernelThreadNumber = 0x1f03;
  std::vector<std::string> callStack = {"0# qv::Caller() at Caller.cpp:1"};

  std::uint32_t RealUserId() override { return realUserId; }
  std::uint32_t EffectiveUserId() override { return effectiveUserId; }
  std::uint32_t ProcessId() override { return processId; }
  std::optional<std::string> ProcessName() override { return processName; }
  std::vector<std::string> LaunchArguments() override { return launchArguments; }
  bool IsMainThread() override { return isMainThread; }
  std::uint32_t KernelThreadNumber() override { return kernelThreadNumber; }
  std::vector<std::string> CallStack() override { return callStack; }
};

}  // namespace qv::platform
