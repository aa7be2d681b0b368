#include "platform/process/SystemLog.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <ctime>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/Backend.h"
#include "platform/process/ProcessInfo.h"
#include "platform/process/Settings.h"
#include "platform/values/Utf8.h"

namespace qv::platform {
namespace {

void AppendDecimal(std::string& text, pid_t number) {
  std::array<char, 16> digits;
  const auto end = std::to_chars(digits.begin(), digits.end(), number).ptr;
  text.append(digits.begin(), end);
}

class RealSystemLog final : public SystemLog {
 public:
  RealSystemLog()
      // The real facts, not the backend in place: a fake present at first use must not be kept
      // for the life of the process.
      : name_(ProcessFacts::Real().ProcessName().value_or("")),
        socket_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const std::string path = RootedPath("/dev/log");
    if (path.size() < sizeof(address_.sun_path)) {
      address_.sun_family = AF_UNIX;
      std::memcpy(address_.sun_path, path.c_str(), path.size() + 1);
      addressSize_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    }
    // A unix datagram is refused when it exceeds the sender's buffer less a small overhead.
    int sendBuffer = 0;
    socklen_t size = sizeof sendBuffer;
    if (socket_ >= 0 && ::getsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &sendBuffer, &size) == 0 &&
        sendBuffer > kSendBufferOverhead) {
      maxDatagram_ = static_cast<std::size_t>(sendBuffer - kSendBufferOverhead);
    }
  }

  void Write(std::string_view line) override {
    const pid_t pid = ::getpid();
    SendDatagram(pid, line);
    WriteStandardError(pid, line);
  }

 private:
  static constexpr int kSendBufferOverhead = 32;

  void SendDatagram(pid_t pid, std::string_view line) const {
    if (socket_ < 0 || addressSize_ == 0) return;
    std::string header = "<13>";
    header.append(name_).push_back('[');
    AppendDecimal(header, pid);
    header.append("]: ");
    if (header.size() >= maxDatagram_) return;
    const std::string_view body = CutAtCharacter(line, maxDatagram_ - header.size());
    iovec parts[2] = {{header.data(), header.size()},
                      {const_cast<char*>(body.data()), body.size()}};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_un*>(&address_);
    message.msg_namelen = addressSize_;
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    // By path every time, so a log socket made after the first line is still found. Never wait
    // for a log reader that has fallen behind: the line is on standard error anyway. No failure
    // is worth more than this one attempt.
    (void)::sendmsg(socket_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  }

  void WriteStandardError(pid_t pid, std::string_view line) const {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    std::array<char, 32> stamp;
    const std::size_t stampLength =
        std::strftime(stamp.data(), stamp.size(), "%Y-%m-%d %H:%M:%S.", &local);
    const auto milliseconds = static_cast<int>(now.tv_nsec / 1000000);

    // One buffer and one write, so lines written by several threads at once stay whole.
    std::string text;
    text.reserve(stampLength + 4 + name_.size() + 24 + line.size() + 1);
    text.append(stamp.data(), stampLength);
    text.push_back(static_cast<char>('0' + milliseconds / 100));
    text.push_back(static_cast<char>('0' + milliseconds / 10 % 10));
    text.push_back(static_cast<char>('0' + milliseconds % 10));
    text.push_back(' ');
    text.append(name_).push_back('[');
    AppendDecimal(text, pid);
    text.push_back(':');
    AppendDecimal(text, ::gettid());
    text.append("] ").append(line).push_back('\n');
    // One write is whole only up to the pipe buffer's size (a pipe or socket on standard error:
    // ctest, a journal, a tee); past it, and through a short write, lines from other threads
    // would cut in. So lines go out one at a time.
    std::string_view rest(text);
    std::lock_guard lock(stderrLock_);
    while (!rest.empty()) {
      const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
      if (written > 0) {
        rest.remove_prefix(static_cast<std::size_t>(written));
      } else if (written == 0 || errno != EINTR) {
        break;
      }
    }
  }

  mutable std::mutex stderrLock_;
  const std::string name_;
  const int socket_;
  sockaddr_un address_{};
  socklen_t addressSize_ = 0;
  std::size_t maxDatagram_ = 2048;  // what every syslog reader takes, should the query fail
};

}  // namespace

SystemLog& SystemLog::Real() {
  // Never destroyed: a thread may still reach the backend while the process exits.
  static auto* const real = new RealSystemLog;
  return *real;
}

void WriteSystemLog(std::string_view line) {
  if (!NeedsEscaping(line)) {
    Backend<SystemLog>::Get().Write(line);
    return;
  }
  Backend<SystemLog>::Get().Write(EscapedText(line));
}

}  // namespace qv::platform
