// Go-style formatting, so that the program's messages come out exactly as
// they are meant to read: %v (default form, an error as its message), %w (an
// error's message, kept as the cause by Errorf), %q (double-quoted with Go's
// escapes), %d, %x/%X (integers, or bytes/strings as hex), %s (strings,
// errors, durations as "1h0m5s"), %t, %f/%g, %c and %%, with the flags
// "-+ 0#", width and precision.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/error.h"

namespace tarvosel::base {

// Go's time.Duration text: "0s", "1.5s", "2m0s", "1h0m5s", "150ms", "3µs".
std::string FormatDuration(std::chrono::nanoseconds d);

// Go's strconv.Quote: double quotes, \a \b \f \n \r \t \v \\ \", other
// control characters and invalid UTF-8 as \x.., non-printable runes as \u.
std::string Quote(std::string_view s);

template <typename T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

// One argument of a format call. Built implicitly from the supported types.
class FormatArg {
 public:
  enum class Kind { kInt, kUint, kFloat, kBool, kString, kBytes, kError, kDuration, kPointer, kNil };

  FormatArg(bool v) : kind_(Kind::kBool), u_(v) {}
  FormatArg(char v) : kind_(Kind::kInt), i_(v) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, char> && !std::same_as<T, bool>)
  FormatArg(T v) : kind_(Kind::kInt), i_(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FormatArg(T v) : kind_(Kind::kUint), u_(static_cast<std::uint64_t>(v)) {}
  template <std::floating_point T>
  FormatArg(T v) : kind_(Kind::kFloat), f_(static_cast<double>(v)) {}
  FormatArg(const char* v) : kind_(Kind::kString), s_(v ? v : "") {}
  FormatArg(std::string_view v) : kind_(Kind::kString), s_(v) {}
  FormatArg(const std::string& v) : kind_(Kind::kString), s_(v) {}
  FormatArg(std::span<const std::uint8_t> v)
      : kind_(Kind::kBytes), s_(reinterpret_cast<const char*>(v.data()), v.size()) {}
  FormatArg(const std::vector<std::uint8_t>& v)
      : FormatArg(std::span<const std::uint8_t>(v.data(), v.size())) {}
  FormatArg(const Error& e) : kind_(Kind::kError), err_(&e) {}
  template <typename Rep, typename Period>
  FormatArg(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::kDuration),
        i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  FormatArg(std::nullptr_t) : kind_(Kind::kNil) {}
  FormatArg(const void* p) : kind_(Kind::kPointer), u_(reinterpret_cast<std::uintptr_t>(p)) {}
  // Any type with a String() method prints as that text.
  template <HasString T>
  FormatArg(const T& v) : kind_(Kind::kString), owned_(v.String()), s_(*owned_) {}

  FormatArg(const FormatArg&) = delete;
  FormatArg& operator=(const FormatArg&) = delete;

  Kind kind() const { return kind_; }
  std::int64_t i() const { return i_; }
  std::uint64_t u() const { return u_; }
  double f() const { return f_; }
  std::string_view s() const { return s_; }
  const Error* err() const { return err_; }

 private:
  Kind kind_;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double f_ = 0;
  std::optional<std::string> owned_;
  std::string_view s_;
  const Error* err_ = nullptr;
};

// Formats with an explicit argument list; the first %w error (if any) is
// reported through wrapped.
std::string FormatArgs(std::string_view format, std::span<const FormatArg* const> args,
                       const Error** wrapped = nullptr);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatArgs(format, {});
  } else {
    const FormatArg holders[] = {FormatArg(args)...};
    const FormatArg* ptrs[sizeof...(Args)];
    for (std::size_t i = 0; i < sizeof...(Args); ++i) ptrs[i] = &holders[i];
    return FormatArgs(format, ptrs);
  }
}

// Go's fmt.Errorf: the text as Sprintf gives it; an error passed for %w
// becomes the cause, so Is still finds it.
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return Error::New(std::string(format));
  } else {
    const FormatArg holders[] = {FormatArg(args)...};
    const FormatArg* ptrs[sizeof...(Args)];
    for (std::size_t i = 0; i < sizeof...(Args); ++i) ptrs[i] = &holders[i];
    const Error* wrapped = nullptr;
    std::string text = FormatArgs(format, ptrs, &wrapped);
    if (wrapped) return Error::Wrap(std::move(text), *wrapped);
    return Error::New(std::move(text));
  }
}

}  // namespace tarvosel::base
