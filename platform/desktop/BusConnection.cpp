#include "platform/desktop/BusConnection.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <thread>

namespace qv::platform {
namespace {

std::uint64_t MonotonicMicroseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

// poll()'s timeout for an absolute sd-bus deadline: -1 for none, rounded up so the thread does
// not wake a moment early and spin.
int PollTimeout(std::uint64_t until) {
  if (until == std::numeric_limits<std::uint64_t>::max()) return -1;
  const std::uint64_t now = MonotonicMicroseconds();
  if (until <= now) return 0;
  const std::uint64_t ms = (until - now + 999) / 1000;
  return ms > static_cast<std::uint64_t>(std::numeric_limits<int>::max())
             ? std::numeric_limits<int>::max()
             : static_cast<int>(ms);
}

}  // namespace

BusConnection* BusConnection::Get(BusKind kind) {
  // Never destroyed: the connection's thread and late posters may reach it while the process exits.
  if (kind == BusKind::Session) {
    static BusConnection* const session = Open(BusKind::Session);
    return session;
  }
  static BusConnection* const system = Open(BusKind::System);
  return system;
}

BusConnection* BusConnection::Open(BusKind kind) {
  sd_bus* bus = nullptr;
  // sd-bus connects without blocking: the socket is non-blocking, and the authentication and the
  // Hello call go on from the connection's thread while early messages wait in its queue.
  const int r = kind == BusKind::Session ? sd_bus_open_user_with_description(&bus, "qv-session")
                                         : sd_bus_open_system_with_description(&bus, "qv-system");
  if (r < 0 || bus == nullptr) return nullptr;
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  auto* connection = new BusConnection(bus, wakeFd);
  std::thread thread(
      [connection, name = kind == BusKind::Session ? "qv-bus-session" : "qv-bus-system"] {
        ::pthread_setname_np(::pthread_self(), name);
        connection->Run();
      });
  thread.detach();
  return connection;
}

void BusConnection::Run() {
  for (;;) {
    pollfd fds[2] = {};
    int timeout = -1;
    {
      std::lock_guard lock(mutex_);
      wakeSent_ = false;
      int r;
      while ((r = sd_bus_process(bus_, nullptr)) > 0) {
      }
      // Once closed, sd-bus has already failed every pending call's reply; nothing more can come.
      if (r < 0 && sd_bus_is_open(bus_) <= 0) {
        waitingUntil_ = std::numeric_limits<std::uint64_t>::max();
        wakeSent_ = true;  // no one is left to wake
        return;
      }
      fds[0].fd = sd_bus_get_fd(bus_);
      const int events = sd_bus_get_events(bus_);
      fds[0].events = static_cast<short>(events < 0 ? 0 : events);
      std::uint64_t until = std::numeric_limits<std::uint64_t>::max();
      if (sd_bus_get_timeout(bus_, &until) < 0) until = std::numeric_limits<std::uint64_t>::max();
      waitingUntil_ = until;
      timeout = PollTimeout(until);
    }
    fds[1].fd = wakeFd_;
    fds[1].events = POLLIN;
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
      // A poll that cannot work would turn this loop into a spin; a short nap keeps it a loop.
      ::usleep(10000);
    }
    if ((fds[1].revents & POLLIN) != 0) {
      std::uint64_t ignored = 0;
      [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &ignored, sizeof ignored);
    }
  }
}

void BusConnection::WakeIfNeeded() {
  if (wakeSent_) return;
  // In the steady state a send leaves in full at once and sets no new deadline, so a post costs
  // no wake-up; only output left queued, or a reply deadline earlier than the thread's, does.
  const int events = sd_bus_get_events(bus_);
  std::uint64_t until = std::numeric_limits<std::uint64_t>::max();
  if (sd_bus_get_timeout(bus_, &until) < 0) until = std::numeric_limits<std::uint64_t>::max();
  if ((events > 0 && (events & POLLOUT) != 0) || until < waitingUntil_) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
    wakeSent_ = true;
  }
}

}  // namespace qv::platform
