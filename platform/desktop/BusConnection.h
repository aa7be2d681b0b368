#pragma once
// The process's connections to the message buses, which the desktop services share.
//
// One connection per bus (the user's session bus, the system bus), made at its first use and
// never torn down. Each has a thread of its own that reads what the bus sends (matched signals,
// replies) and writes out what the socket did not take at once, so no caller ever waits for the
// bus. Every use of the underlying sd_bus goes through With(), which holds the connection's lock;
// so any thread may use a connection.
//
// Callbacks registered on the sd_bus (matches, replies) run on the connection's thread with the
// lock held: they must be quick, must not use the connection themselves, and hand any real work on
// (to the main queue, or to a waiting caller).
//
// A bus that cannot be reached at its first use stays unreached for the life of the process:
// Get() gives null after one failed connect, which costs microseconds. A connection that the bus
// closes later stays closed: what is sent on it is lost at once.

#include <cstdint>
#include <mutex>
#include <type_traits>

struct sd_bus;

namespace qv::platform {

enum class BusKind { Session, System };

class BusConnection {
 public:
  // The process's connection to `kind`, or null when that bus cannot be reached. Any thread.
  // The session bus is found as sd-bus finds it ($DBUS_SESSION_BUS_ADDRESS, else
  // $XDG_RUNTIME_DIR/bus), the system bus likewise ($DBUS_SYSTEM_BUS_ADDRESS, else the standard
  // socket); both are read at the first use only.
  static BusConnection* Get(BusKind kind);

  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;

  // Runs `work(bus)` with the connection locked and gives back what it gives. What `work` sends
  // leaves at once when the socket takes it, otherwise from the connection's thread; a call's
  // reply timeout is kept by that thread too.
  template <class Work>
  std::invoke_result_t<Work&, sd_bus*> With(Work&& work) {
    std::lock_guard lock(mutex_);
    struct WakeAfter {
      BusConnection& connection;
      ~WakeAfter() { connection.WakeIfNeeded(); }
    } wake{*this};
    return work(bus_);
  }

 private:
  BusConnection(sd_bus* bus, int wakeFd) noexcept : bus_(bus), wakeFd_(wakeFd) {}
  static BusConnection* Open(BusKind kind);

  void Run();           // the connection's thread; never returns while the bus is open
  void WakeIfNeeded();  // with mutex_ held

  std::mutex mutex_;
  sd_bus* const bus_;
  const int wakeFd_;
  // Under mutex_: when the thread's wait ends by itself (CLOCK_MONOTONIC microseconds), and
  // whether a wake-up is already on its way to it.
  std::uint64_t waitingUntil_ = 0;
  bool wakeSent_ = false;
};

}  // namespace qv::platform
