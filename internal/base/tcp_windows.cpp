/*
 * Implements TcpConn and TcpListener on Winsock with non-blocking sockets and the same retry loop
 * as on Linux: try the call, wait in Waitable on WSAEWOULDBLOCK, try again. Waitable runs select
 * in slices and checks the closed flag around each one, which is how Close reaches a blocked
 * caller. Sockets are released only when the Impl goes away, and lengths above 1 GiB go in pieces
 * because Winsock counts in int.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "internal/base/deadlines.h"
#include "internal/base/format.h"
#include "internal/base/sockaddr_raw.h"
#include "internal/base/tcp.h"
#include "internal/base/unique_handle.h"
#include "internal/base/winsock_windows.h"

namespace tarvosel::base {
namespace {

SockAddr fromSockaddr(const sockaddr_storage& ss) { return FromRawSockAddr(&ss, false); }

int toSockaddr(const SockAddr& a, sockaddr_storage& ss) { return ToRawSockAddr(a, 0, &ss); }

// Winsock has no eventfd that select can watch, so waits run in slices of
// at most 100 ms and look at the closed flag between them: Close wakes a
// blocked caller within one slice, and data still wakes it at once.
constexpr auto kSlice = std::chrono::milliseconds(100);

struct Waitable {
  UniqueSocket s;
  std::atomic<bool> closed{false};

  enum class Want { kRead, kWrite };
  // Returns success when select reports the socket ready or in the exception set, ErrTimeout once
  // the deadline has passed, and ErrClosed whenever the flag is seen set.
  Status waitReady(Want want, std::optional<SteadyTime> deadline) {
    for (;;) {
      if (closed.load()) return Fail(ErrClosed);
      // Example: a deadline 250 ms away gives slices of 100, 100 and 50 ms, then ErrTimeout on the
      // next pass.
      auto slice = std::chrono::duration_cast<std::chrono::microseconds>(kSlice);
      if (deadline) {
        auto left = *deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero()) return Fail(ErrTimeout);
        // Rounding up keeps a remainder under one microsecond from becoming a zero timeout that
        // would spin.
        slice = std::min(slice, std::chrono::ceil<std::chrono::microseconds>(left));
      }
      fd_set rd, wr, ex;
      FD_ZERO(&rd);
      FD_ZERO(&wr);
      FD_ZERO(&ex);
      if (want == Want::kRead) FD_SET(s.get(), &rd);
      else FD_SET(s.get(), &wr);
      // A failed non-blocking connect is reported in the exception set, not the write set, so
      // watching it lets Dial's wait end and read SO_ERROR.
      FD_SET(s.get(), &ex);
      timeval tv{static_cast<long>(slice.count() / 1000000), static_cast<long>(slice.count() % 1000000)};
      // Winsock ignores the first argument; a zero return means the slice ran out and the loop
      // checks again.
      int n = ::select(0, &rd, &wr, &ex, &tv);
      // Checked before the result, so a socket shut down by Close reports ErrClosed rather than
      // readiness.
      if (closed.load()) return Fail(ErrClosed);
      if (n == SOCKET_ERROR) return Fail(WsaError("select"));
      if (n > 0) return {};
    }
  }

  bool markClosed() { return !closed.exchange(true); }
};

// Non-blocking mode makes calls return WSAEWOULDBLOCK and go through waitReady instead of blocking
// past Close or a deadline.
Status setNonBlocking(SOCKET s) {
  u_long on = 1;
  if (::ioctlsocket(s, FIONBIO, &on) != 0) return Fail(WsaError("ioctlsocket"));
  return {};
}

}  // namespace

struct TcpConn::Impl : Waitable {
  Deadlines deadlines;
};

struct TcpListener::Impl : Waitable {};

TcpConn::TcpConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpConn::~TcpConn() { (void)Close(); }

Result<std::unique_ptr<TcpConn>> TcpConn::Dial(const SockAddr& addr,
                                               std::optional<SteadyTime> deadline) {
  if (auto st = EnsureWinsock(); !st) return Fail(st.error());
  auto impl = std::make_unique<Impl>();
  impl->s.reset(::socket(addr.ip.is4() ? AF_INET : AF_INET6, SOCK_STREAM, IPPROTO_TCP));
  if (!impl->s) return Fail(WsaError("socket"));
  if (auto st = setNonBlocking(impl->s.get()); !st) return Fail(st.error());
  sockaddr_storage ss{};
  int len = toSockaddr(addr, ss);
  // With the socket non-blocking, connect reports WSAEWOULDBLOCK while the handshake runs;
  // writability or the exception set ends the wait, and SO_ERROR gives the outcome, such as
  // WSAECONNREFUSED for a closed port.
  if (::connect(impl->s.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int err = ::WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return Fail(Errorf("dial %v: %w", addr, WsaError("connect", err)));
    if (auto st = impl->waitReady(Waitable::Want::kWrite, deadline); !st) {
      return Fail(Errorf("dial %v: %w", addr, st.error()));
    }
    int soerr = 0;
    int elen = sizeof soerr;
    ::getsockopt(impl->s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &elen);
    if (soerr != 0) return Fail(Errorf("dial %v: %w", addr, WsaError("connect", soerr)));
  }
  return std::make_unique<TcpConn>(std::move(impl));
}

Result<std::size_t> TcpConn::Read(std::span<std::uint8_t> p) {
  if (p.empty()) return std::size_t{0};
  for (;;) {
    if (impl_->closed.load()) return Fail(ErrClosed);
    // recv takes an int length, so a larger buffer reads at most 1 GiB per call; Read may return
    // fewer bytes anyway.
    int want = static_cast<int>(std::min<std::size_t>(p.size(), 1 << 30));
    int n = ::recv(impl_->s.get(), reinterpret_cast<char*>(p.data()), want, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      // Close's shutdown makes recv return 0 too; the flag tells that apart from the peer's FIN.
      if (impl_->closed.load()) return Fail(ErrClosed);
      return Fail(ErrEOF);
    }
    int err = ::WSAGetLastError();
    if (err != WSAEWOULDBLOCK) {
      if (impl_->closed.load()) return Fail(ErrClosed);
      return Fail(WsaError("read", err));
    }
    const std::optional<SteadyTime> deadline = impl_->deadlines.Read();
    if (auto st = impl_->waitReady(Waitable::Want::kRead, deadline); !st) return Fail(st.error());
  }
}

Result<std::size_t> TcpConn::Write(std::span<const std::uint8_t> p) {
  std::size_t done = 0;
  while (done < p.size()) {
    if (impl_->closed.load()) return Fail(Error::ShortWrite(done, ErrClosed));
    // Same int cap as Read; the loop sends the rest in further calls and tracks done for
    // ShortWrite.
    int want = static_cast<int>(std::min<std::size_t>(p.size() - done, 1 << 30));
    int n = ::send(impl_->s.get(), reinterpret_cast<const char*>(p.data() + done), want, 0);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    int err = ::WSAGetLastError();
    if (err != WSAEWOULDBLOCK) {
      if (impl_->closed.load()) return Fail(Error::ShortWrite(done, ErrClosed));
      return Fail(Error::ShortWrite(done, WsaError("write", err)));
    }
    const std::optional<SteadyTime> deadline = impl_->deadlines.Write();
    if (auto st = impl_->waitReady(Waitable::Want::kWrite, deadline); !st) {
      return Fail(Error::ShortWrite(done, st.error()));
    }
  }
  return done;
}

Status TcpConn::Close() {
  if (!impl_ || !impl_->markClosed()) return {};
  // The socket is released by the destructor, after every woken caller has
  // left; shutdown sends the FIN now.
  ::shutdown(impl_->s.get(), SD_BOTH);
  return {};
}

Status TcpConn::CloseWrite() {
  if (impl_->closed.load()) return Fail(ErrClosed);
  if (::shutdown(impl_->s.get(), SD_SEND) != 0) return Fail(WsaError("shutdown"));
  return {};
}

Status TcpConn::SetNoDelay(bool on) {
  BOOL v = on ? TRUE : FALSE;
  if (::setsockopt(impl_->s.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&v),
                   sizeof v) != 0) {
    return Fail(WsaError("setsockopt TCP_NODELAY"));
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
  int len = sizeof ss;
  ::getsockname(impl_->s.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  return fromSockaddr(ss);
}

SockAddr TcpConn::RemoteAddr() const {
  sockaddr_storage ss{};
  int len = sizeof ss;
  ::getpeername(impl_->s.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  return fromSockaddr(ss);
}

TcpListener::TcpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpListener::~TcpListener() { (void)Close(); }

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(const SockAddr& addr) {
  if (auto st = EnsureWinsock(); !st) return Fail(st.error());
  auto impl = std::make_unique<Impl>();
  impl->s.reset(::socket(addr.ip.is4() ? AF_INET : AF_INET6, SOCK_STREAM, IPPROTO_TCP));
  if (!impl->s) return Fail(WsaError("socket"));
  // Another process must not steal the proxy port.
  BOOL excl = TRUE;
  ::setsockopt(impl->s.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&excl),
               sizeof excl);
  // A non-blocking listener makes accept return WSAEWOULDBLOCK, so Accept waits in waitReady where
  // Close can reach it.
  if (auto st = setNonBlocking(impl->s.get()); !st) return Fail(st.error());
  sockaddr_storage ss{};
  int len = toSockaddr(addr, ss);
  if (::bind(impl->s.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return Fail(Errorf("listen tcp %v: %w", addr, WsaError("bind")));
  }
  if (::listen(impl->s.get(), SOMAXCONN) != 0) {
    return Fail(Errorf("listen tcp %v: %w", addr, WsaError("listen")));
  }
  return std::unique_ptr<TcpListener>(new TcpListener(std::move(impl)));
}

Result<std::unique_ptr<TcpConn>> TcpListener::Accept() {
  for (;;) {
    if (impl_->closed.load()) return Fail(ErrClosed);
    SOCKET s = ::accept(impl_->s.get(), nullptr, nullptr);
    if (s != INVALID_SOCKET) {
      auto c = std::make_unique<TcpConn::Impl>();
      c->s.reset(s);
      // The accepted socket is set non-blocking so its Read and Write use the wait path; failing
      // that gives up this connection but wraps ErrTemporary so an accept loop retries.
      if (auto st = setNonBlocking(s); !st) return Fail(Error::Wrap(st.error().Message(), ErrTemporary));
      return std::make_unique<TcpConn>(std::move(c));
    }
    int err = ::WSAGetLastError();
    if (err == WSAEWOULDBLOCK) {
      // No deadline; Close ends this wait within one slice, since waitReady checks the flag.
      if (auto st = impl_->waitReady(Waitable::Want::kRead, std::nullopt); !st) return Fail(st.error());
      continue;
    }
    if (impl_->closed.load()) return Fail(ErrClosed);
    auto e = WsaError("accept", err);
    switch (err) {
      // Per-connection or resource failures (a reset or aborted handshake, descriptor or buffer
      // exhaustion, an interrupted call) wrap ErrTemporary; others end accepting.
      case WSAECONNRESET: case WSAECONNABORTED: case WSAEMFILE: case WSAENOBUFS: case WSAEINTR:
        return Fail(Error::Wrap(e.Message(), ErrTemporary));
      default:
        return Fail(e);
    }
  }
}

Status TcpListener::Close() {
  // Only the flag is set; a blocked Accept sees it within one select slice and returns ErrClosed,
  // and the socket is released when the Impl goes away.
  if (!impl_ || !impl_->markClosed()) return {};
  return {};
}

SockAddr TcpListener::Addr() const {
  sockaddr_storage ss{};
  int len = sizeof ss;
  ::getsockname(impl_->s.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  return fromSockaddr(ss);
}

}  // namespace tarvosel::base
