#pragma once
// What a call below the system's own calls gives when it can fail: its value, or why not.
//
// `Expected<T>` holds a T or one line saying why there is none (a std::string, worded as the
// caller will show it, without what the caller already names, such as the path it passed).
// `Expected<T, E>` holds an E instead where callers must tell failures apart: a small struct with
// a status and the line. `Expected<void>` is a success or why not. The form is std::expected's,
// so that moving to it is a rename: `has_value()`, `value()`, `value_or()`, `error()`, `*`, `->`,
// and a failure made with `Unexpected(why)`.
//
//   Expected<PlistValue> read = ReadPlistFile(path);
//   if (!read) return Unexpected(path + ": " + read.error());

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace qv {

template <class E>
class Unexpected {
 public:
  explicit Unexpected(E error) : error_(std::move(error)) {}

  E& error() & noexcept { return error_; }
  E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};

// A text failure from anything a string is made from: Unexpected("why") is Unexpected<string>.
Unexpected(const char*)->Unexpected<std::string>;

template <class T, class E = std::string>
class [[nodiscard]] Expected {
 public:
  Expected() requires std::is_default_constructible_v<T>
  = default;
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  template <class F>
  requires std::is_constructible_v<E, F&&> Expected(
      Unexpected<F> failure)  // NOLINT: implicit, as std::expected's
      : state_(std::in_place_index<1>, std::move(failure).error()) {}

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & {
    assert(has_value());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(state_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The value, or `otherwise` on a failure: for a caller that has no use for why not.
  template <class U>
  T value_or(U&& otherwise) const& {
    return has_value() ? std::get<0>(state_) : static_cast<T>(std::forward<U>(otherwise));
  }
  template <class U>
  T value_or(U&& otherwise) && {
    return has_value() ? std::get<0>(std::move(state_))
                       : static_cast<T>(std::forward<U>(otherwise));
  }

  // Why not; only on a failure.
  const E& error() const& {
    assert(!has_value());
    return std::get<1>(state_);
  }
  E&& error() && {
    assert(!has_value());
    return std::get<1>(std::move(state_));
  }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  template <class F>
  requires std::is_constructible_v<E, F&&> Expected(
      Unexpected<F> failure)  // NOLINT: implicit, as std::expected's
      : error_(std::move(failure).error()), failed_(true) {}

  bool has_value() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const { assert(has_value()); }

  const E& error() const& {
    assert(!has_value());
    return error_;
  }
  E&& error() && {
    assert(!has_value());
    return std::move(error_);
  }

 private:
  E error_{};
  bool failed_ = false;
};

}  // namespace qv
