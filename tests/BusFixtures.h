#pragma once
// Bus fixtures for tests of the real desktop backends.
//
// Including this header gives the test binary, before its first test, a private session bus and
// a stand-in system bus (PrivateBus.h), with DBUS_SESSION_BUS_ADDRESS and DBUS_SYSTEM_BUS_ADDRESS
// pointing at them, so the process's own connections (made at first use and kept) reach them. With
// QV_TEST_NO_BUS set, no bus is started and both addresses, and $XDG_RUNTIME_DIR, point where no
// bus is: the binary then shows how the system fares without one. With QV_TEST_GIVEN_BUS set, the
// addresses in the environment are kept and no bus is started. The buses stop after the last test.
// Listing the tests starts nothing.
//
// TestPeer is a connection of a test's own to one of those buses, with a thread that serves it;
// FakeNotificationServer and SignalRecorder are two such peers: a desktop notification server that
// records what it is asked to show, and a listener that records the signals it matches with the
// D-Bus type of every value.

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/PrivateBus.h"

namespace qv::testing {

class PrivateBusesEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::getenv("QV_TEST_NO_BUS") != nullptr) {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qv-no-system-bus", 1);
      ::setenv("XDG_RUNTIME_DIR", "/nonexistent/qv-no-runtime-dir", 1);
      return;
    }
    if (::getenv("QV_TEST_GIVEN_BUS") != nullptr) return;
    session_ = std::make_unique<PrivateBus>("session-bus.conf");
    system_ = std::make_unique<PrivateBus>("system-bus.conf");
    ASSERT_TRUE(session_->Running()) << session_->Log();
    ASSERT_TRUE(system_->Running()) << system_->Log();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session_->Address().c_str(), 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", system_->Address().c_str(), 1);
  }
  void TearDown() override {
    system_.reset();
    session_.reset();
  }

 private:
  std::unique_ptr<PrivateBus> session_;
  std::unique_ptr<PrivateBus> system_;
};

inline ::testing::Environment* const privateBuses =
    ::testing::AddGlobalTestEnvironment(new PrivateBusesEnvironment);

enum class TestBus { Session, System };

// A connection of the test's own, served by a thread until it goes. Every use of the sd_bus
// is under the lock, through With(); callbacks run on the thread with the lock held.
class TestPeer {
 public:
  explicit TestPeer(TestBus bus) {
    const char* variable =
        bus == TestBus::Session ? "DBUS_SESSION_BUS_ADDRESS" : "DBUS_SYSTEM_BUS_ADDRESS";
    const char* address = ::getenv(variable);
    if (address == nullptr || sd_bus_new(&bus_) < 0) return;
    sd_bus_set_address(bus_, address);
    sd_bus_set_bus_client(bus_, 1);
    if (sd_bus_start(bus_) < 0) {
      bus_ = sd_bus_unref(bus_);
      return;
    }
    thread_ = std::thread([this] { Serve(); });
  }
  virtual ~TestPeer() { Stop(); }
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  bool Connected() const { return bus_ != nullptr; }

  template <class Work>
  auto With(Work&& work) {
    std::lock_guard lock(mutex_);
    return work(bus_);
  }

  // The peer's unique name on the bus.
  std::string UniqueName() {
    return With([](sd_bus* bus) {
      const char* name = nullptr;
      sd_bus_get_unique_name(bus, &name);
      return std::string(name != nullptr ? name : "");
    });
  }

 protected:
  // Ends the thread and the connection; a derived peer calls it first in its destructor, so that
  // no callback reaches a half-destroyed peer.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (bus_ != nullptr) bus_ = sd_bus_flush_close_unref(bus_);
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{};
      {
        std::lock_guard lock(mutex_);
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        p.fd = sd_bus_get_fd(bus_);
        const int events = sd_bus_get_events(bus_);
        p.events = static_cast<short>(events < 0 ? 0 : events);
      }
      // A short wait, so that what another thread sends meanwhile is flushed soon after.
      ::poll(&p, 1, 5);
    }
  }

  std::mutex mutex_;
  sd_bus* bus_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Waits up to `timeout` for `done` to give true, checking every millisecond.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A desktop notification server on the session bus that shows nothing and records every Notify.
class FakeNotificationServer : public TestPeer {
 public:
  struct Notify {
    std::string sender;  // the unique name of the client
    std::string appName;
    std::uint32_t replacesId = 0;
    std::string icon, summary, body;
    std::vector<std::string> actions;
    std::optional<std::uint8_t> urgency;
    std::int32_t expireTimeout = -1;
    std::uint32_t id = 0;  // the id it was given back
  };

  // `bodyMarkup`: whether the server says it shows markup in bodies.
  explicit FakeNotificationServer(bool bodyMarkup = true)
      : TestPeer(TestBus::Session), bodyMarkup_(bodyMarkup) {
    if (!Connected()) return;
    owned_ = With([this](sd_bus* bus) {
      if (sd_bus_add_object_vtable(bus, &slot_, "/org/freedesktop/Notifications",
                                   "org.freedesktop.Notifications", kVtable, this) < 0)
        return false;
      return sd_bus_request_name(bus, "org.freedesktop.Notifications", 0) >= 0;
    });
  }
  ~FakeNotificationServer() override {
    Stop();
    sd_bus_slot_unref(slot_);
  }

  bool Ready() const { return owned_; }

  std::vector<Notify> Notifies() const {
    std::lock_guard lock(recordMutex_);
    return notifies_;
  }
  bool WaitForNotifies(std::size_t count) {
    return WaitFor([&] { return Notifies().size() >= count; });
  }

  // The server closes notification `id` with `reason` (2: dismissed by the user), telling only
  // the client that showed it, as some servers do.
  void Close(std::uint32_t id, std::uint32_t reason = 2) {
    std::string client;
    {
      std::lock_guard lock(recordMutex_);
      open_.erase(id);
      for (const Notify& n : notifies_)
        if (n.id == id) client = n.sender;
    }
    EmitTo(client, "NotificationClosed", "uu", id, reason);
  }

  // The user chose the action `key` of notification `id`.
  void InvokeAction(std::uint32_t id, const char* key) {
    std::string client;
    {
      std::lock_guard lock(recordMutex_);
      for (const Notify& n : notifies_)
        if (n.id == id) client = n.sender;
    }
    EmitTo(client, "ActionInvoked", "us", id, key);
  }

  bool IsOpen(std::uint32_t id) const {
    std::lock_guard lock(recordMutex_);
    return open_.count(id) != 0;
  }

 private:
  template <class... Args>
  void EmitTo(const std::string& client, const char* member, const char* types, Args... args) {
    With([&](sd_bus* bus) {
      sd_bus_message* m = nullptr;
      sd_bus_message_new_signal(bus, &m, "/org/freedesktop/Notifications",
                                "org.freedesktop.Notifications", member);
      if (!client.empty()) sd_bus_message_set_destination(m, client.c_str());
      sd_bus_message_append(m, types, args...);
      sd_bus_send(bus, m, nullptr);
      sd_bus_message_unref(m);
    });
  }

  static int OnGetCapabilities(sd_bus_message* call, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeNotificationServer*>(userdata);
    sd_bus_message* reply = nullptr;
    sd_bus_message_new_method_return(call, &reply);
    if (self->bodyMarkup_) {
      sd_bus_message_append(reply, "as", 3, "actions", "body", "body-markup");
    } else {
      sd_bus_message_append(reply, "as", 2, "actions", "body");
    }
    const int r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  static int OnNotify(sd_bus_message* call, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeNotificationServer*>(userdata);
    Notify n;
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    if (sd_bus_message_read(call, "susss", &app, &n.replacesId, &icon, &summary, &body) < 0)
      return -EINVAL;
    n.sender = sd_bus_message_get_sender(call);
    n.appName = app, n.icon = icon, n.summary = summary, n.body = body;
    sd_bus_message_enter_container(call, 'a', "s");
    const char* action = nullptr;
    while (sd_bus_message_read_basic(call, 's', &action) > 0) n.actions.emplace_back(action);
    sd_bus_message_exit_container(call);
    sd_bus_message_enter_container(call, 'a', "{sv}");
    while (sd_bus_message_enter_container(call, 'e', "sv") > 0) {
      const char* key = nullptr;
      sd_bus_message_read_basic(call, 's', &key);
      std::uint8_t urgency = 0;
      if (std::string_view(key) == "urgency" &&
          sd_bus_message_read(call, "v", "y", &urgency) >= 0) {
        n.urgency = urgency;
      } else {
        sd_bus_message_skip(call, "v");
      }
      sd_bus_message_exit_container(call);
    }
    sd_bus_message_exit_container(call);
    sd_bus_message_read(call, "i", &n.expireTimeout);
    {
      std::lock_guard lock(self->recordMutex_);
      n.id = n.replacesId != 0 ? n.replacesId : ++self->lastId_;
      self->open_.insert(n.id);
      self->notifies_.push_back(n);
    }
    return sd_bus_reply_method_return(call, "u", n.id);
  }

  static int OnCloseNotification(sd_bus_message* call, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeNotificationServer*>(userdata);
    std::uint32_t id = 0;
    sd_bus_message_read(call, "u", &id);
    {
      std::lock_guard lock(self->recordMutex_);
      self->open_.erase(id);
    }
    sd_bus_emit_signal(sd_bus_message_get_bus(call), "/org/freedesktop/Notifications",
                       "org.freedesktop.Notifications", "NotificationClosed", "uu", id, 3u);
    return sd_bus_reply_method_return(call, "");
  }

  static int OnGetServerInformation(sd_bus_message* call, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(call, "ssss", "qv-fake-notifications", "example.com", "1",
                                      "1.2");
  }

  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("GetCapabilities", "", "as", OnGetCapabilities, 0),
      SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", OnNotify, 0),
      SD_BUS_METHOD("CloseNotification", "u", "", OnCloseNotification, 0),
      SD_BUS_METHOD("GetServerInformation", "", "ssss", OnGetServerInformation, 0),
      SD_BUS_SIGNAL("NotificationClosed", "uu", 0),
      SD_BUS_SIGNAL("ActionInvoked", "us", 0),
      SD_BUS_VTABLE_END};

  const bool bodyMarkup_;
  bool owned_ = false;
  sd_bus_slot* slot_ = nullptr;
  mutable std::mutex recordMutex_;
  std::uint32_t lastId_ = 0;
  std::set<std::uint32_t> open_;
  std::vector<Notify> notifies_;
};

// Records the Posted signals of the system-wide notifications on one bus, each with every
// user-info entry's D-Bus type (the variant's signature) and its value as text.
class SignalRecorder : public TestPeer {
 public:
  struct Entry {
    std::string signature;  // "u", "s", "a{sv}", "(sv)" ...
    std::string text;       // basic values only: the value as text
  };
  struct Signal {
    std::string sender;
    std::string name;
    std::map<std::string, Entry> userInfo;
  };

  explicit SignalRecorder(TestBus bus) : TestPeer(bus) {
    if (!Connected()) return;
    // Installed and confirmed before the constructor returns, so no post made afterwards is missed.
    ready_ = With([this](sd_bus* connection) {
      return sd_bus_add_match(connection, &slot_,
                              "type='signal',interface='org.vorlix.DistributedNotifications',"
                              "member='Posted',path='/org/vorlix/DistributedNotifications'",
                              OnPosted, this) >= 0;
    });
  }
  ~SignalRecorder() override {
    Stop();
    sd_bus_slot_unref(slot_);
  }

  bool Ready() const { return ready_; }

  std::vector<Signal> Signals() const {
    std::lock_guard lock(recordMutex_);
    return signals_;
  }
  bool WaitForSignals(std::size_t count) {
    return WaitFor([&] { return Signals().size() >= count; });
  }

 private:
  static int OnPosted(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<SignalRecorder*>(userdata);
    Signal signal;
    signal.sender = sd_bus_message_get_sender(m) != nullptr ? sd_bus_message_get_sender(m) : "";
    const char* name = nullptr;
    if (sd_bus_message_read(m, "s", &name) < 0) return 0;
    signal.name = name;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      sd_bus_message_read_basic(m, 's', &key);
      char type = 0;
      const char* contents = nullptr;
      sd_bus_message_peek_type(m, &type, &contents);
      Entry entry{contents != nullptr ? contents : "", ""};
      sd_bus_message_enter_container(m, 'v', contents);
      entry.text = BasicText(m, contents);
      sd_bus_message_exit_container(m);
      sd_bus_message_exit_container(m);
      signal.userInfo[key] = entry;
    }
    std::lock_guard lock(self->recordMutex_);
    self->signals_.push_back(std::move(signal));
    return 0;
  }

  // The value of a basic type as text; other values are skipped and give "".
  static std::string BasicText(sd_bus_message* m, const char* contents) {
    const std::string type = contents != nullptr ? contents : "";
    if (type == "s") {
      const char* s = nullptr;
      sd_bus_message_read_basic(m, 's', &s);
      return s;
    }
    if (type == "u") {
      std::uint32_t u = 0;
      sd_bus_message_read_basic(m, 'u', &u);
      return std::to_string(u);
    }
    if (type == "i") {
      std::int32_t i = 0;
      sd_bus_message_read_basic(m, 'i', &i);
      return std::to_string(i);
    }
    sd_bus_message_skip(m, contents);
    return "";
  }

  bool ready_ = false;
  sd_bus_slot* slot_ = nullptr;
  mutable std::mutex recordMutex_;
  std::vector<Signal> signals_;
};

}  // namespace qv::testing
