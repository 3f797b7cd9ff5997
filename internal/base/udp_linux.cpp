#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "internal/base/fd_waiter_linux.h"
#include "internal/base/format.h"
#include "internal/base/sockaddr_raw.h"
#include "internal/base/udp.h"
#include "internal/base/unique_handle.h"

namespace tarvosel::base {
namespace {

SockAddr fromSockaddr(const sockaddr_storage& ss) { return FromRawSockAddr(&ss, true); }

socklen_t toSockaddr(const SockAddr& a, int family, sockaddr_storage& ss) {
  return static_cast<socklen_t>(ToRawSockAddr(a, family == AF_INET ? 4 : 6, &ss));
}

}  // namespace

struct UdpSocket::Impl : FdWaiter {
  int family = AF_INET;
  std::mutex mu;  // guards the deadlines
  std::optional<SteadyTime> read_deadline, write_deadline;
};

UdpSocket::UdpSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UdpSocket::~UdpSocket() { (void)Close(); }

Result<std::unique_ptr<UdpSocket>> UdpSocket::Open(Family family, std::uint16_t bind_port,
                                                   bool loopback_only) {
  auto impl = std::make_unique<Impl>();
  impl->family = family == Family::kIPv4Only ? AF_INET : AF_INET6;
  impl->fd.reset(::socket(impl->family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!impl->fd) return Fail(SysError("socket", errno));
  if (impl->family == AF_INET6) {
    int off = 0;
    ::setsockopt(impl->fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  sockaddr_storage ss{};
  SockAddr bind_addr;
  bind_addr.port = bind_port;
  if (impl->family == AF_INET) {
    bind_addr.ip = loopback_only ? IpAddr::V4(127, 0, 0, 1) : IpAddr::V4(0, 0, 0, 0);
  } else {
    std::array<std::uint8_t, 16> any{};
    if (loopback_only) any[15] = 1;
    bind_addr.ip = IpAddr::V6(any);
  }
  socklen_t len = toSockaddr(bind_addr, impl->family, ss);
  if (::bind(impl->fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return Fail(SysError("bind", errno));
  }
  if (auto st = impl->init(); !st) return Fail(st.error());
  return std::unique_ptr<UdpSocket>(new UdpSocket(std::move(impl)));
}

Result<std::size_t> UdpSocket::ReadFrom(std::span<std::uint8_t> buf, SockAddr* from) {
  for (;;) {
    if (impl_->closed.load()) return Fail(ErrClosed);
    std::optional<SteadyTime> deadline;
    {
      std::lock_guard lk(impl_->mu);
      deadline = impl_->read_deadline;
    }
    // A passed deadline fails the read even when a datagram is waiting, as
    // the deadline's contract says.
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return Fail(ErrTimeout);
    // Try the socket first and poll only when it is empty: under load a
    // datagram is usually waiting, and this saves a system call for each.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ssize_t n = ::recvfrom(impl_->fd.get(), buf.data(), buf.size(), MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&ss), &len);
    if (n >= 0) {
      if (from) *from = fromSockaddr(ss);
      return std::min(static_cast<std::size_t>(n), buf.size());
    }
    if (errno == EINTR) continue;
    // An ICMP port-unreachable from an earlier send is not a read error.
    if (errno == ECONNREFUSED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (impl_->closed.load()) return Fail(ErrClosed);
      return Fail(SysError("recvfrom", errno));
    }
    if (auto st = impl_->waitReady(POLLIN, deadline); !st) return Fail(st.error());
  }
}

Result<std::size_t> UdpSocket::WriteTo(std::span<const std::uint8_t> data, const SockAddr& to) {
  sockaddr_storage ss{};
  socklen_t len = toSockaddr(to, impl_->family, ss);
  for (;;) {
    if (impl_->closed.load()) return Fail(ErrClosed);
    ssize_t n = ::sendto(impl_->fd.get(), data.data(), data.size(), 0,
                         reinterpret_cast<sockaddr*>(&ss), len);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR || errno == ECONNREFUSED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      std::optional<SteadyTime> deadline;
      {
        std::lock_guard lk(impl_->mu);
        deadline = impl_->write_deadline;
      }
      if (auto st = impl_->waitReady(POLLOUT, deadline); !st) return Fail(st.error());
      continue;
    }
    return Fail(SysError("sendto", errno));
  }
}

Status UdpSocket::SetReadDeadline(std::optional<SteadyTime> t) {
  if (impl_->closed.load()) return Fail(ErrClosed);
  std::lock_guard lk(impl_->mu);
  impl_->read_deadline = t;
  return {};
}

Status UdpSocket::SetWriteDeadline(std::optional<SteadyTime> t) {
  if (impl_->closed.load()) return Fail(ErrClosed);
  std::lock_guard lk(impl_->mu);
  impl_->write_deadline = t;
  return {};
}

Status UdpSocket::SetReadBuffer(int bytes) {
  if (::setsockopt(impl_->fd.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) {
    return Fail(SysError("setsockopt SO_RCVBUF", errno));
  }
  return {};
}

Status UdpSocket::SetWriteBuffer(int bytes) {
  if (::setsockopt(impl_->fd.get(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) {
    return Fail(SysError("setsockopt SO_SNDBUF", errno));
  }
  return {};
}

SockAddr UdpSocket::LocalAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(impl_->fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  return fromSockaddr(ss);
}

Status UdpSocket::Close() {
  if (!impl_ || !impl_->markClosed()) return {};
  // The descriptor itself is released by the destructor: a reader woken
  // here may still be between poll and recvfrom, and closing now could hand
  // its number to another socket under its feet.
  ::shutdown(impl_->fd.get(), SHUT_RDWR);
  return {};
}

Result<std::vector<SockAddr>> ResolveHostPort(std::string_view hostport) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return Fail(hp.error());
  auto& [host, port] = *hp;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return Fail(Errorf("lookup %s: %s", host, rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)));
  }
  std::vector<SockAddr> out;
  for (auto* p = res; p; p = p->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, p->ai_addr, p->ai_addrlen);
    out.push_back(fromSockaddr(ss));
  }
  ::freeaddrinfo(res);
  if (out.empty()) return Fail(Errorf("lookup %s: no such host", host));
  return out;
}

}  // namespace tarvosel::base
