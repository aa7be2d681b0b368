#pragma once
// A bus object good enough to make D-Bus messages with, for tests and fuzz targets that build and
// read messages without a bus daemon: one end of a socket pair that nothing answers. Made once,
// kept for the life of the process.

#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <cstdlib>

namespace qv::testing {

inline sd_bus* MessageFactory() {
  static sd_bus* const bus = [] {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0)
      std::abort();
    sd_bus* b = nullptr;
    if (sd_bus_new(&b) < 0 || sd_bus_set_fd(b, ends[0], ends[0]) < 0 || sd_bus_start(b) < 0)
      std::abort();
    return b;
  }();
  return bus;
}

}  // namespace qv::testing
