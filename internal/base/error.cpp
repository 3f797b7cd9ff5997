#include "internal/base/error.h"

namespace tarvosel::base {

struct Error::Node {
  std::string message;
  std::shared_ptr<const Node> cause;
  std::size_t written = 0;
};

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr}));
}

Error Error::Wrap(std::string message, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(message), cause.node_}));
}

Error Error::ShortWrite(std::size_t written, const Error& cause) {
  if (written == 0) return cause;
  return Error(std::make_shared<const Node>(Node{cause.Message(), cause.node_, written}));
}

std::size_t Error::Written() const {
  for (auto n = node_; n; n = n->cause) {
    if (n->written > 0) return n->written;
  }
  return 0;
}

const std::string& Error::Message() const {
  static const std::string empty;
  return node_ ? node_->message : empty;
}

std::optional<Error> Error::Unwrap() const {
  if (!node_ || !node_->cause) return std::nullopt;
  return Error(node_->cause);
}

bool Error::Is(const Error& target) const {
  for (auto n = node_; n; n = n->cause) {
    if (n == target.node_) return true;
  }
  return false;
}

namespace {

// A sentinel whose text outlives static destruction: one extra reference is
// kept for good, so a thread still ending while the process exits can copy
// it safely.
Error* keptSentinels[8];  // trivially destructible: still reachable at exit
int keptCount = 0;

Error sentinel(const char* message) {
  Error e = Error::New(message);
  keptSentinels[keptCount++] = new Error(e);
  return e;
}

}  // namespace

const Error ErrTimeout = sentinel("i/o timeout");
const Error ErrClosed = sentinel("use of closed network connection");
const Error ErrEOF = sentinel("EOF");
const Error ErrCanceled = sentinel("context canceled");
const Error ErrDeadlineExceeded = sentinel("context deadline exceeded");

}  // namespace tarvosel::base
