/*
 * Implements TcpConn and TcpListener on Linux with non-blocking sockets: each call tries the
 * system call and, on EAGAIN, waits for readiness through the FdWaiter base of its Impl, then
 * tries again. Close sets the closed flag and shuts the socket down; every loop checks that flag,
 * so a woken caller returns ErrClosed, while the descriptor stays open until the Impl is
 * destroyed. Deadlines are read afresh each time a wait starts.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "internal/base/fd_waiter_linux.h"
#include "internal/base/deadlines.h"
#include "internal/base/format.h"
#include "internal/base/sockaddr_raw.h"
#include "internal/base/tcp.h"
#include "internal/base/unique_handle.h"

namespace tarvosel::base {
namespace {

// No unmapping: an address comes back in the family the socket reports, which is the family Dial
// or Listen chose from the address.
SockAddr fromSockaddr(const sockaddr_storage& ss) { return FromRawSockAddr(&ss, false); }

socklen_t toSockaddr(const SockAddr& a, sockaddr_storage& ss) {
  return static_cast<socklen_t>(ToRawSockAddr(a, 0, &ss));
}

}  // namespace

struct TcpConn::Impl : FdWaiter {
  Deadlines deadlines;
};

struct TcpListener::Impl : FdWaiter {};

TcpConn::TcpConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpConn::~TcpConn() { (void)Close(); }

Result<std::unique_ptr<TcpConn>> TcpConn::Dial(const SockAddr& addr,
                                               std::optional<SteadyTime> deadline) {
  auto impl = std::make_unique<Impl>();
  if (auto st = impl->init(); !st) return Fail(st.error());
  int family = addr.ip.is4() ? AF_INET : AF_INET6;
  // Non-blocking from the start, so connect returns EINPROGRESS and the wait below can honour the
  // deadline.
  impl->fd.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!impl->fd) return Fail(SysError("socket", errno));
  sockaddr_storage ss{};
  socklen_t len = toSockaddr(addr, ss);
  if (::connect(impl->fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return Fail(Errorf("dial %v: %s", addr, std::strerror(errno)));
    // Writability means the handshake finished one way or the other; SO_ERROR then says which, for
    // example ECONNREFUSED for a closed port.
    if (auto st = impl->waitReady(POLLOUT, deadline); !st) {
      return Fail(Errorf("dial %v: %w", addr, st.error()));
    }
    int err = 0;
    socklen_t elen = sizeof err;
    ::getsockopt(impl->fd.get(), SOL_SOCKET, SO_ERROR, &err, &elen);
    if (err != 0) return Fail(Errorf("dial %v: %s", addr, std::strerror(err)));
  }
  return std::make_unique<TcpConn>(std::move(impl));
}

Result<std::size_t> TcpConn::Read(std::span<std::uint8_t> p) {
  // An empty buffer returns zero at once, because recv would also return 0 and that would be
  // misread as EOF.
  if (p.empty()) return std::size_t{0};
  for (;;) {
    if (impl_->closed.load()) return Fail(ErrClosed);
    ssize_t n = ::recv(impl_->fd.get(), p.data(), p.size(), 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      // Close's shutdown also makes recv return 0, so the closed flag turns that into ErrClosed
      // rather than the peer's EOF.
      if (impl_->closed.load()) return Fail(ErrClosed);
      return Fail(ErrEOF);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (impl_->closed.load()) return Fail(ErrClosed);
      return Fail(SysError("read", errno));
    }
    // Read fresh on every pass, so a deadline set from another thread applies from the next wait
    // of a call already in this loop.
    const std::optional<SteadyTime> deadline = impl_->deadlines.Read();
    if (auto st = impl_->waitReady(POLLIN, deadline); !st) return Fail(st.error());
  }
}

Result<std::size_t> TcpConn::Write(std::span<const std::uint8_t> p) {
  std::size_t done = 0;
  while (done < p.size()) {
    if (impl_->closed.load()) return Fail(Error::ShortWrite(done, ErrClosed));
    // MSG_NOSIGNAL turns a write to a reset peer into EPIPE instead of a SIGPIPE that would end
    // the process.
    ssize_t n = ::send(impl_->fd.get(), p.data() + done, p.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (impl_->closed.load()) return Fail(Error::ShortWrite(done, ErrClosed));
      return Fail(Error::ShortWrite(done, SysError("write", errno)));
    }
    const std::optional<SteadyTime> deadline = impl_->deadlines.Write();
    if (auto st = impl_->waitReady(POLLOUT, deadline); !st) return Fail(Error::ShortWrite(done, st.error()));
  }
  return done;
}

Status TcpConn::Close() {
  // A close that markClosed does not report as new returns success at once, which keeps repeated
  // calls and the destructor's call harmless.
  if (!impl_ || !impl_->markClosed()) return {};
  // Shutdown rather than close: a reader woken by the eventfd may still be
  // between poll and recv; the number is released by the destructor.
  ::shutdown(impl_->fd.get(), SHUT_RDWR);
  return {};
}

Status TcpConn::CloseWrite() {
  // After Close the socket is already shut both ways, so a half-close is refused with ErrClosed.
  if (impl_->closed.load()) return Fail(ErrClosed);
  if (::shutdown(impl_->fd.get(), SHUT_WR) != 0) return Fail(SysError("shutdown", errno));
  return {};
}

Status TcpConn::SetNoDelay(bool on) {
  int v = on ? 1 : 0;
  if (::setsockopt(impl_->fd.get(), IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) {
    return Fail(SysError("setsockopt TCP_NODELAY", errno));
  }
  return {};
}

Status TcpConn::SetReadDeadline(std::optional<SteadyTime> t) {
  impl_->deadlines.SetRead(t);
  return {};
}

Status TcpConn::SetWriteDeadline(std::optional<SteadyTime> t) {
  impl_->deadlines.SetWrite(t);
  return {};
}

SockAddr TcpConn::LocalAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(impl_->fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  return fromSockaddr(ss);
}

SockAddr TcpConn::RemoteAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getpeername(impl_->fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  return fromSockaddr(ss);
}

TcpListener::TcpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpListener::~TcpListener() { (void)Close(); }

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(const SockAddr& addr) {
  auto impl = std::make_unique<Impl>();
  if (auto st = impl->init(); !st) return Fail(st.error());
  int family = addr.ip.is4() ? AF_INET : AF_INET6;
  impl->fd.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!impl->fd) return Fail(SysError("socket", errno));
  int one = 1;
  ::setsockopt(impl->fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = toSockaddr(addr, ss);
  if (::bind(impl->fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return Fail(Errorf("listen tcp %v: bind: %s", addr, std::strerror(errno)));
  }
  if (::listen(impl->fd.get(), SOMAXCONN) != 0) {
    return Fail(Errorf("listen tcp %v: %s", addr, std::strerror(errno)));
  }
  return std::unique_ptr<TcpListener>(new TcpListener(std::move(impl)));
}

Result<std::unique_ptr<TcpConn>> TcpListener::Accept() {
  for (;;) {
    if (impl_->closed.load()) return Fail(ErrClosed);
    // accept4 gives the new socket the same non-blocking and close-on-exec flags that Dial sets,
    // so its Read and Write follow the same wait path.
    int fd = ::accept4(impl_->fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      auto c = std::make_unique<TcpConn::Impl>();
      c->fd.reset(fd);
      // A waiter that cannot be set up gives up this one connection but wraps ErrTemporary, so an
      // accept loop pauses and retries instead of stopping.
      if (auto st = c->init(); !st) return Fail(Error::Wrap(st.error().Message(), ErrTemporary));
      return std::make_unique<TcpConn>(std::move(c));
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // No deadline: Accept waits until a connection arrives or the wait itself fails.
      if (auto st = impl_->waitReady(POLLIN, std::nullopt); !st) return Fail(st.error());
      continue;
    }
    if (impl_->closed.load()) return Fail(ErrClosed);
    auto e = SysError("accept", err);
    switch (err) {
      // These depend on the moment (an aborted handshake, descriptor or memory exhaustion and the
      // like) and wrap ErrTemporary; any other errno ends accepting.
      case ECONNABORTED: case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case EPROTO:
      case EPERM:
        return Fail(Error::Wrap(e.Message(), ErrTemporary));
      default:
        return Fail(e);
    }
  }
}

Status TcpListener::Close() {
  if (!impl_ || !impl_->markClosed()) return {};
  ::shutdown(impl_->fd.get(), SHUT_RDWR);
  return {};
}

SockAddr TcpListener::Addr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(impl_->fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  return fromSockaddr(ss);
}

}  // namespace tarvosel::base
