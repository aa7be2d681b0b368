#pragma once
// Private message buses for tests and benchmarks: a dbus-daemon of the caller's own, started from
// one of the configurations in tests/ (session-bus.conf for a user's session bus, system-bus.conf
// for a stand-in system bus with the system bus's rules), listening on a socket in a fresh
// directory that is removed with it: under $QV_ROOT when that is set, else under $TMPDIR or /tmp.
//
// The daemon is stopped (SIGTERM, then waited for) when the PrivateBus goes, and is sent SIGTERM
// by the kernel if the thread that started it dies first (a crash, a kill by the test runner), so
// no daemon outlives its test. Its own messages go to a file in its directory, not to the test's
// standard error. Needs QV_TESTS_DIR, the path of tests/, defined at compile time.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "tests/TempFolder.h"

namespace qv::testing {

class PrivateBus {
 public:
  // `config` is "session-bus.conf" or "system-bus.conf". Running() tells whether it came up.
  explicit PrivateBus(const std::string& config) {
    // The folder is under the test's private root when it has one (tests/TestRoot.h), which
    // goes with the process that made it, even when a test's child with a bus of its own is
    // killed.
    if (directory_.empty()) return;
    const std::string configArgument = "--config-file=" QV_TESTS_DIR "/" + config;
    const std::string addressArgument = "--address=unix:path=" + directory_ + "/socket";
    const std::string log = directory_ + "/daemon.log";
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(1);  // the parent went before the line above took hold
      ::dup2(ready[1], 3);                    // without close-on-exec: the daemon writes there
      const int devnull = ::open("/dev/null", O_RDWR);
      const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(devnull, STDIN_FILENO);
      ::dup2(logFd, STDOUT_FILENO);
      ::dup2(logFd, STDERR_FILENO);
      ::execlp("dbus-daemon", "dbus-daemon", "--nofork", "--nopidfile", configArgument.c_str(),
               addressArgument.c_str(), "--print-address=3", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ready[1]);
    if (pid_ > 0) address_ = ReadAddress(ready[0]);
    ::close(ready[0]);
  }

  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool Running() const { return !address_.empty(); }
  // The bus's address for DBUS_SESSION_BUS_ADDRESS and its kin; empty when it did not come up.
  const std::string& Address() const { return address_; }
  // What the daemon said, for a test that fails to reach it.
  std::string Log() const {
    std::ostringstream text;
    text << std::ifstream(directory_ + "/daemon.log").rdbuf();
    return text.str();
  }

 private:
  // The line the daemon prints once it listens, read within ten seconds.
  static std::string ReadAddress(int fd) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char chunk[256];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return {};
      line.append(chunk, static_cast<std::size_t>(n));
    }
    return line.substr(0, line.find('\n'));
  }

  const TempFolder folder_{"qv-bus"};  // removed after the daemon has been stopped
  const std::string directory_ = folder_.Path().string();
  std::string address_;
  pid_t pid_ = -1;
};

}  // namespace qv::testing
