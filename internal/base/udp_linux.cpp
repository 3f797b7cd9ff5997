#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "internal/base/fd_waiter_linux.h"
#include "internal/base/deadlines.h"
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
  Deadlines deadlines;
  std::atomic<bool> gso{true};  // off once the kernel refuses segmentation offload
};

UdpSocket::UdpSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UdpSocket::~UdpSocket() { (void)Close(); }

Result<std::unique_ptr<UdpSocket>> UdpSocket::Open(Family family, std::uint16_t bind_port,
                                                   bool loopback_only) {
  auto impl = std::make_unique<Impl>();
  impl->family = family == Family::kIPv4Only ? AF_INET : AF_INET6;
  // Blocking, so that a read without a deadline sleeps in the receive call
  // itself (one system call per wake-up instead of a poll and a receive);
  // every other call passes MSG_DONTWAIT.
  impl->fd.reset(::socket(impl->family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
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

// One datagram is a batch of one: recvmmsg and sendmmsg cost what recvfrom
// and sendto do, and the deadline and wake-up rules live in one place.
Result<std::size_t> UdpSocket::ReadFrom(std::span<std::uint8_t> buf, SockAddr* from) {
  Datagram d{buf};
  auto n = ReadBatch({&d, 1});
  if (!n) return Fail(n.error());
  if (from) *from = d.from;
  return d.len;
}

Result<std::size_t> UdpSocket::WriteTo(std::span<const std::uint8_t> data, const SockAddr& to) {
  std::span<const std::uint8_t> one[] = {data};
  if (auto st = WriteBatch(one, to); !st) return Fail(st.error());
  return data.size();
}

Result<std::size_t> UdpSocket::ReadBatch(std::span<Datagram> out) {
  constexpr std::size_t kMax = 64;
  const std::size_t vlen = std::min(out.size(), kMax);
  if (vlen == 0) return std::size_t{0};
  // Only the entries in use are set up: zeroing all of them cost more than
  // the system call when one datagram is waiting.
  std::array<mmsghdr, kMax> msgs;
  std::array<iovec, kMax> iov;
  std::array<sockaddr_storage, kMax> from;
  for (std::size_t i = 0; i < vlen; ++i) {
    iov[i] = {out[i].buf.data(), out[i].buf.size()};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &from[i];
    msgs[i].msg_hdr.msg_namelen = sizeof from[i];
  }
  for (;;) {
    if (impl_->closed.load()) return Fail(ErrClosed);
    const std::optional<SteadyTime> deadline = impl_->deadlines.Read();
    // A passed deadline fails the read even when a datagram is waiting, as
    // the deadline's contract says.
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return Fail(ErrTimeout);
    // Without a deadline the receive itself waits for the first datagram
    // and takes what else is there; Close's shutdown wakes it. With one,
    // try the socket first and poll only when it is empty.
    const int flags = deadline ? MSG_DONTWAIT : MSG_WAITFORONE;
    int n = ::recvmmsg(impl_->fd.get(), msgs.data(), static_cast<unsigned>(vlen), flags, nullptr);
    // A read that Close woke comes back empty-handed or with nothing real.
    if (impl_->closed.load()) return Fail(ErrClosed);
    if (n > 0) {
      for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        out[i].len = std::min<std::size_t>(msgs[i].msg_len, out[i].buf.size());
        out[i].from = fromSockaddr(from[i]);
      }
      return static_cast<std::size_t>(n);
    }
    // An ICMP port-unreachable from an earlier send is not a read error.
    if (n < 0 && (errno == EINTR || errno == ECONNREFUSED)) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      if (impl_->closed.load()) return Fail(ErrClosed);
      return Fail(SysError("recvmmsg", errno));
    }
    if (auto st = impl_->waitReady(POLLIN, deadline); !st) return Fail(st.error());
  }
}

Status UdpSocket::WriteBatch(std::span<const std::span<const std::uint8_t>> datagrams, const SockAddr& to) {
  constexpr std::size_t kMaxMsgs = 64;       // messages per sendmmsg
  constexpr std::size_t kMaxDatagrams = 256; // datagrams per sendmmsg
  constexpr std::size_t kMaxSegments = 32;   // datagrams per offloaded message
  constexpr std::size_t kMaxGsoBytes = 60000;
  sockaddr_storage ss{};
  socklen_t len = toSockaddr(to, impl_->family, ss);
  std::array<mmsghdr, kMaxMsgs> msgs;
  std::array<std::size_t, kMaxMsgs> counts;
  std::array<iovec, kMaxDatagrams> iov;
  union Control {
    cmsghdr align;
    char buf[CMSG_SPACE(sizeof(std::uint16_t))];
  };
  std::array<Control, kMaxMsgs> control;
  std::size_t done = 0;
  while (done < datagrams.size()) {
    // A run of equal-sized datagrams (its last may be shorter) goes as one
    // message that the kernel cuts into datagrams (UDP segmentation
    // offload): one pass through the stack instead of one per datagram.
    // What goes on the wire is the same datagrams.
    const bool gso = impl_->gso.load(std::memory_order_relaxed);
    std::size_t m = 0, k = done;
    while (m < kMaxMsgs && k < datagrams.size() && k - done < kMaxDatagrams) {
      const std::size_t seg = datagrams[k].size();
      std::size_t c = 1, total = seg;
      while (gso && seg > 0 && c < kMaxSegments && k + c < datagrams.size() &&
             k + c - done < kMaxDatagrams) {
        const std::size_t next = datagrams[k + c].size();
        if (next == 0 || next > seg || total + next > kMaxGsoBytes) break;
        total += next;
        ++c;
        if (next < seg) break;  // only the last may be shorter
      }
      for (std::size_t i = 0; i < c; ++i) {
        const auto& d = datagrams[k + i];
        iov[k - done + i] = {const_cast<std::uint8_t*>(d.data()), d.size()};
      }
      msgs[m] = {};
      msgs[m].msg_hdr.msg_iov = &iov[k - done];
      msgs[m].msg_hdr.msg_iovlen = c;
      msgs[m].msg_hdr.msg_name = &ss;
      msgs[m].msg_hdr.msg_namelen = len;
      if (c > 1) {
        msgs[m].msg_hdr.msg_control = control[m].buf;
        msgs[m].msg_hdr.msg_controllen = sizeof control[m].buf;
        cmsghdr* cm = CMSG_FIRSTHDR(&msgs[m].msg_hdr);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto size = static_cast<std::uint16_t>(seg);
        std::memcpy(CMSG_DATA(cm), &size, sizeof size);
      }
      counts[m] = c;
      k += c;
      ++m;
    }
    if (impl_->closed.load()) return Fail(ErrClosed);
    int n = ::sendmmsg(impl_->fd.get(), msgs.data(), static_cast<unsigned>(m), MSG_DONTWAIT);
    if (n > 0) {
      for (int i = 0; i < n; ++i) done += counts[static_cast<std::size_t>(i)];
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == ECONNREFUSED)) continue;
    if (n < 0 && counts[0] > 1 && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
      // The route or device cannot offload; send datagram by datagram.
      impl_->gso.store(false, std::memory_order_relaxed);
      continue;
    }
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
      const std::optional<SteadyTime> deadline = impl_->deadlines.Write();
      if (auto st = impl_->waitReady(POLLOUT, deadline); !st) return Fail(st.error());
      continue;
    }
    return Fail(SysError("sendmmsg", errno));
  }
  return {};
}

Status UdpSocket::SetReadDeadline(std::optional<SteadyTime> t) {
  if (impl_->closed.load()) return Fail(ErrClosed);
  impl_->deadlines.SetRead(t);
  return {};
}

Status UdpSocket::SetWriteDeadline(std::optional<SteadyTime> t) {
  if (impl_->closed.load()) return Fail(ErrClosed);
  impl_->deadlines.SetWrite(t);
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
