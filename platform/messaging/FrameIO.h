#pragma once
// Frames over a connected stream socket: the reading and writing that both ends of a service
// connection share. Internal to the messaging family.

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "platform/messaging/WireFormat.h"
#include "platform/values/Expected.h"
#include "platform/values/OwnedFd.h"

namespace qv::platform::wire {

// Gathers the bytes and descriptors read from one socket and cuts them into frames. Not
// synchronised: one reader at a time.
//
// A frame's descriptors come with the read that brings its first byte (the kernel ends a read
// after the bytes that carried descriptors), so descriptors that arrived no later than a frame's
// last byte and are not among the ones it names were sent with it unnamed: the frame is
// malformed. Nor can more descriptors wait than the frame being read names.
class FrameReader {
 public:
  // A reader that takes at most `maxDescriptors` per frame; with 0, none is ever received (the
  // kernel discards them) and a frame sent with any is malformed.
  explicit FrameReader(std::size_t maxDescriptors = kMaxDescriptors) noexcept
      : maxDescriptors_(maxDescriptors) {}

  enum class Status {
    Frame,     // a frame was taken (Next)
    NeedMore,  // no whole frame yet (Next), or nothing to read now (Fill, non-blocking socket)
    Read,      // bytes were read (Fill)
    Closed,    // the peer closed its end (Fill)
  };
  // How a read went wrong: the socket failed (Fill; why: the errno's text), or what was read
  // cannot be a frame and the connection must be dropped (why: what was wrong with it).
  enum class Failure { Failed, Malformed };
  struct Error {
    Failure failure = Failure::Malformed;
    std::string why;
  };
  using Result = Expected<Status, Error>;

  // One read from `fd` into the buffer, with any descriptors that come along (made close-on-exec
  // by the kernel). Blocks if the socket does. The buffer grows only as far as the frame at its
  // front needs, after that frame's header has been checked.
  Result Fill(int fd);

  // Takes the next whole frame from the buffer, if there is one, with its descriptors. Fails
  // only as Malformed.
  Result Next(FrameHeader& header, Message& message);

  // Descriptors received and not yet handed to a frame.
  std::size_t PendingDescriptors() const noexcept { return descriptors_.size(); }

 private:
  struct Received {
    OwnedFd fd;
    std::uint64_t by;  // the stream offset at the end of the read that brought it
  };

  std::size_t maxDescriptors_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;     // first unread byte
  std::size_t end_ = 0;       // one past the last byte read
  std::uint64_t offset_ = 0;  // the stream offset of buffer_[start_]
  std::deque<Received> descriptors_;
};

// Why a write failed: the errno that ended it (ETIMEDOUT for the time-out), and its text.
struct WriteError {
  int number = 0;
  std::string why;
};
inline Unexpected<WriteError> WriteFailed(int number) {
  return Unexpected(WriteError{number, ErrnoText(number)});
}

// Writes the whole frame to `fd`, the descriptors with its first byte. Writes are retried across
// partial sends and signals; a socket that takes nothing for `timeoutMs` milliseconds (-1:
// forever) fails. Never raises SIGPIPE.
Expected<void, WriteError> WriteFrame(int fd, std::span<const std::uint8_t> frame,
                                      std::span<const int> descriptors, int timeoutMs);

// After a send that failed with errno as it left it: success once the socket takes more (or at
// once after EINTR), ETIMEDOUT when it took nothing for `timeoutMs`, or the error that ends the
// write.
Expected<void, WriteError> WaitToWrite(int fd, int timeoutMs);

// Fills a Unix socket address for `path`; false when the path does not fit one.
bool FillSocketAddress(const std::string& path, sockaddr_un& address, socklen_t& size) noexcept;

}  // namespace qv::platform::wire
