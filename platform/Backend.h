#pragma once
// The one way every platform adapter reaches its backend, and the one way a test replaces it.
//
// An adapter declares its service as an abstract class `S` with a static `S& Real()` that gives
// the Linux backend (made once, never torn down). The adapter's free functions call
// `Backend<S>::Get()`. A test puts its own fake in place with `ScopedBackend<S>` for the length of
// its scope; when the scope ends the backend that was there before is back. Overrides nest.
//
// The slot is atomic, so threads that call the adapter while a test swaps the backend see either
// the old or the new one, never a torn pointer. The fake must outlive every call that can reach
// it: a test that starts threads joins them before its override ends.
//
// How calls fail. The system's own calls (the reporter's, the utility layer's) report through
// their `ErrorValue*` slot. Below them, every adapter and tool call that can fail returns
// `qv::Expected<T>` (platform/values/Expected.h): its value, or one line saying why not, worded
// for the caller to show; `Expected<T, E>` with a small status struct where callers must tell
// failures apart. An errno becomes text (ErrnoText) where it is met, never a negative return;
// no `bool` with a `std::string*` or `std::string&` for the reason. Exceptions are left to what
// the language raises (allocation), and the host's boundary catches them.

#include <atomic>

namespace qv::platform {

template <class Service>
class Backend {
 public:
  static Service& Get() noexcept {
    Service* overridden = Slot().load(std::memory_order_acquire);
    return overridden != nullptr ? *overridden : Service::Real();
  }

 private:
  template <class>
  friend class ScopedBackend;

  static std::atomic<Service*>& Slot() noexcept {
    static std::atomic<Service*> slot{nullptr};
    return slot;
  }
};

template <class Service>
class ScopedBackend {
 public:
  explicit ScopedBackend(Service& fake) noexcept
      : previous_(Backend<Service>::Slot().exchange(&fake, std::memory_order_acq_rel)) {}
  ~ScopedBackend() { Backend<Service>::Slot().store(previous_, std::memory_order_release); }

  ScopedBackend(const ScopedBackend&) = delete;
  ScopedBackend& operator=(const ScopedBackend&) = delete;

 private:
  Service* previous_;
};

}  // namespace qv::platform
