// The desktop services' entry points: each service's Real() stand-in, which reaches the Linux
// backends at its first use (linked in, or loaded as a module: see DesktopBackends.h), and the
// free functions that go through the backend in place.

#ifndef QV_DESKTOP_LINKED
#include <dlfcn.h>
#endif

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/Backend.h"
#include "platform/desktop/DesktopBackends.h"
#include "platform/process/SystemLog.h"

namespace qv::platform {
namespace {

#ifdef QV_DESKTOP_LINKED
const desktop::BusBackends* LoadBusBackends() { return qv_desktop_bus_backends(); }
const desktop::SoundBackend* LoadSoundBackend() { return qv_desktop_sound_backend(); }
#else
// What `symbol`, the entry of the module `name` beside the library this code is in (as trusted as
// the library itself), gives; null when it does not load, said in one log line that ends with
// what goes `without` it.
template <class Entry>
const Entry* LoadModule(const std::string& name, const char* symbol, const char* without) {
  Dl_info self{};
  std::string path = name;
  if (::dladdr(reinterpret_cast<void*>(&LoadModule<Entry>), &self) != 0 &&
      self.dli_fname != nullptr) {
    const std::string library = self.dli_fname;
    const std::size_t slash = library.rfind('/');
    if (slash != std::string::npos) path = library.substr(0, slash + 1) + path;
  }
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  using Get = const Entry* (*)() noexcept;
  const auto get = module != nullptr ? reinterpret_cast<Get>(::dlsym(module, symbol)) : nullptr;
  if (get == nullptr) {
    const char* why = ::dlerror();
    WriteSystemLog("the desktop services " + path + " did not load (" +
                   (why != nullptr ? why : std::string("no ") + symbol) + "): " + without);
    return nullptr;
  }
  return get();  // the module stays loaded for the life of the process
}

const desktop::BusBackends* LoadBusBackends() {
  return LoadModule<desktop::BusBackends>(QV_DESKTOP_BUS_MODULE, "qv_desktop_bus_backends",
                                          "no notification or alert will be shown");
}
const desktop::SoundBackend* LoadSoundBackend() {
  return LoadModule<desktop::SoundBackend>(QV_DESKTOP_SOUND_MODULE, "qv_desktop_sound_backend",
                                           "no alert sound will be played");
}
#endif

// Null when the backends are not to be had.
const desktop::BusBackends* BusModule() {
  static const desktop::BusBackends* const backends = LoadBusBackends();
  return backends;
}
const desktop::SoundBackend* SoundModule() {
  static const desktop::SoundBackend* const backend = LoadSoundBackend();
  return backend;
}

// What stands in for the backends that could not be loaded.
class InertAlertSound final : public AlertSound {
 public:
  void Play(std::uint32_t) override {}
};

class InertDistributedNotifications final : public DistributedNotifications {
 public:
  void Post(std::string_view, const PlistValue&, std::uint32_t) override {}
  void AddObserver(std::string_view, DistributedNotificationObserver) override {}
};

class InertUserNotifications final : public UserNotifications {
 public:
  UserNotificationRef Create(double, std::uint32_t, const PlistValue&,
                             std::int32_t* error) override {
    if (error != nullptr) *error = kUserNotificationUnavailable;
    return nullptr;
  }
  std::int32_t Update(const UserNotificationRef&, double, std::uint32_t,
                      const PlistValue&) override {
    return kUserNotificationUnavailable;
  }
  UserNotificationSourceRef CreateSource(const UserNotificationRef&, UserNotificationCallback,
                                         std::int64_t) override {
    return nullptr;
  }
  void AddSource(const UserNotificationSourceRef&) override {}
  void RemoveSource(const UserNotificationSourceRef&) override {}
};

// The backend that `factory` of a module's entry makes, or the inert one; reached once.
template <class Service, class Inert, class Entry>
Service& Reach(const Entry* entry, Service& (*Entry::*factory)()) {
  if (entry != nullptr) return (entry->*factory)();
  static auto* const inert = new Inert;
  return *inert;
}

// The alert sound loads nothing until a sound is prepared or played: a process that ends without
// one has nothing to wait for. One that finishes first plays nothing after, as the backend would.
class AlertSoundStandIn final : public AlertSound {
 public:
  void Play(std::uint32_t soundId) override {
    if (AlertSound* sound = Made()) sound->Play(soundId);
  }
  void Prepare() override {
    if (AlertSound* sound = Made()) sound->Prepare();
  }
  bool Finish(std::chrono::steady_clock::time_point deadline) override {
    AlertSound* sound;
    {
      std::lock_guard lock(mutex_);
      if (made_ == nullptr) {
        finishedUnmade_ = true;
        return true;
      }
      sound = made_;
    }
    return sound->Finish(deadline);
  }

 private:
  AlertSound* Made() {
    std::lock_guard lock(mutex_);
    if (made_ == nullptr && !finishedUnmade_)
      made_ =
          &Reach<AlertSound, InertAlertSound>(SoundModule(), &desktop::SoundBackend::alertSound);
    return made_;
  }

  std::mutex mutex_;
  AlertSound* made_ = nullptr;
  bool finishedUnmade_ = false;
};

class DistributedNotificationsStandIn final : public DistributedNotifications {
 public:
  void Post(std::string_view name, const PlistValue& userInfo, std::uint32_t options) override {
    Real().Post(name, userInfo, options);
  }
  void AddObserver(std::string_view name, DistributedNotificationObserver observer) override {
    Real().AddObserver(name, std::move(observer));
  }

 private:
  static DistributedNotifications& Real() {
    static DistributedNotifications& real =
        Reach<DistributedNotifications, InertDistributedNotifications>(
            BusModule(), &desktop::BusBackends::distributedNotifications);
    return real;
  }
};

class UserNotificationsStandIn final : public UserNotifications {
 public:
  UserNotificationRef Create(double timeout, std::uint32_t flags, const PlistValue& contents,
                             std::int32_t* error) override {
    return Real().Create(timeout, flags, contents, error);
  }
  std::int32_t Update(const UserNotificationRef& alert, double timeout, std::uint32_t flags,
                      const PlistValue& contents) override {
    return Real().Update(alert, timeout, flags, contents);
  }
  UserNotificationSourceRef CreateSource(const UserNotificationRef& alert,
                                         UserNotificationCallback callback,
                                         std::int64_t order) override {
    return Real().CreateSource(alert, std::move(callback), order);
  }
  void AddSource(const UserNotificationSourceRef& source) override { Real().AddSource(source); }
  void RemoveSource(const UserNotificationSourceRef& source) override {
    Real().RemoveSource(source);
  }

 private:
  static UserNotifications& Real() {
    static UserNotifications& real = Reach<UserNotifications, InertUserNotifications>(
        BusModule(), &desktop::BusBackends::userNotifications);
    return real;
  }
};

}  // namespace

// Never destroyed: a thread may still reach them while the process exits.
AlertSound& AlertSound::Real() {
  static auto* const real = new AlertSoundStandIn;
  return *real;
}

DistributedNotifications& DistributedNotifications::Real() {
  static auto* const real = new DistributedNotificationsStandIn;
  return *real;
}

UserNotifications& UserNotifications::Real() {
  static auto* const real = new UserNotificationsStandIn;
  return *real;
}

void PlayAlertSound(std::uint32_t soundId) { Backend<AlertSound>::Get().Play(soundId); }

void PrepareAlertSound() { Backend<AlertSound>::Get().Prepare(); }

bool WaitForAlertSounds(std::chrono::steady_clock::time_point deadline) {
  return Backend<AlertSound>::Get().Finish(deadline);
}

void PostDistributedNotification(std::string_view name, const PlistValue& userInfo,
                                 std::uint32_t options) {
  Backend<DistributedNotifications>::Get().Post(name, userInfo, options);
}

void AddDistributedNotificationObserver(std::string_view name,
                                        DistributedNotificationObserver observer) {
  Backend<DistributedNotifications>::Get().AddObserver(name, std::move(observer));
}

UserNotificationRef CreateUserNotification(double timeout, std::uint32_t flags,
                                           const PlistValue& contents, std::int32_t* error) {
  return Backend<UserNotifications>::Get().Create(timeout, flags, contents, error);
}

std::int32_t UpdateUserNotification(const UserNotificationRef& alert, double timeout,
                                    std::uint32_t flags, const PlistValue& contents) {
  return Backend<UserNotifications>::Get().Update(alert, timeout, flags, contents);
}

UserNotificationSourceRef CreateUserNotificationRunLoopSource(const UserNotificationRef& alert,
                                                              UserNotificationCallback callback,
                                                              std::int64_t order) {
  return Backend<UserNotifications>::Get().CreateSource(alert, std::move(callback), order);
}

void AddUserNotificationSourceToMainLoop(const UserNotificationSourceRef& source) {
  Backend<UserNotifications>::Get().AddSource(source);
}

void RemoveUserNotificationSourceFromMainLoop(const UserNotificationSourceRef& source) {
  Backend<UserNotifications>::Get().RemoveSource(source);
}

}  // namespace qv::platform

#ifdef QV_DESKTOP_LINKED
// A program that links the desktop code has it in its own image, where the sanitizer sees it.
#endif
