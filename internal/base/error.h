// Errors are values: an Error is a cheap handle to an immutable message and
// the cause it wraps, so a layer can add its context ("parse private-key: %w")
// without losing what went wrong underneath.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/expected.h"

namespace tarvosel::base {

class Error {
 public:
  // A new error with its own identity; sentinels are made this way once and
  // compared with Is.
  static Error New(std::string message);
  // message is the whole text (it already holds the cause's text where the
  // caller formatted it in); cause is kept for Is and Unwrap.
  static Error Wrap(std::string message, const Error& cause);
  // A write that failed after written bytes of it had gone out: the text
  // and identity are cause's, and Written tells callers that count bytes.
  // cause itself when nothing went out.
  static Error ShortWrite(std::size_t written, const Error& cause);

  const std::string& Message() const;
  // The wrapped cause, if any.
  std::optional<Error> Unwrap() const;
  // True when this error or any cause it wraps is target (same identity).
  bool Is(const Error& target) const;
  bool SameAs(const Error& other) const { return node_ == other.node_; }
  // Bytes a failed write got out before failing (the first ShortWrite in
  // the chain); 0 for every other error.
  std::size_t Written() const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <typename T>
using Result = Expected<T, Error>;
using Status = Expected<void, Error>;

inline Unexpected<Error> Fail(Error e) { return Unexpected<Error>(std::move(e)); }

// Errors shared by the socket wrappers and every layer that reads from them.
extern const Error ErrTimeout;   // "i/o timeout"
extern const Error ErrClosed;    // "use of closed network connection"
extern const Error ErrEOF;       // "EOF"
extern const Error ErrCanceled;  // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

inline bool IsTimeout(const Error& e) { return e.Is(ErrTimeout) || e.Is(ErrDeadlineExceeded); }

}  // namespace tarvosel::base
