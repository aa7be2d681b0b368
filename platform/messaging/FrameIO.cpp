#include "platform/messaging/FrameIO.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qv::platform::wire {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// Descriptors that arrived ahead of their frames' headers; more than a few frames' worth means
// the peer is sending descriptors for nothing.
constexpr std::size_t kMaxPendingDescriptors = 2 * kMaxDescriptors;

Unexpected<FrameReader::Error> Malformed(std::string why) {
  return Unexpected(FrameReader::Error{FrameReader::Failure::Malformed, std::move(why)});
}

}  // namespace

FrameReader::Result FrameReader::Fill(int fd) {
  // Room for at least the frame at the front, whose header (once read) has been checked, so the
  // buffer never grows past one frame's limit for what a peer claims.
  std::size_t wanted = kReadChunk;
  if (end_ - start_ >= kHeaderSize) {
    FrameHeader header;
    if (Expected<void> sound = ParseFrameHeader({buffer_.data() + start_, end_ - start_}, header);
        !sound) {
      return Malformed(std::move(sound).error());
    }
    wanted = std::max(wanted, kHeaderSize + header.bodyLength - (end_ - start_));
  }
  if (start_ > 0 && buffer_.size() - end_ < wanted) {
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (buffer_.size() - end_ < wanted) buffer_.resize(end_ + wanted);

  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)];
  iovec iov{buffer_.data() + end_, buffer_.size() - end_};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (maxDescriptors_ > 0) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * std::min(maxDescriptors_, kMaxDescriptors));
  }
  ssize_t n;
  do {
    n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Status::NeedMore;
    return Unexpected(Error{Failure::Failed, ErrnoText()});
  }
  // Descriptors are taken into ownership before anything else is looked at, so every path below
  // closes them.
  const std::uint64_t by = offset_ + (end_ - start_) + static_cast<std::size_t>(n);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int received;
      std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      descriptors_.push_back({OwnedFd(received), by});
    }
  }
  if ((msg.msg_flags & MSG_CTRUNC) != 0) {
    return Malformed(maxDescriptors_ == 0 ? "descriptors sent to a service that takes none"
                                          : "more descriptors than a frame may carry");
  }
  if (descriptors_.size() > kMaxPendingDescriptors) {
    return Malformed("descriptors sent without frames");
  }
  if (n == 0) return Status::Closed;
  end_ += static_cast<std::size_t>(n);
  return Status::Read;
}

FrameReader::Result FrameReader::Next(FrameHeader& header, Message& message) {
  const std::size_t buffered = end_ - start_;
  if (buffered < kHeaderSize) {
    if (descriptors_.size() > maxDescriptors_) {
      return Malformed("descriptors sent without frames");
    }
    return Status::NeedMore;
  }
  if (Expected<void> sound = ParseFrameHeader({buffer_.data() + start_, buffered}, header);
      !sound) {
    return Malformed(std::move(sound).error());
  }
  if (header.descriptorCount > maxDescriptors_) {
    return Malformed(maxDescriptors_ == 0 ? "descriptors sent to a service that takes none"
                                          : "more descriptors than a frame may carry");
  }
  const std::uint64_t frameEnd = offset_ + kHeaderSize + header.bodyLength;
  if (buffered - kHeaderSize < header.bodyLength) {
    if (descriptors_.size() > header.descriptorCount) {
      return Malformed("descriptors sent with a frame that does not name them");
    }
    return Status::NeedMore;
  }
  if (descriptors_.size() < header.descriptorCount) {
    return Malformed("descriptors missing from a frame");
  }
  // Whatever waits beyond what this frame names and came no later than its end came with it.
  if (descriptors_.size() > header.descriptorCount &&
      descriptors_[header.descriptorCount].by <= frameEnd) {
    return Malformed("descriptors sent with a frame that does not name them");
  }
  std::vector<OwnedFd> mine;
  mine.reserve(header.descriptorCount);
  for (std::size_t i = 0; i < header.descriptorCount; ++i) {
    mine.push_back(std::move(descriptors_.front().fd));
    descriptors_.pop_front();
  }
  Expected<Message> decoded =
      DecodeBody({buffer_.data() + start_ + kHeaderSize, header.bodyLength}, mine);
  start_ += kHeaderSize + header.bodyLength;
  offset_ = frameEnd;
  if (start_ == end_) start_ = end_ = 0;
  if (!decoded) {
    // Such a frame can only be meant for a service that takes descriptors: say so to the one
    // that does not.
    if (maxDescriptors_ == 0 && decoded.error() == kDescriptorValueWithoutDescriptors)
      return Malformed("a descriptor value sent to a service that takes none");
    return Malformed(std::move(decoded).error());
  }
  message = *std::move(decoded);
  return Status::Frame;
}

Expected<void, WriteError> WriteFrame(int fd, std::span<const std::uint8_t> frame,
                                      std::span<const int> descriptors, int timeoutMs) {
  std::size_t sent = 0;
  bool descriptorsSent = descriptors.empty();
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)];
  while (sent < frame.size()) {
    iovec iov{const_cast<std::uint8_t*>(frame.data() + sent), frame.size() - sent};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (!descriptorsSent) {
      const std::size_t bytes = sizeof(int) * descriptors.size();
      msg.msg_control = control;
      msg.msg_controllen = CMSG_SPACE(bytes);
      // The control buffer is ours and large enough, so the first header is always there.
      auto* c = reinterpret_cast<cmsghdr*>(control);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(bytes);
      std::memcpy(CMSG_DATA(c), descriptors.data(), bytes);
    }
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      descriptorsSent = true;
      continue;
    }
    if (Expected<void, WriteError> waited = WaitToWrite(fd, timeoutMs); !waited) return waited;
  }
  return {};
}

Expected<void, WriteError> WaitToWrite(int fd, int timeoutMs) {
  if (errno == EINTR) return {};
  if (errno != EAGAIN && errno != EWOULDBLOCK) return WriteFailed(errno);
  pollfd p{fd, POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return WriteFailed(ETIMEDOUT);
  if (ready < 0) return WriteFailed(errno);
  return {};
}

bool FillSocketAddress(const std::string& path, sockaddr_un& address, socklen_t& size) noexcept {
  // Keeps room for the terminating zero: where sun_path has 108 bytes, the longest path is 107.
  if (path.size() >= sizeof(address.sun_path)) return false;
  address = {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

}  // namespace qv::platform::wire
