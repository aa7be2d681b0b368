#include "platform/desktop/DistributedNotifications.h"

#include <systemd/sd-bus.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop/DesktopBackends.h"
#include "platform/desktop/BusConnection.h"
#include "platform/desktop/BusValues.h"
#include "platform/dispatch/Dispatch.h"

namespace qv::platform {
namespace {

constexpr const char* kPath = "/org/vorlix/DistributedNotifications";
constexpr const char* kInterface = "org.vorlix.DistributedNotifications";
constexpr const char* kMember = "Posted";

// Posts that may wait for a bus that takes them too slowly, or not at all (one that accepted the
// connection and hung): past this many a post is lost, so a stuck bus costs a bounded amount of
// memory rather than all that a stream of error lines can fill.
constexpr std::uint64_t kMaxWaitingPosts = 4096;

void PostOn(BusKind kind, std::string_view name, const PlistValue& userInfo) {
  BusConnection* connection = BusConnection::Get(kind);
  if (connection == nullptr) return;
  connection->With([&](sd_bus* bus) {
    std::uint64_t waiting = 0;
    if (sd_bus_get_n_queued_write(bus, &waiting) >= 0 && waiting >= kMaxWaitingPosts) return;
    sd_bus_message* message = nullptr;
    if (sd_bus_message_new_signal(bus, &message, kPath, kInterface, kMember) < 0) return;
    const std::string safeName = BusSafeText(name);
    int r = sd_bus_message_append_basic(message, 's', safeName.c_str());
    if (r >= 0) r = AppendBusDictionary(message, userInfo);
    // A signal has no reply to wait for: sd_bus_send hands it to the socket, or to the queue that
    // the connection's thread drains.
    if (r >= 0) sd_bus_send(bus, message, nullptr);
    sd_bus_message_unref(message);
  });
}

// One registration of an observer on one bus. Kept for the life of the process, as the
// observer is.
struct Registration {
  std::string name;     // as the observer was given it, and as it gets it back
  std::string busName;  // as posts carry it on the bus
  DistributedNotificationObserver observer;
};

// On the connection's thread: reads the signal and hands it to the main queue.
int OnPosted(sd_bus_message* message, void* userdata, sd_bus_error* /*error*/) {
  const Registration& registration = *static_cast<const Registration*>(userdata);
  const char* name = nullptr;
  if (sd_bus_message_read_basic(message, 's', &name) < 0 || name == nullptr) return 0;
  // The bus matched on the name already, but a rule that could not carry it matches every post.
  if (registration.busName != name) return 0;
  PlistValue userInfo;
  char type = 0;
  const char* contents = nullptr;
  if (sd_bus_message_peek_type(message, &type, &contents) > 0 && type == 'a' &&
      contents != nullptr && std::string_view(contents) == "{sv}") {
    bool ok = false;
    userInfo = ReadBusValue(message, &ok);
    if (!ok) userInfo = PlistValue();
  }
  MainQueue()->Async([observer = registration.observer, name = registration.name,
                      userInfo = std::move(userInfo)] { observer(name, userInfo); });
  return 0;
}

// A match rule value is quoted with apostrophes and cannot hold one (nor, portably, a backslash);
// such a name, or one with control characters, is matched by the other fields alone and told
// apart in OnPosted.
bool FitsMatchRule(std::string_view name) {
  for (const char c : name)
    if (c == '\'' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

void ObserveOn(BusKind kind, std::string_view name,
               const DistributedNotificationObserver& observer) {
  BusConnection* connection = BusConnection::Get(kind);
  if (connection == nullptr) return;
  // Never freed: the bus may call the match until the process ends. Every registration is also
  // kept in a process-wide list, so it stays reachable (and leak checking sees it as kept) even
  // after a bus that went away has let go of its match.
  auto* registration = new Registration{std::string(name), BusSafeText(name), observer};
  {
    static auto* const mutex = new std::mutex;
    static auto* const registrations = new std::vector<const Registration*>;
    std::lock_guard lock(*mutex);
    registrations->push_back(registration);
  }
  std::string rule = std::string("type='signal',path='") + kPath + "',interface='" + kInterface +
                     "',member='" + kMember + "'";
  if (FitsMatchRule(registration->busName)) rule += ",arg0='" + registration->busName + "'";
  connection->With([&](sd_bus* bus) {
    // A floating slot: the match stays for the life of the connection, as observers are never
    // removed. The rule is installed asynchronously; posts that the bus sees after it reach us.
    sd_bus_add_match_async(bus, nullptr, rule.c_str(), OnPosted, nullptr, registration);
  });
}

class RealDistributedNotifications final : public DistributedNotifications {
 public:
  void Post(std::string_view name, const PlistValue& userInfo, std::uint32_t options) override {
    PostOn(BusKind::Session, name, userInfo);
    if ((options & kNotificationPostToAllSessions) != 0) PostOn(BusKind::System, name, userInfo);
  }

  void AddObserver(std::string_view name, DistributedNotificationObserver observer) override {
    ObserveOn(BusKind::Session, name, observer);
    ObserveOn(BusKind::System, name, observer);
  }
};

}  // namespace

DistributedNotifications& desktop::MakeDistributedNotifications() {
  // Never destroyed: a thread may still reach the backend while the process exits.
  static auto* const real = new RealDistributedNotifications;
  return *real;
}

}  // namespace qv::platform
