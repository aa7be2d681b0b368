#include "platform/process/SystemLog.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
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

template <class Number>
void AppendDecimal(std::string& text, Number number) {
  std::array<char, 24> digits;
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
    // How long a send waits for a log reader that has fallen behind (a full queue), at most.
    const timeval wait{0, static_cast<suseconds_t>(kLogWait.count())};
    if (socket_ >= 0) (void)::setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  }

  void Write(std::string_view line) override {
    const pid_t pid = ::getpid();
    SendDatagram(pid, line);
    WriteStandardError(pid, line);
  }

 private:
  static constexpr int kSendBufferOverhead = 32;
  static constexpr std::chrono::microseconds kLogWait{100000};

  void SendDatagram(pid_t pid, std::string_view line) {
    if (socket_ < 0 || addressSize_ == 0) return;
    std::string header = "<13>";
    header.append(name_).push_back('[');
    AppendDecimal(header, pid);
    header.append("]: ");
    // Lines the log did not take are counted, and the count goes out with the next line that
    // it takes.
    const std::uint64_t dropped = dropped_.exchange(0, std::memory_order_relaxed);
    if (dropped > 0) {
      header.push_back('(');
      AppendDecimal(header, dropped);
      header.append(" lines dropped) ");
    }
    if (header.size() >= maxDatagram_) {
      dropped_.fetch_add(dropped + 1, std::memory_order_relaxed);
      return;
    }
    const std::string_view body = CutAtCharacter(line, maxDatagram_ - header.size());
    iovec parts[2] = {{header.data(), header.size()},
                      {const_cast<char*>(body.data()), body.size()}};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_un*>(&address_);
    message.msg_namelen = addressSize_;
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    // By path every time, so a log socket made after the first line is still found. A reader
    // that has fallen behind is waited for up to kLogWait; once one wait has run out, lines are
    // sent without waiting until the log takes one again, so a log that reads nothing costs the
    // writers one wait, not one per line. The line is on standard error whatever happens here.
    const int flags = MSG_NOSIGNAL | (behind_.load(std::memory_order_relaxed) ? MSG_DONTWAIT : 0);
    ssize_t sent;
    do {
      sent = ::sendmsg(socket_, &message, flags);
    } while (sent < 0 && errno == EINTR);
    if (sent >= 0) {
      behind_.store(false, std::memory_order_relaxed);
      return;
    }
    // No log there (no socket, or no reader bound to it): nothing was lost from a log, and a log
    // started later begins afresh. Lines a log refused are counted toward the next one it takes.
    if (errno == ENOENT || errno == ECONNREFUSED) {
      dropped_.fetch_add(dropped, std::memory_order_relaxed);
      return;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) behind_.store(true, std::memory_order_relaxed);
    dropped_.fetch_add(dropped + 1, std::memory_order_relaxed);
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

  std::atomic<std::uint64_t> dropped_{0};  // lines the log has not taken since it last took one
  std::atomic<bool> behind_{false};        // the last send gave up waiting for the log reader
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
