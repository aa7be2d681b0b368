#include "platform/messaging/Messaging.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/Backend.h"
#include "platform/messaging/FrameIO.h"
#include "platform/messaging/WireFormat.h"
#include "platform/process/Settings.h"
#include "platform/process/SystemLog.h"

namespace qv::platform {

namespace {

// Whether the user namespace directory can be trusted: only its owner (or root) can have put a
// socket in a directory that this user owns with mode 0700.
std::optional<std::string> UserNamespaceDirectory() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir == nullptr || dir[0] != '/') return std::nullopt;
  struct stat st {};
  if (::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  if (st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) return std::nullopt;
  std::string path(dir);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// A connected socket to `path`, or -1 with errno set.
int ConnectTo(const std::string& path, bool nonBlocking) {
  sockaddr_un address;
  socklen_t size;
  if (!wire::FillSocketAddress(path, address, size)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0));
  if (!fd) return -1;
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), size);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int saved = errno;
    fd.Reset();
    errno = saved;
    return -1;
  }
  return fd.release();
}

// Root and this process's own user are trusted; anyone else could have put a socket at a path
// that we reach by name.
bool PeerIsTrusted(int fd, std::string_view name, const std::string& path) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    WriteSystemLog("Messaging: refused " + std::string(name) + " at " + path +
                   ": the listener's credentials cannot be read (" + ErrnoText() + ")");
    return false;
  }
  const uid_t self = ::geteuid();
  if (peer.uid == 0 || peer.uid == self) return true;
  WriteSystemLog("Messaging: refused " + std::string(name) + " at " + path +
                 ": the listener runs as uid " + std::to_string(peer.uid) +
                 ", neither root nor uid " + std::to_string(self));
  return false;
}

// Connects by name, user namespace first. -1 when no trusted listener accepts.
int ConnectByName(std::string_view name) {
  for (const ServiceNamespace where : {ServiceNamespace::User, ServiceNamespace::System}) {
    const std::optional<std::string> path = ServiceSocketPath(name, where);
    if (!path) continue;
    OwnedFd fd(ConnectTo(*path, false));
    if (!fd) continue;
    if (PeerIsTrusted(fd.get(), name, *path)) return fd.release();
    // A refused listener ends the look-up (the descriptor closes with it): falling through to
    // another namespace would let whoever squats on a name decide where the request goes.
    return -1;
  }
  return -1;
}

class SocketConnection final : public MessageConnection {
 public:
  SocketConnection(std::string name, std::shared_ptr<SerialQueue> queue)
      : name_(std::move(name)), queue_(std::move(queue)) {}

  ~SocketConnection() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void SetEventHandler(MessageEventHandler handler) override {
    std::lock_guard lock(mutex_);
    if (invalid_ && resumed_) return;
    handler_ = std::move(handler);
  }

  void Resume() override {
    std::lock_guard lock(mutex_);
    if (resumed_) return;
    resumed_ = true;
    std::vector<Message> pending = std::move(pending_);
    for (Message& event : pending) PostLocked(std::move(event));
  }

  Message SendWithReplySync(const Message& message) override {
    std::vector<std::uint8_t> frame;
    std::vector<int> descriptors;
    const std::uint64_t id = nextId_.fetch_add(1, std::memory_order_relaxed);
    if (const Expected<void> encoded = wire::EncodeFrame(message, id, 0, frame, descriptors);
        !encoded)
      return Message::Error("The message cannot be sent: " + encoded.error());

    std::lock_guard turn(sendTurn_);
    int fd;
    {
      std::lock_guard lock(mutex_);
      if (invalid_) return Message::ConnectionInvalid();
      fd = fd_;
    }
    if (fd < 0) {
      const int connected = ConnectByName(name_);
      std::lock_guard lock(mutex_);
      if (invalid_) {  // cancelled while connecting
        if (connected >= 0) ::close(connected);
        return Message::ConnectionInvalid();
      }
      if (connected < 0) {
        InvalidateLocked();
        return Message::ConnectionInvalid();
      }
      fd_ = fd = connected;
      reader_ = wire::FrameReader();
    }

    if (!wire::WriteFrame(fd, frame, descriptors, -1)) return Dropped();
    for (;;) {
      wire::FrameHeader header;
      Message received;
      wire::FrameReader::Result status = reader_.Next(header, received);
      if (status && *status == wire::FrameReader::Status::NeedMore) {
        status = reader_.Fill(fd);
        if (status && *status == wire::FrameReader::Status::Read) continue;
        if (status || status.error().failure != wire::FrameReader::Failure::Malformed)
          return Dropped();
      }
      if (!status) {  // malformed
        std::lock_guard lock(mutex_);
        if (invalid_) return Message::ConnectionInvalid();
        InvalidateLocked();
        return Message::Error("Malformed frame from " + name_ + ": " + status.error().why);
      }
      if (header.replyTo == id) return received;
      // A message the service sent unasked is an event; a reply to an earlier, abandoned send
      // is stale and dropped.
      if (header.replyTo == 0) {
        std::lock_guard lock(mutex_);
        DeliverLocked(std::move(received));
      }
    }
  }

  void Cancel() override {
    std::lock_guard lock(mutex_);
    // Wakes a send that waits on another thread; the descriptor itself is closed only where no
    // other thread can be using it.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    InvalidateLocked();
  }

 private:
  // The peer went away (or the socket failed): drop the socket so that the next send connects
  // afresh.
  Message Dropped() {
    std::lock_guard lock(mutex_);
    if (invalid_) return Message::ConnectionInvalid();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    DeliverLocked(Message::ConnectionInterrupted());
    return Message::ConnectionInterrupted();
  }

  void DeliverLocked(Message event) {
    if (!resumed_) {
      pending_.push_back(std::move(event));
      return;
    }
    PostLocked(std::move(event));
  }

  void PostLocked(Message event) {
    if (!handler_) return;
    if (event.ErrorCode() == MessageError::Invalid) {
      // The last event: the queued item holds the handler's only copy, so the handler (and what
      // it holds) is released once it has run.
      queue_->Async([handler = std::move(handler_), event = std::move(event)] { handler(event); });
      handler_ = nullptr;
      return;
    }
    queue_->Async([handler = handler_, event = std::move(event)] { handler(event); });
  }

  void InvalidateLocked() {
    if (invalid_) return;
    invalid_ = true;
    DeliverLocked(Message::ConnectionInvalid());
  }

  const std::string name_;
  const std::shared_ptr<SerialQueue> queue_;
  std::atomic<std::uint64_t> nextId_{1};

  std::mutex sendTurn_;       // one exchange on the socket at a time; held while waiting
  wire::FrameReader reader_;  // used only under sendTurn_

  std::mutex mutex_;  // guards everything below
  MessageEventHandler handler_;
  std::vector<Message> pending_;  // events before Resume
  bool resumed_ = false;
  bool invalid_ = false;
  int fd_ = -1;
};

class RealMessaging final : public Messaging {
 public:
  std::shared_ptr<MessageConnection> CreateConnection(std::string_view name,
                                                      std::shared_ptr<SerialQueue> queue,
                                                      std::uint64_t flags) override {
    if (flags != 0 || queue == nullptr || !IsReverseDnsIdentifier(name)) return nullptr;
    return std::make_shared<SocketConnection>(std::string(name), std::move(queue));
  }

  bool IsServiceRegistered(std::string_view name, ServiceNamespace where) override {
    const std::optional<std::string> path = ServiceSocketPath(name, where);
    if (!path) return false;
    const int fd = ConnectTo(*path, true);
    // A full backlog still means that someone listens there.
    if (fd < 0) return errno == EAGAIN;
    ::close(fd);
    return true;
  }
};

}  // namespace

Messaging& Messaging::Real() {
  static auto* const real = new RealMessaging;
  return *real;
}

std::shared_ptr<MessageConnection> CreateServiceConnection(std::string_view name,
                                                           std::shared_ptr<SerialQueue> queue,
                                                           std::uint64_t flags) {
  return Backend<Messaging>::Get().CreateConnection(name, std::move(queue), flags);
}

bool IsServiceRegistered(std::string_view name, ServiceNamespace where) {
  return Backend<Messaging>::Get().IsServiceRegistered(name, where);
}

std::optional<std::string> ServiceSocketPath(std::string_view name, ServiceNamespace where) {
  if (!IsReverseDnsIdentifier(name)) return std::nullopt;
  std::string path;
  if (where == ServiceNamespace::User) {
    std::optional<std::string> dir = UserNamespaceDirectory();
    if (!dir) return std::nullopt;
    path = std::move(*dir);
  } else {
    path = RootedPath("/run");
  }
  path.append("/").append(name).append(".sock");
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return std::nullopt;
  return path;
}

}  // namespace qv::platform
