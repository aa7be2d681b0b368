// Posting one error-message notification, against the same signal written by hand with sd-bus
// (the anchor): the name and the user info a{sv} with UID u, PID u, ProcName s, MessageLevel i and
// Message s, sent on a connection of its own. Both go to a private session bus that this binary
// starts and stops. Neither waits for a reply. The bus daemon takes signals more slowly than either
// can send them, so every 64 posts, outside the timing, both wait for a reply from the daemon: it
// has then read everything sent before, and neither post is measured against a full socket (where
// one would only queue its message and the other be flushing its own in the background).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "bench/RatioReporter.h"
#include "platform/desktop/BusConnection.h"
#include "platform/desktop/DistributedNotifications.h"
#include "platform/values/PlistValue.h"
#include "tests/PrivateBus.h"

namespace {

constexpr const char* kName = "org.vorlix.qv.logger";
constexpr const char* kLine =
    "*** ERROR *** [QVR_Profiles:501] Sending request to varnoc for system profile report "
    "(InternalError 1: the service did not answer)";
constexpr int kBatch = 64;

const qv::PlistValue& UserInfo() {
  static const qv::PlistValue info = qv::PlistValue::Dictionary({
      {"UID", qv::PlistValue::UInt32(501)},
      {"PID", qv::PlistValue::UInt32(4242)},
      {"ProcName", qv::PlistValue::String("qvreport")},
      {"MessageLevel", qv::PlistValue::Int32(2)},
      {"Message", qv::PlistValue::String(kLine)},
  });
  return info;
}

// One call to the bus daemon and its reply: once it is back, the daemon has read everything the
// connection sent before.
void RoundTrip(sd_bus* bus) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "GetId", &error, &reply, "");
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
}

void RoundTripOnTheProcessConnection() {
  qv::platform::BusConnection::Get(qv::platform::BusKind::Session)->With([](sd_bus* bus) {
    RoundTrip(bus);
  });
}

void BM_AnchorHandWrittenSignal(benchmark::State& state) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) {
    state.SkipWithError("no session bus");
    return;
  }
  RoundTrip(bus);  // the connection is up before the timing starts
  int count = 0;
  for (auto _ : state) {
    sd_bus_message* m = nullptr;
    sd_bus_message_new_signal(bus, &m, "/org/vorlix/DistributedNotifications",
                              "org.vorlix.DistributedNotifications", "Posted");
    sd_bus_message_append(m, "sa{sv}", kName, 5, "UID", "u", 501u, "PID", "u", 4242u, "ProcName",
                          "s", "qvreport", "MessageLevel", "i", 2, "Message", "s", kLine);
    sd_bus_send(bus, m, nullptr);
    sd_bus_message_unref(m);
    if (++count % kBatch == 0) {
      state.PauseTiming();
      RoundTrip(bus);
      state.ResumeTiming();
    }
  }
  sd_bus_flush_close_unref(bus);
}
BENCHMARK(BM_AnchorHandWrittenSignal);

void BM_PostErrorMessageNotification(benchmark::State& state) {
  const qv::PlistValue& info = UserInfo();
  if (qv::platform::BusConnection::Get(qv::platform::BusKind::Session) == nullptr) {
    state.SkipWithError("no session bus");
    return;
  }
  RoundTripOnTheProcessConnection();
  int count = 0;
  for (auto _ : state) {
    qv::platform::PostDistributedNotification(kName, info,
                                              qv::platform::kNotificationDeliverImmediately);
    if (++count % kBatch == 0) {
      state.PauseTiming();
      RoundTripOnTheProcessConnection();
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_PostErrorMessageNotification);

}  // namespace

int main(int argc, char** argv) {
  // A bus of the benchmark's own: the user's session hears none of it.
  qv::testing::PrivateBus bus("session-bus.conf");
  if (!bus.Running()) {
    std::fprintf(stderr, "could not start a private session bus: %s\n", bus.Log().c_str());
    return 1;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.Address().c_str(), 1);
  return qv::bench::RunWithRatios(
      argc, argv, {{"BM_PostErrorMessageNotification", "BM_AnchorHandWrittenSignal"}});
}
