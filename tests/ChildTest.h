#pragma once
// Runs one test of the current test binary again in a child process, for what a process can show
// only once (its first connection to a bus, its first sound) or only about itself (its standard
// error).
//
// The child is this binary, named `name` in its first argument, with --gtest_filter naming the
// test, the parent's environment plus `environment`, standard error to `standardErrorFile` and
// standard output (the test framework's own lines: why a child's test failed) kept in the result.
// The child sees QV_TEST_CHILD set and does the test's real work. A child that has not ended after
// `patience` is killed and reported as hung.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qv::testing {

inline bool InChildTest() { return ::getenv("QV_TEST_CHILD") != nullptr; }

struct ChildResult {
  bool hung = false;
  int exitStatus = -1;  // the child's exit code, or -1 when it did not exit normally
  std::string output;   // what it wrote to standard output
};

inline ChildResult RunCurrentTestInChild(std::vector<std::string> environment,
                                         const std::string& standardErrorFile,
                                         std::chrono::seconds patience = std::chrono::seconds(30),
                                         std::string name = "/proc/self/exe") {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string program = "/proc/self/exe";
  std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  char* argv[] = {name.data(), filter.data(), nullptr};
  environment.emplace_back("QV_TEST_CHILD=1");
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // Standard output goes to an anonymous file, read back once the child has ended: no file is
  // left beside the standard error file (which may well be /dev/null).
  ChildResult result;
  const int output = ::memfd_create("child-stdout", MFD_CLOEXEC);
  if (output < 0) return result;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, standardErrorFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ::close(output);
    return result;
  }

  const auto deadline = std::chrono::steady_clock::now() + patience;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ::close(output);
      result.hung = true;
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  char chunk[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(output, chunk, sizeof chunk, at);
    if (n <= 0) break;
    result.output.append(chunk, static_cast<std::size_t>(n));
    at += n;
  }
  ::close(output);
  return result;
}

}  // namespace qv::testing
