#include "platform/messaging/ServiceListener.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/messaging/FrameIO.h"
#include "platform/process/Settings.h"
#include "platform/process/SystemLog.h"

namespace qv::platform {

namespace detail {

// The write side of one accepted connection, shared by the serving loop and every message
// received on it. The descriptor is closed when the last holder lets go, so a late reply can
// never write to a descriptor number that has since been reused.
class PeerLink {
 public:
  explicit PeerLink(int fd) noexcept : fd_(fd) {}
  ~PeerLink() { ::close(fd_); }
  PeerLink(const PeerLink&) = delete;
  PeerLink& operator=(const PeerLink&) = delete;

  int fd() const noexcept { return fd_; }

  bool Send(const Message& reply, std::uint64_t replyTo) {
    std::vector<std::uint8_t> frame;
    std::vector<int> descriptors;
    std::string error;
    const std::uint64_t id = nextId_.fetch_add(1, std::memory_order_relaxed);
    if (!wire::EncodeFrame(reply, id, replyTo, frame, descriptors, error)) return false;
    return Write(frame, descriptors);
  }

  bool Write(std::span<const std::uint8_t> frame, std::span<const int> descriptors) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (wire::WriteFrame(fd_, frame, descriptors, kReplyTimeoutMs) != 0) {
      CloseLocked();
      return false;
    }
    return true;
  }

  void Close() {
    std::lock_guard lock(mutex_);
    CloseLocked();
  }

 private:
  static constexpr int kReplyTimeoutMs = 5000;

  // Shut down, not closed: the loop notices the hang-up and lets go of its reference.
  void CloseLocked() {
    if (closed_) return;
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }

  const int fd_;
  std::atomic<std::uint64_t> nextId_{1};
  std::mutex mutex_;
  bool closed_ = false;
};

}  // namespace detail

bool ReceivedMessage::Reply(const Message& reply) const { return link_->Send(reply, messageId_); }

void ReceivedMessage::Disconnect() const { link_->Close(); }

bool ReceivedMessage::ReplyRawForTesting(std::span<const std::uint8_t> bytes) const {
  return link_->Write(bytes, {});
}

namespace {

constexpr int kBacklog = 128;
constexpr std::size_t kMaxPeers = 1024;

std::string Errno(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

struct Peer {
  std::shared_ptr<detail::PeerLink> link;
  PeerCredentials credentials;
  wire::FrameReader reader;
};

}  // namespace

ServiceListener::ServiceListener(int listenFd, std::string path, bool ownsPath)
    : listenFd_(listenFd),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      path_(std::move(path)),
      ownsPath_(ownsPath) {
  struct stat st{};
  if (ownsPath_ && ::stat(path_.c_str(), &st) == 0) pathInode_ = st.st_ino;
}

ServiceListener::~ServiceListener() {
  Stop();
  // Only our own socket file: another listener may have replaced it since.
  struct stat st{};
  if (ownsPath_ && ::stat(path_.c_str(), &st) == 0 && st.st_ino == pathInode_)
    ::unlink(path_.c_str());
  ::close(listenFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::unique_ptr<ServiceListener> ServiceListener::Listen(std::string_view name,
                                                         ServiceNamespace where,
                                                         std::string& error) {
  const std::optional<std::string> path = ServiceSocketPath(name, where);
  if (!path) {
    error = "no socket path for \"" + std::string(name) + "\" (an invalid name, an unusable " +
            "namespace, or a path too long)";
    return nullptr;
  }
  if (where == ServiceNamespace::System) {
    const std::string dir = RootedPath("/run");
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      error = Errno("cannot make " + dir);
      return nullptr;
    }
  }
  struct stat st{};
  if (::lstat(path->c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error = *path + " exists and is not a socket";
      return nullptr;
    }
    if (IsServiceRegistered(name, where)) {
      error = "another listener is serving " + *path;
      return nullptr;
    }
    ::unlink(path->c_str());  // stale: its listener is gone
  }

  // The socket is bound under a name of its own beside the final one and renamed into place
  // once it listens: a client that finds the name always finds it accepting, never bound but
  // refusing. (A path with no room for the longer name is bound in place.)
  sockaddr_un address{};
  socklen_t size = 0;
  std::string bound = *path + "." + std::to_string(::getpid()) + ".new";
  if (!wire::FillSocketAddress(bound, address, size)) {
    bound = *path;
    wire::FillSocketAddress(bound, address, size);
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = Errno("socket");
    return nullptr;
  }
  ::unlink(bound.c_str());  // one left by a process of this number that was killed
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
    error = Errno("cannot bind " + bound);
    ::close(fd);
    return nullptr;
  }
  ::chmod(bound.c_str(), where == ServiceNamespace::System ? 0666 : 0600);
  if (::listen(fd, kBacklog) != 0) {
    error = Errno("cannot listen at " + bound);
    ::unlink(bound.c_str());
    ::close(fd);
    return nullptr;
  }
  if (bound != *path) {
    // A link, not a rename: like a bind, it fails when another listener took the name meanwhile.
    const bool placed = ::link(bound.c_str(), path->c_str()) == 0;
    if (!placed) error = Errno("cannot bind " + *path);
    ::unlink(bound.c_str());
    if (!placed) {
      ::close(fd);
      return nullptr;
    }
  }
  return std::unique_ptr<ServiceListener>(new ServiceListener(fd, *path, true));
}

std::unique_ptr<ServiceListener> ServiceListener::FromActivation(std::string_view name,
                                                                 std::string& error) {
  constexpr int kFirstActivationFd = 3;
  const char* pidText = std::getenv("LISTEN_PID");
  const char* countText = std::getenv("LISTEN_FDS");
  const char* namesText = std::getenv("LISTEN_FDNAMES");
  const std::string names = namesText != nullptr ? namesText : "";
  const bool forUs = pidText != nullptr && countText != nullptr &&
                     std::strtoul(pidText, nullptr, 10) == static_cast<unsigned long>(::getpid());
  const long count = forUs ? std::strtol(countText, nullptr, 10) : 0;
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  if (count < 1 || count > 64) {
    error = "no socket was handed over at start";
    return nullptr;
  }

  int chosen = count == 1 ? kFirstActivationFd : -1;
  if (count > 1) {
    std::size_t begin = 0;
    for (int i = 0; i < count && begin <= names.size(); ++i) {
      const std::size_t end = std::min(names.find(':', begin), names.size());
      if (names.compare(begin, end - begin, name) == 0) chosen = kFirstActivationFd + i;
      begin = end + 1;
    }
  }
  if (chosen < 0) {
    error = "none of the sockets handed over at start is named " + std::string(name);
    return nullptr;
  }
  int type = 0, domain = 0, accepting = 0;
  socklen_t size = sizeof(int);
  const bool isListeningUnixStream =
      ::getsockopt(chosen, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM &&
      ::getsockopt(chosen, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && domain == AF_UNIX &&
      ::getsockopt(chosen, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) == 0 && accepting == 1;
  if (!isListeningUnixStream) {
    error = "descriptor " + std::to_string(chosen) + " is not a listening Unix stream socket";
    return nullptr;
  }
  ::fcntl(chosen, F_SETFD, FD_CLOEXEC);
  ::fcntl(chosen, F_SETFL, ::fcntl(chosen, F_GETFL) | O_NONBLOCK);
  sockaddr_un address{};
  socklen_t addressSize = sizeof address;
  std::string path;
  if (::getsockname(chosen, reinterpret_cast<sockaddr*>(&address), &addressSize) == 0 &&
      addressSize > offsetof(sockaddr_un, sun_path))
    path = std::string(address.sun_path, strnlen(address.sun_path, sizeof address.sun_path));
  return std::unique_ptr<ServiceListener>(new ServiceListener(chosen, path, false));
}

void ServiceListener::Start(Handler handler) {
  thread_ = std::thread([this, handler = std::move(handler)] { Run(handler); });
}

void ServiceListener::Stop() {
  if (wakeFd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ServiceListener::Run(const Handler& handler) {
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0 || wakeFd_ < 0) {
    if (epoll >= 0) ::close(epoll);
    return;
  }
  const auto watch = [epoll](int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
  };
  watch(listenFd_);
  watch(wakeFd_);
  std::unordered_map<int, Peer> peers;

  const auto drop = [&](int fd) {
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
    const auto found = peers.find(fd);
    found->second.link->Close();
    peers.erase(found);  // the descriptor closes once no received message holds it
  };

  const auto accept = [&] {
    for (;;) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors, the pending connection stays and the socket stays readable: a
        // pause keeps the loop from spinning until some are free again.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;  // EAGAIN: none left
      }
      ucred cred{};
      socklen_t size = sizeof cred;
      if (peers.size() >= kMaxPeers ||
          ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || !watch(fd)) {
        ::close(fd);
        continue;
      }
      Peer& peer = peers[fd];
      peer.link = std::make_shared<detail::PeerLink>(fd);
      peer.credentials = {static_cast<std::uint32_t>(cred.pid), cred.uid, cred.gid};
    }
  };

  // Reads what the peer has sent, handing each whole frame to the handler. False when the
  // connection is to be dropped.
  const auto serve = [&](Peer& peer) {
    std::string error;
    bool read = false;
    for (;;) {
      wire::FrameHeader header;
      Message message;
      auto status = peer.reader.Next(header, message, error);
      if (status == wire::FrameReader::Status::Frame) {
        // Only requests are served; a stray reply is of no use here.
        if (header.replyTo == 0)
          handler(ReceivedMessage(std::move(message), peer.credentials, peer.link, header.messageId));
        continue;
      }
      if (status == wire::FrameReader::Status::Malformed) {
        // One line for each client dropped for what it sent, so that it can be found.
        WriteSystemLog("Dropping the connection of process " + std::to_string(peer.credentials.pid) +
                       " (user " + std::to_string(peer.credentials.uid) + "): " + error);
        return false;
      }
      // One read each time the socket is reported readable: the poll is level-triggered, so what
      // is left is reported again, and the read that would only find the socket empty (one system
      // call in four of an exchange) is saved. Peers also take turns more fairly.
      if (read) return true;
      read = true;
      status = peer.reader.Fill(peer.link->fd(), error);
      if (status == wire::FrameReader::Status::NeedMore) return true;
      if (status != wire::FrameReader::Status::Read) return false;
    }
  };

  bool stopping = false;
  epoll_event events[64];
  while (!stopping) {
    const int n = ::epoll_wait(epoll, events, 64, -1);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wakeFd_) {
        stopping = true;
      } else if (fd == listenFd_) {
        accept();
      } else if (const auto found = peers.find(fd); found != peers.end()) {
        if (!serve(found->second)) drop(fd);
      }
    }
  }
  while (!peers.empty()) drop(peers.begin()->first);
  ::close(epoll);
}

}  // namespace qv::platform
