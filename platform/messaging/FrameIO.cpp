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

}  // namespace

FrameReader::Status FrameReader::Fill(int fd, std::string& error) {
  // Room for at least the frame at the front, whose header (once read) has been checked, so the
  // buffer never grows past one frame's limit for what a peer claims.
  std::size_t wanted = kReadChunk;
  if (end_ - start_ >= kHeaderSize) {
    FrameHeader header;
    if (Expected<void> sound = ParseFrameHeader({buffer_.data() + start_, end_ - start_}, header);
        !sound) {
      error = std::move(sound).error();
      return Status::Malformed;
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
    error = std::strerror(errno);
    return Status::Failed;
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
    error = maxDescriptors_ == 0 ? "descriptors sent to a service that takes none"
                                 : "more descriptors than a frame may carry";
    return Status::Malformed;
  }
  if (descriptors_.size() > kMaxPendingDescriptors) {
    error = "descriptors sent without frames";
    return Status::Malformed;
  }
  if (n == 0) return Status::Closed;
  end_ += static_cast<std::size_t>(n);
  return Status::Read;
}

FrameReader::Status FrameReader::Next(FrameHeader& header, Message& message, std::string& error) {
  const std::size_t buffered = end_ - start_;
  if (buffered < kHeaderSize) {
    if (descriptors_.size() > maxDescriptors_) {
      error = "descriptors sent without frames";
      return Status::Malformed;
    }
    return Status::NeedMore;
  }
  if (Expected<void> sound = ParseFrameHeader({buffer_.data() + start_, buffered}, header);
      !sound) {
    error = std::move(sound).error();
    return Status::Malformed;
  }
  if (header.descriptorCount > maxDescriptors_) {
    error = maxDescriptors_ == 0 ? "descriptors sent to a service that takes none"
                                 : "more descriptors than a frame may carry";
    return Status::Malformed;
  }
  const std::uint64_t frameEnd = offset_ + kHeaderSize + header.bodyLength;
  if (buffered - kHeaderSize < header.bodyLength) {
    if (descriptors_.size() > header.descriptorCount) {
      error = "descriptors sent with a frame that does not name them";
      return Status::Malformed;
    }
    return Status::NeedMore;
  }
  if (descriptors_.size() < header.descriptorCount) {
    error = "descriptors missing from a frame";
    return Status::Malformed;
  }
  // Whatever waits beyond what this frame names and came no later than its end came with it.
  if (descriptors_.size() > header.descriptorCount &&
      descriptors_[header.descriptorCount].by <= frameEnd) {
    error = "descriptors sent with a frame that does not name them";
    return Status::Malformed;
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
  if (decoded)
    message = *std::move(decoded);
  else
    error = std::move(decoded).error();
  if (!decoded) {
    // Such a frame can only be meant for a service that takes descriptors: say so to the one
    // that does not.
    if (maxDescriptors_ == 0 && error == kDescriptorValueWithoutDescriptors)
      error = "a descriptor value sent to a service that takes none";
    return Status::Malformed;
  }
  return Status::Frame;
}

int WriteFrame(int fd, std::span<const std::uint8_t> frame, std::span<const int> descriptors,
               int timeoutMs) {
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
    if (const int failed = WaitToWrite(fd, timeoutMs)) return failed;
  }
  return 0;
}

int WaitToWrite(int fd, int timeoutMs) {
  if (errno == EINTR) return 0;
  if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
  pollfd p{fd, POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return ETIMEDOUT;
  if (ready < 0) return errno;
  return 0;
}

bool FillSocketAddress(const std::string& path, sockaddr_un& address, socklen_t& size) noexcept {
  if (path.size() >= sizeof(address.sun_path)) return false;
  address = {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

}  // namespace qv::platform::wire
