#include "platform/messaging/ServiceListener.h"

#include <dirent.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/messaging/FrameIO.h"
#include "platform/process/Settings.h"
#include "platform/process/SystemLog.h"

namespace qv::platform {

namespace detail {

using Clock = std::chrono::steady_clock;

std::int64_t Now() noexcept { return Clock::now().time_since_epoch().count(); }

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
  bool Closed() const noexcept { return closed_.load(); }

  Expected<void, ReplyError> Send(const Message& reply, std::uint64_t replyTo, InFlight* request);
  Expected<void, ReplyError> SendEncoded(std::span<const std::span<const std::uint8_t>> parts,
                                         std::uint64_t replyTo, InFlight* request);

  Expected<void, ReplyError> Write(std::span<const std::uint8_t> frame,
                                   std::span<const int> descriptors) {
    std::lock_guard lock(mutex_);
    return WriteLocked(frame, descriptors);
  }

  // Without waiting for a write under way, which it ends: the loop calls it.
  void Close() {
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }

  // For the loop's check of silent connections: requests of this connection not yet replied to,
  // and when it was last busy (a byte read, a reply's turn to be written, a reply written).
  std::atomic<int> outstanding{0};
  std::atomic<std::int64_t> lastActive{Now()};

 private:
  static constexpr int kReplyTimeoutMs = 5000;

  Expected<void, ReplyError> WriteLocked(std::span<const std::uint8_t> frame,
                                         std::span<const int> descriptors) {
    return WriteLockedBy(
        [&] { return wire::WriteFrame(fd_, frame, descriptors, kReplyTimeoutMs); });
  }

  // With the write lock held: `write` (which fails as WriteFrame does) unless the connection is
  // closed already. A failed write closes the connection.
  template <class WriteFn>
  Expected<void, ReplyError> WriteLockedBy(WriteFn write) {
    if (closed_.load())
      return Unexpected(ReplyError{ReplyFailure::Failed, "the connection was closed"});
    const Expected<void, wire::WriteError> written = write();
    lastActive.store(Now(), std::memory_order_relaxed);
    if (!written) {
      Close();
      return Unexpected(
          ReplyError{ReplyFailure::Failed, written.error().number == ETIMEDOUT
                                               ? "the client took nothing for 5 seconds"
                                               : written.error().why});
    }
    return {};
  }

  const int fd_;
  std::atomic<std::uint64_t> nextId_{1};
  std::mutex mutex_;  // one write at a time
  // Shut down, not closed: the loop notices the hang-up and lets go of its reference.
  std::atomic<bool> closed_{false};
};

// The requests in flight of one listener, counted for all users and for each: shared by the loop,
// which admits them, and every thread that answers one.
class RequestBook {
 public:
  explicit RequestBook(const ServiceLimits& limits) : limits_(limits) {}

  // Counts a request of `uid` in, or says which bound it would pass.
  std::optional<std::string> Admit(std::uint32_t uid) {
    std::lock_guard lock(mutex_);
    std::size_t& mine = perUser_[uid];
    if (mine >= limits_.requestsPerUser)
      return std::to_string(mine) +
             " requests of the user are being answered, the most one user may have";
    if (total_ >= limits_.requests)
      return std::to_string(total_) + " requests are being answered, the most for all users";
    ++mine;
    ++total_;
    return std::nullopt;
  }

  void Release(std::uint32_t uid) {
    std::lock_guard lock(mutex_);
    --total_;
    if (const auto found = perUser_.find(uid); found != perUser_.end() && --found->second == 0)
      perUser_.erase(found);
  }

 private:
  const ServiceLimits limits_;
  std::mutex mutex_;
  std::size_t total_ = 0;
  std::unordered_map<std::uint32_t, std::size_t> perUser_;
};

// One admitted request's place on the books, given back once: when its reply's turn to be
// written comes, or when the last copy of its message goes.
class InFlight {
 public:
  InFlight(std::shared_ptr<RequestBook> book, std::shared_ptr<PeerLink> link, std::uint32_t uid)
      : book_(std::move(book)), link_(std::move(link)), uid_(uid) {
    link_->outstanding.fetch_add(1);
  }
  ~InFlight() { Release(); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  void Release() {
    if (released_.exchange(true)) return;
    book_->Release(uid_);
    link_->lastActive.store(Now(), std::memory_order_relaxed);
    link_->outstanding.fetch_sub(1);
  }

 private:
  std::shared_ptr<RequestBook> book_;
  std::shared_ptr<PeerLink> link_;
  std::uint32_t uid_;
  std::atomic<bool> released_{false};
};

Expected<void, ReplyError> PeerLink::Send(const Message& reply, std::uint64_t replyTo,
                                          InFlight* request) {
  std::vector<std::uint8_t> frame;
  std::vector<int> descriptors;
  const std::uint64_t id = nextId_.fetch_add(1, std::memory_order_relaxed);
  if (Expected<void> encoded = wire::EncodeFrame(reply, id, replyTo, frame, descriptors);
      !encoded) {
    return Unexpected(ReplyError{ReplyFailure::Unsendable, std::move(encoded).error()});
  }
  std::lock_guard lock(mutex_);
  // Off the books before the first byte goes: the client may answer the reply at once.
  if (request != nullptr) request->Release();
  return WriteLocked(frame, descriptors);
}

// Writes all of `parts` (at most kMaxParts) in order; fails as WriteFrame does.
Expected<void, wire::WriteError> WriteParts(int fd,
                                            std::span<const std::span<const std::uint8_t>> parts,
                                            int timeoutMs) {
  constexpr std::size_t kMaxParts = 16;
  iovec iov[kMaxParts];
  std::size_t count = 0;
  for (const std::span<const std::uint8_t> part : parts) {
    if (part.empty()) continue;
    if (count == kMaxParts) return wire::WriteFailed(EINVAL);
    iov[count++] = iovec{const_cast<std::uint8_t*>(part.data()), part.size()};
  }
  std::size_t first = 0;
  while (first < count) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = count - first;
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n >= 0) {
      auto sent = static_cast<std::size_t>(n);
      while (first < count && sent >= iov[first].iov_len) sent -= iov[first++].iov_len;
      if (first < count) {
        iov[first].iov_base = static_cast<std::uint8_t*>(iov[first].iov_base) + sent;
        iov[first].iov_len -= sent;
      }
      continue;
    }
    if (Expected<void, wire::WriteError> waited = wire::WaitToWrite(fd, timeoutMs); !waited)
      return waited;
  }
  return {};
}

Expected<void, ReplyError> PeerLink::SendEncoded(
    std::span<const std::span<const std::uint8_t>> parts, std::uint64_t replyTo,
    InFlight* request) {
  std::size_t bodyLength = 0;
  for (const std::span<const std::uint8_t> part : parts) bodyLength += part.size();
  if (bodyLength > wire::kMaxBodySize || parts.size() > 15) {
    return Unexpected(ReplyError{ReplyFailure::Unsendable, "a body larger than a frame may hold"});
  }
  std::uint8_t header[wire::kHeaderSize];
  wire::EncodeFrameHeader(static_cast<std::uint32_t>(bodyLength),
                          nextId_.fetch_add(1, std::memory_order_relaxed), replyTo, header);
  std::vector<std::span<const std::uint8_t>> frame{std::span<const std::uint8_t>(header)};
  frame.insert(frame.end(), parts.begin(), parts.end());
  std::lock_guard lock(mutex_);
  if (request != nullptr) request->Release();
  return WriteLockedBy([&] { return WriteParts(fd_, frame, kReplyTimeoutMs); });
}

}  // namespace detail

Expected<void, ReplyError> ReceivedMessage::Reply(const Message& reply) const {
  return link_->Send(reply, messageId_, inFlight_.get());
}

Expected<void, ReplyError> ReceivedMessage::ReplyEncoded(
    std::span<const std::span<const std::uint8_t>> parts) const {
  return link_->SendEncoded(parts, messageId_, inFlight_.get());
}

void ReceivedMessage::Disconnect() const { link_->Close(); }

bool ReceivedMessage::ReplyRawForTesting(std::span<const std::uint8_t> bytes) const {
  return link_->Write(bytes, {}).has_value();
}

ServiceLimits FitLimitsToDescriptors(ServiceLimits wanted, std::size_t limit, std::size_t open) {
  const std::size_t kept =
      open + kReservedDescriptors + (wanted.descriptors ? wire::kMaxDescriptors : 0);
  const std::size_t room = limit > kept ? limit - kept : 0;
  const std::size_t each = std::max<std::size_t>(wanted.descriptorsPerRequest, 1);
  ServiceLimits fitted = wanted;
  fitted.requests = std::max<std::size_t>(1, std::min(wanted.requests, room / 2 / each));
  const std::size_t left = room > fitted.requests * each ? room - fitted.requests * each : 0;
  fitted.connections = std::max<std::size_t>(1, std::min(wanted.connections, left));
  fitted.requestsPerUser =
      std::min(wanted.requestsPerUser, std::max<std::size_t>(1, fitted.requests / 2));
  fitted.connectionsPerUser =
      std::min(wanted.connectionsPerUser, std::max<std::size_t>(1, fitted.connections / 4));
  return fitted;
}

namespace {

constexpr int kBacklog = 128;

std::string Errno(std::string_view what) { return std::string(what) + ": " + ErrnoText(); }

// One accepted connection as the serving side reads it. Its reader belongs to one thread at a
// time: the serving loop's, or, while the connection is handed to a thread that answers on it,
// that thread's.
struct Peer {
  Peer(std::uint64_t name, int fd, PeerCredentials peer, std::size_t maxDescriptors)
      : key(name),
        link(std::make_shared<detail::PeerLink>(fd)),
        credentials(peer),
        reader(maxDescriptors) {}

  const std::uint64_t key;  // the loop's name for it, never reused
  const std::shared_ptr<detail::PeerLink> link;
  const PeerCredentials credentials;
  wire::FrameReader reader;
  // Descriptors: the socket, and those received and not yet handed on; and whether the loop has
  // dropped the connection. Both under the serving state's lock (the thread that reads the
  // connection, the only one that changes `held`, may read it without).
  std::size_t held = 1;
  bool dropped = false;
  // Set by a thread that answered on the connection and found it must go: the loop drops it at
  // its next event without reading it again.
  std::atomic<bool> ended{false};
};

// A line for something a client may make happen as often as it likes: at most one every
// 10 seconds, saying how many like it went unlogged since the last.
class ThrottledLog {
 public:
  void Write(const std::string& line) {
    const auto now = detail::Clock::now();
    if (logged_ && now - last_ < std::chrono::seconds(10)) {
      ++unlogged_;
      return;
    }
    WriteSystemLog(unlogged_ == 0 ? line
                                  : line + " (and " + std::to_string(unlogged_) +
                                        " more like it since the last such line)");
    logged_ = true;
    last_ = now;
    unlogged_ = 0;
  }

 private:
  bool logged_ = false;
  detail::Clock::time_point last_;
  std::size_t unlogged_ = 0;
};

// Descriptors open in this process now.
std::size_t OpenDescriptors() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    return count - 1;  // the listing's own
  }
  for (int fd = 0; fd < 1024; ++fd)
    if (::fcntl(fd, F_GETFD) != -1) ++count;
  return count;
}

std::size_t DescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

std::string Who(const PeerCredentials& peer) {
  return "process " + std::to_string(peer.pid) + " (user " + std::to_string(peer.uid) + ")";
}

}  // namespace

ServiceListener::ServiceListener(int listenFd, std::string path, bool ownsPath)
    : listenFd_(listenFd),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      path_(std::move(path)),
      ownsPath_(ownsPath) {
  struct stat st {};
  if (ownsPath_ && ::stat(path_.c_str(), &st) == 0) pathInode_ = st.st_ino;
}

ServiceListener::~ServiceListener() {
  Stop();
  // Only our own socket file: another listener may have replaced it since.
  struct stat st {};
  if (ownsPath_ && ::stat(path_.c_str(), &st) == 0 && st.st_ino == pathInode_)
    ::unlink(path_.c_str());
  ::close(listenFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

Expected<std::unique_ptr<ServiceListener>> ServiceListener::Listen(std::string_view name,
                                                                   ServiceNamespace where) {
  const std::optional<std::string> path = ServiceSocketPath(name, where);
  if (!path) {
    return Unexpected("no socket path for \"" + std::string(name) +
                      "\" (an invalid name, an unusable namespace, or a path too long)");
  }
  if (where == ServiceNamespace::System) {
    const std::string dir = RootedPath("/run");
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      return Unexpected(Errno("cannot make " + dir));
    }
  }
  struct stat st {};
  if (::lstat(path->c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return Unexpected(*path + " exists and is not a socket");
    }
    if (IsServiceRegistered(name, where)) {
      return Unexpected("another listener is serving " + *path);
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
  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    return Unexpected(Errno("socket"));
  }
  ::unlink(bound.c_str());  // one left by a process of this number that was killed
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0) {
    return Unexpected(Errno("cannot bind " + bound));
  }
  ::chmod(bound.c_str(), where == ServiceNamespace::System ? 0666 : 0600);
  if (::listen(fd.get(), kBacklog) != 0) {
    std::string why = Errno("cannot listen at " + bound);
    ::unlink(bound.c_str());
    return Unexpected(std::move(why));
  }
  if (bound != *path) {
    // A link, not a rename: like a bind, it fails when another listener took the name meanwhile.
    const bool placed = ::link(bound.c_str(), path->c_str()) == 0;
    std::string why = placed ? std::string() : Errno("cannot bind " + *path);
    ::unlink(bound.c_str());
    if (!placed) return Unexpected(std::move(why));
  }
  return std::unique_ptr<ServiceListener>(new ServiceListener(fd.release(), *path, true));
}

Expected<std::unique_ptr<ServiceListener>> ServiceListener::FromActivation(std::string_view name) {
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
    return Unexpected("no socket was handed over at start");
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
    return Unexpected("none of the sockets handed over at start is named " + std::string(name));
  }
  int type = 0, domain = 0, accepting = 0;
  socklen_t size = sizeof(int);
  const bool isListeningUnixStream =
      ::getsockopt(chosen, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM &&
      ::getsockopt(chosen, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && domain == AF_UNIX &&
      ::getsockopt(chosen, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) == 0 && accepting == 1;
  if (!isListeningUnixStream) {
    return Unexpected("descriptor " + std::to_string(chosen) +
                      " is not a listening Unix stream socket");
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

namespace {

// How long a thread that answered on a connection waits there for the next request before it
// gives the connection back to the loop.
constexpr int kLingerMs = 100;

// Threads that answer on connections: an idle one when there is one, else a new one. Idle
// threads wait a while for more before they end, so that busy clients cost no thread's start.
class AnsweringThreads : public std::enable_shared_from_this<AnsweringThreads> {
 public:
  // Runs work(true) on one of the threads, or, when no thread can be had, work(false) here.
  void Submit(std::function<void(bool pooled)> work) {
    std::unique_lock lock(mutex_);
    waiting_.push_back(std::move(work));
    if (idle_ >= waiting_.size()) {
      lock.unlock();
      wake_.notify_one();
      return;
    }
    try {
      std::thread([self = shared_from_this()] { self->Serve(); }).detach();
    } catch (const std::system_error&) {
      const std::function<void(bool pooled)> mine = std::move(waiting_.back());
      waiting_.pop_back();
      lock.unlock();
      mine(false);
    }
  }

 private:
  static constexpr std::chrono::seconds kIdle{10};

  void Serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      const bool work = wake_.wait_for(lock, kIdle, [&] { return !waiting_.empty(); });
      --idle_;
      if (!work) return;
      {
        const std::function<void(bool pooled)> next = std::move(waiting_.front());
        waiting_.pop_front();
        lock.unlock();
        next(true);
      }  // what it held goes with it
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void(bool pooled)>> waiting_;
  std::size_t idle_ = 0;
};

// What the serving loop shares with the threads that answer on connections; it outlives the loop
// for as long as one of them still answers.
struct Serving {
  using Handler = ServiceListener::Handler;

  Serving(int poller, const ServiceLimits& bounds, Handler answer, bool connectionThreads)
      : epoll(poller),
        limits(bounds),
        book(std::make_shared<detail::RequestBook>(bounds)),
        handler(std::move(answer)),
        onConnectionThreads(connectionThreads) {}
  ~Serving() { ::close(epoll); }

  const int epoll;
  const ServiceLimits limits;
  const std::shared_ptr<detail::RequestBook> book;
  const Handler handler;
  const bool onConnectionThreads;
  const std::shared_ptr<AnsweringThreads> threads = std::make_shared<AnsweringThreads>();

  std::mutex mutex;  // for what follows
  std::size_t held = 0;  // descriptors all peers hold
  ThrottledLog refusedLog, busyLog;

  // Watches `fd` for what arrives; with connection threads, for one event at a time, so that a
  // connection handed to a thread is read by no one else.
  bool Watch(int fd, std::uint64_t key, int operation) const {
    epoll_event event{};
    event.events = onConnectionThreads ? EPOLLIN | EPOLLONESHOT : EPOLLIN;
    event.data.u64 = key;
    return ::epoll_ctl(epoll, operation, fd, &event) == 0;
  }

  // One line for each client dropped for what it sent, so that it can be found.
  static void Malformed(const Peer& peer, const wire::FrameReader::Error& error) {
    WriteSystemLog("Dropping the connection of " + Who(peer.credentials) + ": " + error.why);
  }

  enum class Taken { Message, None, Drop };
  // The next request in `peer`'s buffer, counted in: Message (in `message`), None when there is
  // no whole one, Drop when the connection must go (what was wrong is logged).
  Taken NextRequest(Peer& peer, std::optional<ReceivedMessage>& message) {
    for (;;) {
      wire::FrameHeader header;
      Message body;
      const auto status = peer.reader.Next(header, body);
      if (!status) {
        Malformed(peer, status.error());
        return Taken::Drop;
      }
      if (*status != wire::FrameReader::Status::Frame) return Taken::None;
      // Only requests are served; a stray reply is of no use here.
      if (header.replyTo != 0) continue;
      if (const auto over = book->Admit(peer.credentials.uid)) {
        std::lock_guard lock(mutex);
        busyLog.Write("Too many requests at once; dropping the connection of " +
                      Who(peer.credentials) + ": " + *over);
        return Taken::Drop;
      }
      auto inFlight = std::make_shared<detail::InFlight>(book, peer.link, peer.credentials.uid);
      message.emplace(std::move(body), peer.credentials, peer.link, header.messageId,
                      std::move(inFlight));
      return Taken::Message;
    }
  }

  enum class Filled { Read, NeedMore, Drop };
  // One read of what the peer has sent.
  Filled Fill(Peer& peer) {
    const auto status = peer.reader.Fill(peer.link->fd());
    if (!status && status.error().failure == wire::FrameReader::Failure::Malformed) {
      Malformed(peer, status.error());
      return Filled::Drop;
    }
    if (status && *status == wire::FrameReader::Status::NeedMore) return Filled::NeedMore;
    if (!status || *status != wire::FrameReader::Status::Read) return Filled::Drop;
    peer.link->lastActive.store(detail::Now(), std::memory_order_relaxed);
    return Filled::Read;
  }

  // Descriptors that peers keep waiting for their frames count against the connections' room.
  bool Account(Peer& peer) {
    const std::size_t now = 1 + peer.reader.PendingDescriptors();
    std::lock_guard lock(mutex);
    if (peer.dropped) return false;
    held = held - peer.held + now;
    peer.held = now;
    if (held <= limits.connections) return true;
    busyLog.Write("Dropping the connection of " + Who(peer.credentials) +
                  ": the descriptors it sent would leave the service none to spare");
    return false;
  }

  // On a thread that answers on `peer`'s connection: answers `first`, then each request that
  // follows within kLingerMs (`lingerMs`; with none, those already read) of the last, then gives
  // the connection back to the loop.
  static void AnswerOn(const std::shared_ptr<Serving>& serving, const std::shared_ptr<Peer>& peer,
                       ReceivedMessage first, int lingerMs) {
    serving->handler(std::move(first));
    bool keep = true;
    bool read = false;  // since the last answer
    for (;;) {
      // Closed meanwhile (a reply that failed, Disconnect, a drop, Stop): what the client sent
      // after is not answered, as no reply could reach it.
      if (peer->link->Closed()) {
        keep = false;
        break;
      }
      std::optional<ReceivedMessage> next;
      const Taken taken = serving->NextRequest(*peer, next);
      if (taken == Taken::Drop) {
        keep = false;
        break;
      }
      if (taken == Taken::Message) {
        serving->handler(*std::move(next));
        read = false;
        continue;
      }
      // What went with the requests answered no longer counts against the connections' room.
      if (peer->held != 1 + peer->reader.PendingDescriptors() && !serving->Account(*peer)) {
        keep = false;
        break;
      }
      // Waits for the start of the next request only: a client that sends the rest slowly is
      // left to the loop, which waits on every connection at once. Answering on the loop's own
      // thread (no linger), it reads no more: the others wait meanwhile.
      if (read || lingerMs == 0) break;
      pollfd waiting{peer->link->fd(), POLLIN, 0};
      const int ready = ::poll(&waiting, 1, lingerMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      read = true;
      const Filled filled = serving->Fill(*peer);
      if (filled == Filled::Drop || !serving->Account(*peer)) {
        keep = false;
        break;
      }
      if (filled == Filled::NeedMore) break;
    }
    if (!keep) {
      peer->ended.store(true);
      peer->link->Close();
    }
    // Back to the loop, which now reads it again (or drops it, when it has ended). A connection
    // the loop dropped meanwhile is watched no more, and this fails harmlessly.
    serving->Watch(peer->link->fd(), peer->key, EPOLL_CTL_MOD);
  }
};

}  // namespace

void ServiceListener::Run(const Handler& handler) {
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0 || wakeFd_ < 0) {
    if (epoll >= 0) ::close(epoll);
    return;
  }
  const bool onConnectionThreads = answering_ == Answering::OnConnectionThreads;
  const auto serving = std::make_shared<Serving>(
      epoll, FitLimitsToDescriptors(limits_, DescriptorLimit(), OpenDescriptors()), handler,
      onConnectionThreads);
  const ServiceLimits& limits = serving->limits;
  // Kept open to be given up when accept finds no descriptor free: the connection is then taken
  // and closed at once, instead of staying in the backlog and waking the loop without end.
  const auto openSpare = [] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); };
  int spare = openSpare();

  // Connections are known by a number of their own, never reused, so that an event that was
  // waiting for a connection dropped meanwhile cannot reach one that got its descriptor number.
  constexpr std::uint64_t kListenKey = 0, kWakeKey = 1;
  std::uint64_t nextKey = 2;
  const auto watch = [epoll](int fd, std::uint64_t key) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = key;
    return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
  };
  watch(listenFd_, kListenKey);
  watch(wakeFd_, kWakeKey);
  std::unordered_map<std::uint64_t, std::shared_ptr<Peer>> peers;
  std::unordered_map<std::uint32_t, std::size_t> connectionsOf;  // by user

  const auto drop = [&](std::uint64_t key) {
    const auto found = peers.find(key);
    Peer& peer = *found->second;
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, peer.link->fd(), nullptr);
    peer.link->Close();
    {
      std::lock_guard lock(serving->mutex);
      serving->held -= peer.held;
      peer.dropped = true;
    }
    if (--connectionsOf[peer.credentials.uid] == 0) connectionsOf.erase(peer.credentials.uid);
    peers.erase(found);  // the descriptor closes once no received message holds it
  };

  const auto accept = [&] {
    for (;;) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0 && (errno == EMFILE || errno == ENFILE) && spare >= 0) {
        ::close(spare);
        fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) ::close(fd);
        spare = openSpare();
        std::lock_guard lock(serving->mutex);
        serving->refusedLog.Write("Refusing a connection: no descriptor is free");
        if (fd >= 0) continue;
      }
      if (fd < 0) {
        // Out of memory or descriptors with no spare: the pending connection stays and the
        // socket stays readable; a pause keeps the loop from spinning until some are free.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;  // EAGAIN: none left
      }
      ucred cred{};
      socklen_t size = sizeof cred;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
        ::close(fd);
        continue;
      }
      const PeerCredentials credentials{static_cast<std::uint32_t>(cred.pid), cred.uid, cred.gid};
      std::string over;
      const auto mine = connectionsOf.find(cred.uid);
      std::unique_lock lock(serving->mutex);
      if (mine != connectionsOf.end() && mine->second >= limits.connectionsPerUser)
        over = std::to_string(mine->second) +
               " connections of the user are open, the most one user may have";
      else if (serving->held + 1 > limits.connections)
        over = std::to_string(peers.size()) + " connections are open, the most for all users";
      const std::uint64_t key = nextKey++;
      if (over.empty() && !serving->Watch(fd, key, EPOLL_CTL_ADD))
        over = Errno("cannot watch the connection");
      if (!over.empty()) {
        ::close(fd);
        serving->refusedLog.Write("Refusing a connection of " + Who(credentials) + ": " + over);
        continue;
      }
      ++serving->held;
      lock.unlock();
      peers.emplace(key, std::make_shared<Peer>(key, fd, credentials,
                                                limits.descriptors ? wire::kMaxDescriptors : 0));
      ++connectionsOf[cred.uid];
    }
  };

  // Reads what the peer has sent, handing each whole frame to the handler, or, with connection
  // threads, the first one with the connection to a thread that answers on it (Handed).
  enum class Served { Keep, Handed, Drop };
  const auto serve = [&](const std::shared_ptr<Peer>& shared) {
    Peer& peer = *shared;
    bool read = false;
    for (;;) {
      std::optional<ReceivedMessage> message;
      const Serving::Taken taken = serving->NextRequest(peer, message);
      if (taken == Serving::Taken::Drop) return Served::Drop;
      if (taken == Serving::Taken::Message) {
        if (!onConnectionThreads) {
          handler(*std::move(message));
          continue;
        }
        if (!serving->Account(peer)) return Served::Drop;
        // The thread reads the connection from here on; no thread to be had, it is answered
        // here, holding up the others meanwhile, and given back at once.
        serving->threads->Submit(
            [serving, shared, first = *std::move(message)](bool pooled) mutable {
              Serving::AnswerOn(serving, shared, std::move(first), pooled ? kLingerMs : 0);
            });
        return Served::Handed;
      }
      // One read each time the socket is reported readable: the poll is level-triggered, so what
      // is left is reported again, and the read that would only find the socket empty (one system
      // call in four of an exchange) is saved. Peers also take turns more fairly.
      if (read) break;
      read = true;
      const Serving::Filled filled = serving->Fill(peer);
      if (filled == Serving::Filled::Drop) return Served::Drop;
      if (filled == Serving::Filled::NeedMore) break;
    }
    return serving->Account(peer) ? Served::Keep : Served::Drop;
  };

  // Silent connections with nothing in flight go, checked about once a second.
  const std::int64_t idleTicks =
      std::chrono::duration_cast<detail::Clock::duration>(limits.idle).count();
  auto nextSweep = detail::Clock::now();
  const auto sweep = [&] {
    const auto now = detail::Clock::now();
    if (idleTicks <= 0 || now < nextSweep) return;
    nextSweep = now + std::min<detail::Clock::duration>(std::chrono::seconds(1), limits.idle);
    std::vector<std::uint64_t> silent;
    for (const auto& [key, peer] : peers) {
      if (peer->link->outstanding.load() == 0 &&
          now.time_since_epoch().count() -
                  peer->link->lastActive.load(std::memory_order_relaxed) >=
              idleTicks)
        silent.push_back(key);
    }
    for (const std::uint64_t key : silent) drop(key);
  };

  bool stopping = false;
  epoll_event events[64];
  while (!stopping) {
    const int timeout = peers.empty() || idleTicks <= 0
                            ? -1
                            : static_cast<int>(std::min<std::int64_t>(1000, limits.idle.count()));
    const int n = ::epoll_wait(epoll, events, 64, timeout);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      const std::uint64_t key = events[i].data.u64;
      if (key == kWakeKey) {
        stopping = true;
      } else if (key == kListenKey) {
        accept();
      } else if (const auto found = peers.find(key); found != peers.end()) {
        const std::shared_ptr<Peer> peer = found->second;
        const Served served = peer->ended.load() ? Served::Drop : serve(peer);
        if (served == Served::Drop) {
          drop(key);
        } else if (served == Served::Keep && onConnectionThreads) {
          serving->Watch(peer->link->fd(), key, EPOLL_CTL_MOD);
        }
      }
    }
    sweep();
  }
  while (!peers.empty()) drop(peers.begin()->first);
  if (spare >= 0) ::close(spare);
}

}  // namespace qv::platform
