// std::expected where the standard library has it (g++ 12 in C++23 mode);
// a small stand-in with the same surface for the clang fuzz build, whose
// libstdc++ headers hide std::expected from clang. Code uses base::Result,
// base::Status and base::Fail only, never std::expected directly.
#pragma once

#include <version>

#if defined(__cpp_lib_expected)
#include <expected>
namespace tarvosel::base {
// Where the library has std::expected, both names are plain aliases, so Result and Status follow
// the standard semantics.
template <typename T, typename E>
using Expected = std::expected<T, E>;
template <typename E>
using Unexpected = std::unexpected<E>;
}  // namespace tarvosel::base
#else
#include <cassert>
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarvosel::base {

// Carries the error into an Expected constructor, and the rvalue overload of error() lets it be
// moved in rather than copied.
template <typename E>
class Unexpected {
 public:
  explicit Unexpected(E e) : e_(std::move(e)) {}
  const E& error() const& { return e_; }
  E& error() & { return e_; }
  E&& error() && { return std::move(e_); }

 private:
  E e_;
};

// Holds either the value at variant index 0 or the error at index 1, and has_value and every
// accessor go by that index.
template <typename T, typename E>
class Expected {
 public:
  using value_type = T;
  using error_type = E;
  // Lets a function returning Result<T> return any value that T can be built from, without
  // wrapping it.
  template <typename U = T>
    requires std::is_constructible_v<T, U&&>
  Expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  Expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  template <typename G>
  Expected(const Unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <typename G>
  Expected(Unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  // The unchecked accessors use std::get, which throws on the wrong alternative, whereas value()
  // aborts through check().
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& value() & { check(); return std::get<0>(v_); }
  const T& value() const& { check(); return std::get<0>(v_); }
  T&& value() && { check(); return std::get<0>(std::move(v_)); }
  const E& error() const& { return std::get<1>(v_); }
  E& error() & { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }
  // Returns a copy of the held value, or otherwise the fallback converted to T.
  template <typename U>
  T value_or(U&& d) const& { return has_value() ? **this : static_cast<T>(std::forward<U>(d)); }

 private:
  void check() const {
    if (!has_value()) std::abort();
  }
  std::variant<T, E> v_;
};

// Keeps only an optional error: empty means success, so a default-constructed Status is a success.
template <typename E>
class Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  Expected() = default;
  template <typename G>
  Expected(const Unexpected<G>& u) : e_(u.error()) {}
  template <typename G>
  Expected(Unexpected<G>&& u) : e_(std::move(u).error()) {}
  bool has_value() const { return !e_.has_value(); }
  explicit operator bool() const { return has_value(); }
  // operator* does nothing, and value() aborts when an error is held.
  void operator*() const {}
  void value() const {
    if (!has_value()) std::abort();
  }
  // These dereference the optional unchecked, so call them only after has_value() has returned
  // false.
  const E& error() const& { return *e_; }
  E& error() & { return *e_; }
  E&& error() && { return std::move(*e_); }

 private:
  std::optional<E> e_;
};

}  // namespace tarvosel::base
#endif
