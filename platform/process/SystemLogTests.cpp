#include "platform/process/SystemLog.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/Backend.h"
#include "platform/process/ProcessInfo.h"
#include "platform/process/Settings.h"
#include "platform/process/SystemLogFake.h"
#include "tests/ChildTest.h"
#include "tests/TestRoot.h"

extern char** environ;

namespace qv::platform {
namespace {

using ::testing::EndsWith;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// A datagram socket bound at $QV_ROOT/dev/log for the length of a test, standing in for the log
// daemon.
class LogSocket {
 public:
  LogSocket() : path_(RootedPath("/dev/log")) {
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A root too deep for a socket address leaves the log unreachable; say so rather than bind
    // somewhere else.
    EXPECT_LT(path_.size(), sizeof address.sun_path) << "QV_ROOT is too long for " << path_;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    bound_ = path_.size() < sizeof address.sun_path &&
             ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~LogSocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }

  bool bound() const { return bound_; }
  int fd() const { return fd_; }

  // The next datagram whole, or "(none)" when none is waiting.
  std::string Receive() const {
    const ssize_t size = ::recv(fd_, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (size < 0) return "(none)";
    std::string datagram(static_cast<std::size_t>(size), '\0');
    ::recv(fd_, datagram.data(), datagram.size(), 0);
    return datagram;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// Standard error sent to a temporary file for the length of a test.
// Standard error through a pipe, as under ctest or a journal: a pipe keeps a write whole only
// up to its buffer's size, so it shows lines cutting into each other where a file would not.
// A thread drains the pipe so writers never wait on it; Text() ends the capture.
class CapturedStandardError {
 public:
  CapturedStandardError() : saved_(::dup(STDERR_FILENO)) {
    int ends[2];
    if (::pipe(ends) != 0) std::abort();
    ::dup2(ends[1], STDERR_FILENO);
    ::close(ends[1]);
    reader_ = std::thread([this, in = ends[0]] {
      char chunk[65536];
      for (;;) {
        const ssize_t n = ::read(in, chunk, sizeof chunk);
        if (n > 0) {
          text_.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          break;
        }
      }
      ::close(in);
    });
  }
  ~CapturedStandardError() { Text(); }

  // Everything written to standard error since the capture began; standard error is itself again.
  const std::string& Text() {
    if (reader_.joinable()) {
      ::dup2(saved_, STDERR_FILENO);  // the pipe's last writer goes, so the reader sees its end
      ::close(saved_);
      reader_.join();
    }
    return text_;
  }

 private:
  int saved_;
  std::string text_;
  std::thread reader_;
};

std::string DatagramHeader() {
  return "<13>" + ProcessName().value_or("") + "[" + std::to_string(::getpid()) + "]: ";
}

std::string StandardErrorTag() {
  return " " + ProcessName().value_or("") + "[" + std::to_string(::getpid()) + ":" +
         std::to_string(::gettid()) + "] ";
}

TEST(SystemLogTest, FakeTakesTheLinesWhileInPlace) {
  FakeSystemLog fake;
  {
    ScopedBackend<SystemLog> inPlace(fake);
    WriteSystemLog("first %d");
    WriteSystemLog("");
  }
  EXPECT_EQ(fake.Lines(), (std::vector<std::string>{"first %d", ""}));
}

// No directive is read, and what a terminal or a log reader would act on is escaped: the line
// stays one line, in the datagram and on standard error alike.
TEST(SystemLogTest, LineReachesTheLogSocketAndStandardErrorAsOneEscapedLine) {
  ASSERT_FALSE(QvRoot().empty());
  LogSocket log;
  ASSERT_TRUE(log.bound());
  const std::string tail(10000, 'x');
  const std::string line = "100%d of %s\n<13>forged[1]: \x1B[2J\xC2\x9B\xFF " + tail;
  const std::string shown = "100%d of %s\\n<13>forged[1]: \\x1B[2J\\u009B\\xFF " + tail;
  CapturedStandardError standardError;

  WriteSystemLog(line);

  EXPECT_EQ(log.Receive(), DatagramHeader() + shown);
  EXPECT_EQ(log.Receive(), "(none)");
  const std::string text = standardError.Text();
  EXPECT_THAT(text.substr(0, 23),
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}"));
  EXPECT_EQ(text.substr(23), StandardErrorTag() + shown + "\n");
}

// Receives datagrams on its own thread, one every `pause`, until `count` have come or none has
// for two seconds; then gives them.
std::vector<std::string> ReceiveSlowly(int fd, std::size_t count, std::chrono::microseconds pause) {
  std::vector<std::string> received;
  pollfd ready{fd, POLLIN, 0};
  while (received.size() < count && ::poll(&ready, 1, 2000) == 1) {
    char datagram[4096];
    const ssize_t n = ::recv(fd, datagram, sizeof datagram, 0);
    if (n < 0) break;
    received.emplace_back(datagram, static_cast<std::size_t>(n));
    std::this_thread::sleep_for(pause);
  }
  return received;
}

// A burst far past what the log socket queues (a handful of datagrams) to a reader that keeps
// up only slowly: the writer waits for it, and every line arrives, in order.
TEST(SystemLogTest, ABurstWaitsForASlowLogReaderAndLosesNothing) {
  ASSERT_FALSE(QvRoot().empty());
  LogSocket log;
  ASSERT_TRUE(log.bound());
  constexpr int kLines = 120;
  CapturedStandardError standardError;
  std::vector<std::string> received;
  std::thread reader(
      [&] { received = ReceiveSlowly(log.fd(), kLines, std::chrono::microseconds(300)); });
  for (int i = 0; i < kLines; ++i) WriteSystemLog("burst line " + std::to_string(i));
  reader.join();

  ASSERT_EQ(received.size(), static_cast<std::size_t>(kLines));
  for (int i = 0; i < kLines; ++i)
    EXPECT_EQ(received[i], DatagramHeader() + "burst line " + std::to_string(i));
  EXPECT_EQ(log.Receive(), "(none)");
}

// A log reader that reads nothing for a while: the lines it did not take are counted, and the
// next line it takes says how many; standard error has every one.
TEST(SystemLogTest, LinesTheLogCouldNotTakeAreCountedInTheNextLineThatGetsThrough) {
  ASSERT_FALSE(QvRoot().empty());
  LogSocket log;
  ASSERT_TRUE(log.bound());
  constexpr int kLines = 40;
  CapturedStandardError standardError;
  for (int i = 0; i < kLines; ++i) WriteSystemLog("unread line " + std::to_string(i));
  std::vector<std::string> queued;
  for (std::string datagram = log.Receive(); datagram != "(none)"; datagram = log.Receive())
    queued.push_back(datagram);
  ASSERT_GT(queued.size(), 0u);
  ASSERT_LT(queued.size(), static_cast<std::size_t>(kLines)) << "the socket took the whole burst";
  for (std::size_t i = 0; i < queued.size(); ++i)
    EXPECT_EQ(queued[i], DatagramHeader() + "unread line " + std::to_string(i));

  WriteSystemLog("read again");
  WriteSystemLog("and again");

  const std::size_t dropped = kLines - queued.size();
  EXPECT_EQ(log.Receive(),
            DatagramHeader() + "(" + std::to_string(dropped) + " lines dropped) read again");
  EXPECT_EQ(log.Receive(), DatagramHeader() + "and again") << "the count is said once";
  const std::string text = standardError.Text();
  for (int i = 0; i < kLines; ++i)
    EXPECT_NE(text.find("] unread line " + std::to_string(i) + "\n"), std::string::npos) << i;
  EXPECT_EQ(text.find("dropped"), std::string::npos) << "standard error lost nothing";
}

TEST(SystemLogTest, MissingLogSocketIsNoErrorAndOneMadeLaterIsReached) {
  ASSERT_FALSE(QvRoot().empty());
  CapturedStandardError standardError;
  WriteSystemLog("before");
  LogSocket log;
  ASSERT_TRUE(log.bound());
  WriteSystemLog("after");

  EXPECT_EQ(log.Receive(), DatagramHeader() + "after");
  EXPECT_EQ(log.Receive(), "(none)");
  const std::string text = standardError.Text();
  EXPECT_THAT(text, StartsWith(text.substr(0, 23) + StandardErrorTag() + "before\n"));
  EXPECT_THAT(text, EndsWith(StandardErrorTag() + "after\n"));
}

// Larger than any datagram the socket takes: the datagram is cut between whole characters, and
// standard error keeps the whole line. Lead-ins of one and of two bytes put the raw limit inside a
// two-byte character for one of the two, whatever the header's length.
TEST(SystemLogTest, OverlongLineIsCutInTheDatagramOnly) {
  ASSERT_FALSE(QvRoot().empty());
  LogSocket log;
  ASSERT_TRUE(log.bound());
  // The datagram limit follows the kernel's default send buffer, so the line is sized from it.
  int sendBuffer = 0;
  socklen_t size = sizeof sendBuffer;
  const int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::getsockopt(probe, SOL_SOCKET, SO_SNDBUF, &sendBuffer, &size), 0);
  ::close(probe);
  for (const std::string leadIn : {"a", "ab"}) {
    std::string line = leadIn;
    for (int i = 0; i < sendBuffer / 2 + 4096; ++i) line += "\xc3\xa9";  // é
    CapturedStandardError standardError;

    WriteSystemLog(line);

    const std::string datagram = log.Receive();
    ASSERT_THAT(datagram, StartsWith(DatagramHeader()));
    const std::string body = datagram.substr(DatagramHeader().size());
    EXPECT_GT(body.size(), 10000u);
    EXPECT_LT(body.size(), line.size());
    EXPECT_EQ((body.size() - leadIn.size()) % 2, 0u) << "cut inside a character";
    EXPECT_EQ(line.compare(0, body.size(), body), 0);
    EXPECT_THAT(standardError.Text(), EndsWith(StandardErrorTag() + line + "\n"));
  }
}

TEST(SystemLogTest, LinesFromManyThreadsStayWholeOnStandardError) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 50;
  constexpr std::size_t kLength = 5000;
  CapturedStandardError standardError;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string line(kLength, static_cast<char>('A' + t));
      for (int i = 0; i < kLinesEach; ++i) WriteSystemLog(line);
    });
  }
  for (std::thread& thread : threads) thread.join();

  const std::string text = standardError.Text();
  int lines = 0;
  for (std::size_t start = 0; start < text.size(); ++lines) {
    const std::size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string_view entry(text.data() + start, end - start);
    ASSERT_GT(entry.size(), kLength);
    const std::string_view body = entry.substr(entry.size() - kLength);
    EXPECT_EQ(body.find_first_not_of(body.front()), std::string_view::npos);
    EXPECT_EQ(entry[entry.size() - kLength - 1], ' ');
    start = end + 1;
  }
  EXPECT_EQ(lines, kThreads * kLinesEach);
}

// The real backend outlives everything: a child process logs from a detached thread that is still
// running while the process exits, and from an exit handler registered before the backend was
// made (so one torn down with the other statics would be gone by then). Its name is long enough
// to live on the heap. Under the address sanitizer a destroyed backend is a use-after-free, and
// the child's exit status says so.
TEST(SystemLogTest, RealBackendStaysUsableWhileTheProcessExits) {
  if (::getenv("QV_TEST_LOG_ACROSS_EXIT") != nullptr) {
    std::atexit([] { SystemLog::Real().Write("logged from an exit handler"); });
    SystemLog::Real().Write("logged before exit");
    std::thread([] {
      for (;;) SystemLog::Real().Write("logged from a detached thread");
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::exit(0);
  }
  ASSERT_FALSE(QvRoot().empty());
  const std::string output = QvRoot() + "/log-across-exit.txt";
  const testing::ChildResult child =
      testing::RunCurrentTestInChild({"QV_TEST_LOG_ACROSS_EXIT=1"}, output,
                                     std::chrono::seconds(60), "a-process-name-of-30-characters");
  std::stringstream written;
  written << std::ifstream(output).rdbuf();
  const std::string text = written.str();
  ASSERT_FALSE(child.hung);
  EXPECT_EQ(child.exitStatus, 0) << text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
  EXPECT_NE(text.find("logged from an exit handler"), std::string::npos);
}

}  // namespace
}  // namespace qv::platform
