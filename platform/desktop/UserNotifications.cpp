#include "platform/desktop/UserNotifications.h"

#include <systemd/sd-bus.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/desktop/DesktopBackends.h"
#include "platform/desktop/BusConnection.h"
#include "platform/desktop/BusValues.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/process/Bundles.h"

namespace qv::platform {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// NotificationClosed's reason for an alert the user dismissed.
constexpr std::uint32_t kClosedByUser = 2;

std::uint64_t MonotonicMicroseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

class Source;

// An alert on the notification server: its id there and the bus name of the server that holds
// it, which alone may answer it.
class Alert final : public UserNotification {
 public:
  std::mutex mutex;
  std::uint32_t id = 0;
  std::string server;
  bool answered = false;
  std::uint32_t responseFlags = 0;
  std::vector<std::weak_ptr<Source>> sources;
};

class Source final : public UserNotificationSource {
 public:
  Source(UserNotificationRef a, UserNotificationCallback c)
      : alert(std::move(a)), callback(std::move(c)) {}
  const UserNotificationRef alert;
  const UserNotificationCallback callback;
  std::atomic<bool> added{false};      // written on the main thread
  std::atomic<bool> delivered{false};  // the callback runs once
};

// On the main queue: the answer reaches a source that is added at that moment.
void DeliverLater(std::shared_ptr<Source> source, std::uint32_t flags) {
  MainQueue()->Async([source = std::move(source), flags] {
    if (source->added.load() && !source->delivered.exchange(true))
      source->callback(source->alert, flags);
  });
}

// The alerts on screen by their id, for the server's signals. Process-wide, never torn down.
class AlertRegistry {
 public:
  // Files `alert` under `id` (again, when an update moved it), as answered by `server`.
  void File(const std::shared_ptr<Alert>& alert, std::uint32_t id, const char* server) {
    std::lock_guard lock(mutex_);
    {
      std::lock_guard alertLock(alert->mutex);
      if (alert->id != 0 && alert->id != id) byId_.erase(alert->id);
      alert->id = id;
      alert->server = server != nullptr ? server : "";
    }
    byId_[id] = alert;
    // Alerts whose holders let go without an answer would otherwise pile up.
    std::erase_if(byId_, [](const auto& entry) { return entry.second.expired(); });
  }

  // The server `sender` answered alert `id` with `flags`; only the first answer counts.
  void Answer(std::uint32_t id, const char* sender, std::uint32_t flags) {
    std::shared_ptr<Alert> alert;
    {
      std::lock_guard lock(mutex_);
      const auto found = byId_.find(id);
      if (found == byId_.end()) return;
      alert = found->second.lock();
      if (!alert) {
        byId_.erase(found);
        return;
      }
      std::lock_guard alertLock(alert->mutex);
      // Any peer on the bus can send these signals; only the server that holds the alert may
      // answer it.
      if (sender == nullptr || alert->server != sender || alert->answered) return;
      alert->answered = true;
      alert->responseFlags = flags;
      byId_.erase(found);
    }
    std::vector<std::shared_ptr<Source>> sources;
    {
      std::lock_guard alertLock(alert->mutex);
      for (const auto& weak : alert->sources)
        if (auto source = weak.lock()) sources.push_back(std::move(source));
    }
    for (auto& source : sources) DeliverLater(std::move(source), flags);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::uint32_t, std::weak_ptr<Alert>> byId_;
};

AlertRegistry& Registry() {
  static auto* const registry = new AlertRegistry;
  return *registry;
}

int OnNotificationClosed(sd_bus_message* message, void* /*userdata*/, sd_bus_error* /*error*/) {
  std::uint32_t id = 0, reason = 0;
  if (sd_bus_message_read(message, "uu", &id, &reason) < 0) return 0;
  Registry().Answer(
      id, sd_bus_message_get_sender(message),
      reason == kClosedByUser ? kUserNotificationDefaultResponse : kUserNotificationCancelResponse);
  return 0;
}

int OnActionInvoked(sd_bus_message* message, void* /*userdata*/, sd_bus_error* /*error*/) {
  std::uint32_t id = 0;
  const char* action = nullptr;
  if (sd_bus_message_read(message, "us", &id, &action) < 0) return 0;
  Registry().Answer(id, sd_bus_message_get_sender(message), kUserNotificationDefaultResponse);
  return 0;
}

// One method call in flight. The connection's thread takes the reply apart into it; the caller
// waits for it without holding the connection. Shared, so a caller that gave up leaves it to the
// reply.
struct PendingCall {
  // On the connection's thread, with the reply: gives 0 or a negative errno value.
  int (*read)(sd_bus_message* reply, PendingCall& call) = nullptr;
  std::shared_ptr<Alert> alert;  // Notify: the alert to file under the id that comes back

  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  int result = 0;
  bool bodyMarkup = false;  // GetCapabilities
};

int OnReply(sd_bus_message* reply, void* userdata, sd_bus_error* /*error*/) {
  const std::unique_ptr<std::shared_ptr<PendingCall>> holder(
      static_cast<std::shared_ptr<PendingCall>*>(userdata));
  PendingCall& call = **holder;
  int result;
  if (sd_bus_message_is_method_error(reply, nullptr) > 0) {
    const int error = sd_bus_message_get_errno(reply);
    result = error > 0 ? -error : -EIO;
  } else {
    result = call.read(reply, call);
  }
  {
    std::lock_guard lock(call.mutex);
    call.result = result;
    call.done = true;
  }
  call.finished.notify_all();
  return 0;
}

int ReadCapabilities(sd_bus_message* reply, PendingCall& call) {
  int r = sd_bus_message_enter_container(reply, 'a', "s");
  const char* capability = nullptr;
  while (r >= 0 && (r = sd_bus_message_read_basic(reply, 's', &capability)) > 0)
    if (std::string_view(capability) == "body-markup") call.bodyMarkup = true;
  return r < 0 ? r : 0;
}

int ReadNotifyId(sd_bus_message* reply, PendingCall& call) {
  std::uint32_t id = 0;
  const int r = sd_bus_message_read_basic(reply, 'u', &id);
  if (r < 0) return r;
  // Filed here, on the connection's thread, so that a close signal that follows the reply finds it.
  Registry().File(call.alert, id, sd_bus_message_get_sender(reply));
  return 0;
}

// The body in the server's markup: the few characters that markup gives a meaning to, escaped.
std::string EscapedMarkup(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': escaped.append("&amp;"); break;
      case '<': escaped.append("&lt;"); break;
      case '>': escaped.append("&gt;"); break;
      default: escaped.push_back(c);
    }
  }
  return escaped;
}

std::string ContentText(const PlistValue& contents, std::string_view key) {
  const DictionaryObject* dictionary = contents.AsDictionary();
  const StringObject* text = dictionary != nullptr ? dictionary->Get(key).AsString() : nullptr;
  return text != nullptr ? text->ToUtf8() : std::string();
}

std::uint8_t Urgency(std::uint32_t flags) {
  switch (flags & 3u) {
    case 0: return 2;  // stop: critical
    case 3: return 0;  // plain: low
    default: return 1;
  }
}

std::int32_t ExpireTimeout(double timeout) {
  if (!(timeout > 0)) return 0;  // stays until answered (NaN too)
  const double ms = timeout * 1000.0;
  return ms >= static_cast<double>(std::numeric_limits<std::int32_t>::max())
             ? std::numeric_limits<std::int32_t>::max()
             : std::max<std::int32_t>(1, static_cast<std::int32_t>(ms));
}

class RealUserNotifications final : public UserNotifications {
 public:
  UserNotificationRef Create(double timeout, std::uint32_t flags, const PlistValue& contents,
                             std::int32_t* error) override {
    auto alert = std::make_shared<Alert>();
    const std::int32_t code = Show(alert, /*replacesId=*/0, timeout, flags, contents);
    if (error != nullptr) *error = code;
    return code == 0 ? alert : nullptr;
  }

  std::int32_t Update(const UserNotificationRef& alert, double timeout, std::uint32_t flags,
                      const PlistValue& contents) override {
    auto ours = std::dynamic_pointer_cast<Alert>(alert);
    if (!ours) return -EINVAL;
    std::uint32_t id;
    {
      std::lock_guard lock(ours->mutex);
      id = ours->id;
    }
    return Show(ours, id, timeout, flags, contents);
  }

  UserNotificationSourceRef CreateSource(const UserNotificationRef& alert,
                                         UserNotificationCallback callback,
                                         std::int64_t /*order*/) override {
    auto* ours = dynamic_cast<Alert*>(alert.get());
    if (ours == nullptr || !callback) return nullptr;
    auto source = std::make_shared<Source>(alert, std::move(callback));
    std::lock_guard lock(ours->mutex);
    ours->sources.push_back(source);
    return source;
  }

  void AddSource(const UserNotificationSourceRef& source) override {
    auto ours = std::dynamic_pointer_cast<Source>(source);
    if (!ours || ours->added.exchange(true)) return;
    auto& alert = static_cast<Alert&>(*ours->alert);
    std::lock_guard lock(alert.mutex);
    // An answer that came before the source was added is delivered now.
    if (alert.answered) DeliverLater(ours, alert.responseFlags);
  }

  void RemoveSource(const UserNotificationSourceRef& source) override {
    if (auto* ours = dynamic_cast<Source*>(source.get())) ours->added.store(false);
  }

 private:
  // Shows `contents` as `alert` (a new one for `replacesId` 0, else in place of that one) and
  // waits for the server to take it. Gives 0 or the error code.
  std::int32_t Show(const std::shared_ptr<Alert>& alert, std::uint32_t replacesId, double timeout,
                    std::uint32_t flags, const PlistValue& contents) {
    BusConnection* connection = BusConnection::Get(BusKind::Session);
    if (connection == nullptr) return kUserNotificationUnavailable;
    const std::uint64_t deadline =
        MonotonicMicroseconds() + kUserNotificationReplyTimeoutMicroseconds;

    auto capabilities = std::make_shared<PendingCall>();
    capabilities->read = ReadCapabilities;
    int r = Call(*connection, "GetCapabilities", capabilities, deadline,
                 [](sd_bus_message*) { return 0; });
    if (r != 0) return r;

    std::string body = ContentText(contents, kCFUserNotificationAlertMessageKey);
    if (capabilities->bodyMarkup) body = EscapedMarkup(body);
    const std::string summary =
        BusSafeText(ContentText(contents, kCFUserNotificationAlertHeaderKey));
    body = BusSafeText(body);
    const std::string application = BusSafeText(VisibleProcessName());
    const std::uint8_t urgency = Urgency(flags);
    const std::int32_t expire = ExpireTimeout(timeout);

    auto notify = std::make_shared<PendingCall>();
    notify->read = ReadNotifyId;
    notify->alert = alert;
    return Call(*connection, "Notify", notify, deadline, [&](sd_bus_message* m) {
      return sd_bus_message_append(m, "susssasa{sv}i", application.c_str(), replacesId, "",
                                   summary.c_str(), body.c_str(), 2, "default", "OK", 1, "urgency",
                                   "y", urgency, expire);
    });
  }

  // Calls `member` of the server with the arguments that `append` adds, and waits until the reply
  // has been read into `call` or `deadline` has passed. Gives 0 or a negative errno value.
  template <class Append>
  static int Call(BusConnection& connection, const char* member,
                  const std::shared_ptr<PendingCall>& call, std::uint64_t deadline,
                  Append&& append) {
    const std::uint64_t now = MonotonicMicroseconds();
    if (now >= deadline) return -ETIMEDOUT;
    const int sent = connection.With([&](sd_bus* bus) {
      ListenOnce(bus);
      sd_bus_message* message = nullptr;
      int r = sd_bus_message_new_method_call(bus, &message, kService, kPath, kInterface, member);
      if (r >= 0) r = append(message);
      if (r >= 0) {
        auto* holder = new std::shared_ptr<PendingCall>(call);
        // A floating slot: the reply, an error or sd-bus's own timeout reaches OnReply once.
        r = sd_bus_call_async(bus, nullptr, message, OnReply, holder, deadline - now);
        if (r < 0) delete holder;
      }
      sd_bus_message_unref(message);
      return r;
    });
    if (sent < 0) return sent;
    std::unique_lock lock(call->mutex);
    // sd-bus answers at the deadline itself; the margin covers a connection whose thread is gone.
    const auto patience = std::chrono::microseconds(deadline - now) + std::chrono::seconds(1);
    if (!call->finished.wait_for(lock, patience, [&] { return call->done; })) return -ETIMEDOUT;
    return call->result;
  }

  // Listens for the server's answers on the connection that sends Notify, for some servers send
  // them to the sender alone. Installed before the first Notify leaves, so no answer can precede
  // it.
  static void ListenOnce(sd_bus* bus) {
    static std::once_flag once;
    std::call_once(once, [bus] {
      sd_bus_match_signal_async(bus, nullptr, nullptr, kPath, kInterface, "NotificationClosed",
                                OnNotificationClosed, nullptr, nullptr);
      sd_bus_match_signal_async(bus, nullptr, nullptr, kPath, kInterface, "ActionInvoked",
                                OnActionInvoked, nullptr, nullptr);
    });
  }
};

}  // namespace

UserNotifications& desktop::MakeUserNotifications() {
  // Never destroyed: a thread may still reach the backend while the process exits.
  static auto* const real = new RealUserNotifications;
  return *real;
}

}  // namespace qv::platform
