#pragma once
// Runs the test service (tests/MessagingTestService.cpp) as a child process for the length of a
// scope, and reads the lines it writes. The child inherits the environment (and so QV_ROOT).
// It is killed and reaped when the object goes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/OrdinaryUser.h"

extern char** environ;

namespace qv::testing {

struct ServiceOptions {
  int runAsUid = -1;      // become this user, and the group of the same id, before exec (root)
  int activationFd = -1;  // handed over as descriptor 3 with LISTEN_FDS=1 and LISTEN_PID
};

class ServiceProcess {
 public:
  using Options = ServiceOptions;

  ServiceProcess(const std::string& program, const std::vector<std::string>& arguments,
                 ServiceOptions options = ServiceOptions()) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // Everything the child needs is made before fork: after it only async-signal-safe calls.
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "LISTEN_", 7) != 0) env.push_back(*e);
    }
    char listenFds[] = "LISTEN_FDS=1";
    char listenPid[32] = "LISTEN_PID=";
    if (options.activationFd >= 0) {
      env.push_back(listenFds);
      env.push_back(listenPid);
    }
    env.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      if (options.activationFd >= 0) {
        // dup2 clears close-on-exec on the copy, but does nothing when the socket is 3 already.
        if (options.activationFd == 3) {
          ::fcntl(3, F_SETFD, 0);
        } else {
          ::dup2(options.activationFd, 3);
        }
        char digits[16];
        int n = 0;
        for (pid_t p = ::getpid(); p > 0; p /= 10) digits[n++] = static_cast<char>('0' + p % 10);
        char* at = listenPid + 11;
        while (n > 0) *at++ = digits[--n];
        *at = '\0';
      }
      if (options.runAsUid >= 0) {
        const auto id = static_cast<unsigned>(options.runAsUid);
        if (!BecomeUser(id, id)) ::_exit(126);
      }
      // Never outlive the test, even one that is killed.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::execve(program.c_str(), args.data(), env.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }

  ~ServiceProcess() {
    Kill();
    if (out_ >= 0) ::close(out_);
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Waits up to `timeout` for the next line the service writes to be `line`.
  bool WaitFor(const std::string& line,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const std::size_t end = buffered_.find('\n');
      if (end != std::string::npos) {
        const std::string got = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return got == line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_ < 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[256];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffered_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // SIGKILL, and waits for the end: the service gets no chance to clean up.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  pid_t pid() const noexcept { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffered_;
};

}  // namespace qv::testing
