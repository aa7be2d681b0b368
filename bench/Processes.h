#pragma once
// Whole-process benchmarks: a program started with its standard output and error on /dev/null,
// or with its standard output read through a pipe to its end, as a shell pipeline reads it.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/Settings.h"

extern char** environ;

namespace qv::bench {

// Starts arguments[0] (looked up in PATH when it has no slash) with the process's environment,
// each of `settings` ("NAME=value") put in place of its variable, and standard output on `out`
// (/dev/null when -1); its pid, or -1 when it could not be started.
inline pid_t Spawn(const std::vector<std::string>& arguments, int out,
                   const std::vector<std::string>& settings = {}) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> env;
  for (const std::string& setting : settings) env.push_back(const_cast<char*>(setting.c_str()));
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string_view name(*variable, std::strcspn(*variable, "="));
    bool replaced = false;
    for (const std::string& setting : settings)
      replaced = replaced || (setting.size() > name.size() && setting.starts_with(name) &&
                              setting[name.size()] == '=');
    if (!replaced) env.push_back(*variable);
  }
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

inline pid_t SpawnQuiet(const std::vector<std::string>& arguments) { return Spawn(arguments, -1); }

// Runs the program to its end; its wait status, or -1 when it could not be started.
inline int RunToExit(const std::vector<std::string>& arguments) {
  const pid_t pid = SpawnQuiet(arguments);
  int status = -1;
  if (pid > 0) ::waitpid(pid, &status, 0);
  return status;
}

// Where a varnoc daemon started with QV_ROOT=root listens: its service's socket in the system
// namespace, as platform::ServiceSocketPath names it, for a root other than this process's own
// QV_ROOT (the ready-made server's).
inline std::filesystem::path DaemonSocket(const std::filesystem::path& root) {
  return root / "run" / (ManagementClientDomain() + ".daemon.sock");
}

// A fresh folder for a whole-process benchmark, made under the temporary folder: top/root, made
// QV_ROOT with its run/, and top/no-plugins, an empty plug-ins folder. False when it cannot be
// made.
struct ProcessSandbox {
  std::filesystem::path top, root, empty;
};
inline bool MakeProcessSandbox(const std::string& prefix, ProcessSandbox* box) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return false;
  box->top = pattern;
  box->root = box->top / "root";
  box->empty = box->top / "no-plugins";
  std::filesystem::create_directories(box->root / "run");
  std::filesystem::create_directories(box->empty);
  return ::setenv("QV_ROOT", box->root.c_str(), 1) == 0;
}

// Makes `folder` an XDG_RUNTIME_DIR of this process's own (its user's alone, as the messaging
// layer wants one) and exports it, so programs started from now on use it; no agent is there.
inline void MakeRuntimeFolder(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
}

// How a run through a pipe ended.
struct PipedRun {
  int status = -1;        // the wait status, -1 when it could not be started
  std::size_t bytes = 0;  // what it wrote to standard output
  long peakKiB = 0;       // its peak resident memory
  bool Succeeded() const { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Runs the program to its end with its standard output read through a pipe and thrown away;
// `settings` as for Spawn.
inline PipedRun RunThroughPipe(const std::vector<std::string>& arguments,
                               const std::vector<std::string>& settings = {}) {
  PipedRun run;
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return run;
  const pid_t pid = Spawn(arguments, pipe[1], settings);
  ::close(pipe[1]);
  static thread_local std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(pipe[0], buffer.data(), buffer.size());
    if (n <= 0) break;
    run.bytes += static_cast<std::size_t>(n);
  }
  ::close(pipe[0]);
  rusage usage{};
  if (pid > 0 && ::wait4(pid, &run.status, 0, &usage) == pid) run.peakKiB = usage.ru_maxrss;
  return run;
}

}  // namespace qv::bench
