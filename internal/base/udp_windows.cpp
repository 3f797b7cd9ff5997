// The UDP socket on Winsock. Same contract as the Linux side: Go-style read
// deadlines (ErrTimeout), Close wakes a blocked reader (ErrClosed), a read
// cuts the datagram to the buffer, dual-stack sockets report IPv4 peers in
// plain form.
//
// The reader sleeps in WSAWaitForMultipleEvents on two events: the socket's
// FD_READ event and a wake event that Close sets.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>

#include "internal/base/deadlines.h"
#include "internal/base/format.h"
#include "internal/base/sockaddr_raw.h"
#include "internal/base/udp.h"
#include "internal/base/unique_handle.h"
#include "internal/base/win32_error.h"
#include "internal/base/winsock_windows.h"

#ifndef SIO_UDP_NETRESET
#define SIO_UDP_NETRESET _WSAIOW(IOC_VENDOR, 15)
#endif

namespace tarvosel::base {
namespace {

struct EventTraits {
  using Handle = HANDLE;
  static HANDLE Invalid() { return nullptr; }
  static void Close(HANDLE h) { ::CloseHandle(h); }
};
using UniqueEvent = UniqueHandle<EventTraits>;

SockAddr fromSockaddr(const sockaddr_storage& ss) { return FromRawSockAddr(&ss, true); }

int toSockaddr(const SockAddr& a, int family, sockaddr_storage& ss) {
  return ToRawSockAddr(a, family == AF_INET ? 4 : 6, &ss);
}

// Milliseconds until deadline, rounded up so a wait never ends early;
// WSA_INFINITE without one.
DWORD waitMillis(std::optional<SteadyTime> deadline) {
  if (!deadline) return WSA_INFINITE;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<DWORD>(std::min<long long>(left.count(), 0x7fffffff));
}

bool expired(std::optional<SteadyTime> deadline) {
  return deadline && std::chrono::steady_clock::now() >= *deadline;
}

}  // namespace

struct UdpSocket::Impl {
  UniqueSocket sock;
  UniqueEvent readable;  // the socket's FD_READ event (manual reset)
  UniqueEvent wake;      // set once by Close
  int family = AF_INET;
  std::atomic<bool> closed{false};
  Deadlines deadlines;
};

UdpSocket::UdpSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UdpSocket::~UdpSocket() {
  (void)Close();
  // The handles go with impl_: only now, when no reader can still be inside
  // a call, is the socket closed and its number free for reuse.
}

Result<std::unique_ptr<UdpSocket>> UdpSocket::Open(Family family, std::uint16_t bind_port,
                                                   bool loopback_only) {
  if (auto st = EnsureWinsock(); !st) return Fail(st.error());
  auto impl = std::make_unique<Impl>();
  impl->family = family == Family::kIPv4Only ? AF_INET : AF_INET6;
  impl->sock.reset(::WSASocketW(impl->family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!impl->sock) return Fail(WsaError("WSASocket"));
  SOCKET s = impl->sock.get();

  // Without this an ICMP port-unreachable for an earlier send makes the next
  // recvfrom fail with WSAECONNRESET, and a relay that is briefly down would
  // look like a broken socket. The same for TTL-expired (WSAENETRESET).
  BOOL off = FALSE;
  DWORD bytes = 0;
  if (::WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &bytes, nullptr, nullptr) != 0) {
    return Fail(WsaError("WSAIoctl SIO_UDP_CONNRESET"));
  }
  // Not every Winsock knows this one; the read loop skips the error anyway.
  (void)::WSAIoctl(s, SIO_UDP_NETRESET, &off, sizeof off, nullptr, 0, &bytes, nullptr, nullptr);

  if (impl->family == AF_INET6) {
    // Dual stack: Windows makes IPv6 sockets v6-only by default.
    DWORD v6only = 0;
    if (::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6only),
                     sizeof v6only) != 0) {
      return Fail(WsaError("setsockopt IPV6_V6ONLY"));
    }
  }

  SockAddr bind_addr;
  bind_addr.port = bind_port;
  if (impl->family == AF_INET) {
    bind_addr.ip = loopback_only ? IpAddr::V4(127, 0, 0, 1) : IpAddr::V4(0, 0, 0, 0);
  } else {
    std::array<std::uint8_t, 16> any{};
    if (loopback_only) any[15] = 1;
    bind_addr.ip = IpAddr::V6(any);
  }
  sockaddr_storage ss{};
  int len = toSockaddr(bind_addr, impl->family, ss);
  if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) return Fail(WsaError("bind"));

  impl->readable.reset(::WSACreateEvent());
  if (!impl->readable) return Fail(WsaError("WSACreateEvent"));
  // Also makes the socket non-blocking.
  if (::WSAEventSelect(s, impl->readable.get(), FD_READ) != 0) return Fail(WsaError("WSAEventSelect"));
  impl->wake.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!impl->wake) return Fail(Win32Error("CreateEvent", ::GetLastError()));
  return std::unique_ptr<UdpSocket>(new UdpSocket(std::move(impl)));
}

Result<std::size_t> UdpSocket::ReadFrom(std::span<std::uint8_t> buf, SockAddr* from) {
  auto& im = *impl_;
  for (;;) {
    if (im.closed.load()) return Fail(ErrClosed);
    auto deadline = im.deadlines.Read();
    if (expired(deadline)) return Fail(ErrTimeout);
    // Reset before trying: a datagram that lands after a failed recvfrom
    // signals the event again (recvfrom re-arms FD_READ), so none is missed.
    ::WSAResetEvent(im.readable.get());
    sockaddr_storage ss{};
    int len = sizeof ss;
    int n = ::recvfrom(im.sock.get(), reinterpret_cast<char*>(buf.data()),
                       static_cast<int>(std::min<std::size_t>(buf.size(), 0x7fffffff)), 0,
                       reinterpret_cast<sockaddr*>(&ss), &len);
    if (n != SOCKET_ERROR) {
      if (from) *from = fromSockaddr(ss);
      return static_cast<std::size_t>(n);
    }
    int err = ::WSAGetLastError();
    switch (err) {
      case WSAEMSGSIZE:
        // The datagram was larger than buf: Winsock has filled buf with its
        // start and dropped the rest, which is the cut the contract promises.
        if (from) *from = fromSockaddr(ss);
        return buf.size();
      case WSAECONNRESET:
      case WSAENETRESET:
        continue;  // ICMP about an earlier send, not a read error
      case WSAEWOULDBLOCK:
        break;
      default:
        if (im.closed.load()) return Fail(ErrClosed);
        return Fail(Win32Error("recvfrom", static_cast<std::uint32_t>(err)));
    }
    WSAEVENT events[2] = {im.readable.get(), im.wake.get()};
    DWORD r = ::WSAWaitForMultipleEvents(2, events, FALSE, waitMillis(deadline), FALSE);
    if (r == WSA_WAIT_FAILED) return Fail(WsaError("WSAWaitForMultipleEvents"));
    if (r == WSA_WAIT_EVENT_0 + 1) return Fail(ErrClosed);
    // Readable or timed out: the loop re-checks closed and the deadline.
  }
}

// Winsock has no batch calls that fit here: one datagram per call.
Result<std::size_t> UdpSocket::ReadBatch(std::span<Datagram> out) { return PacketConn::ReadBatch(out); }

Status UdpSocket::WriteBatch(std::span<const std::span<const std::uint8_t>> datagrams, const SockAddr& to) {
  return PacketConn::WriteBatch(datagrams, to);
}

Result<std::size_t> UdpSocket::WriteTo(std::span<const std::uint8_t> data, const SockAddr& to) {
  auto& im = *impl_;
  sockaddr_storage ss{};
  int len = toSockaddr(to, im.family, ss);
  for (;;) {
    if (im.closed.load()) return Fail(ErrClosed);
    int n = ::sendto(im.sock.get(), reinterpret_cast<const char*>(data.data()),
                     static_cast<int>(data.size()), 0, reinterpret_cast<sockaddr*>(&ss), len);
    if (n != SOCKET_ERROR) return static_cast<std::size_t>(n);
    int err = ::WSAGetLastError();
    if (err == WSAECONNRESET || err == WSAENETRESET) continue;
    if (err != WSAEWOULDBLOCK) return Fail(Win32Error("sendto", static_cast<std::uint32_t>(err)));
    // A full send buffer is rare for UDP. The socket's one event belongs to
    // the reader, so the writer polls in short slices and notices Close and
    // its deadline between them.
    auto deadline = im.deadlines.Write();
    if (expired(deadline)) return Fail(ErrTimeout);
    WSAPOLLFD p{};
    p.fd = im.sock.get();
    p.events = POLLWRNORM;
    DWORD slice = std::min<DWORD>(waitMillis(deadline), 20);
    if (::WSAPoll(&p, 1, static_cast<INT>(slice)) == SOCKET_ERROR) return Fail(WsaError("WSAPoll"));
  }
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
  if (::setsockopt(impl_->sock.get(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes),
                   sizeof bytes) != 0) {
    return Fail(WsaError("setsockopt SO_RCVBUF"));
  }
  return {};
}

Status UdpSocket::SetWriteBuffer(int bytes) {
  if (::setsockopt(impl_->sock.get(), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes),
                   sizeof bytes) != 0) {
    return Fail(WsaError("setsockopt SO_SNDBUF"));
  }
  return {};
}

SockAddr UdpSocket::LocalAddr() const {
  sockaddr_storage ss{};
  int len = sizeof ss;
  ::getsockname(impl_->sock.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  return fromSockaddr(ss);
}

Status UdpSocket::Close() {
  if (!impl_ || impl_->closed.exchange(true)) return {};
  ::SetEvent(impl_->wake.get());
  return {};
}

Result<std::vector<SockAddr>> ResolveHostPort(std::string_view hostport) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return Fail(hp.error());
  auto& [host, port] = *hp;
  if (auto st = EnsureWinsock(); !st) return Fail(st.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    // getaddrinfo returns a Winsock error code; gai_strerror is not
    // thread-safe here, the system's message is.
    return Fail(Errorf("lookup %s: %s", host, Win32ErrorText(static_cast<std::uint32_t>(rc))));
  }
  std::vector<SockAddr> out;
  for (auto* p = res; p; p = p->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, p->ai_addr, std::min<std::size_t>(p->ai_addrlen, sizeof ss));
    out.push_back(fromSockaddr(ss));
  }
  ::freeaddrinfo(res);
  if (out.empty()) return Fail(Errorf("lookup %s: no such host", host));
  return out;
}

}  // namespace tarvosel::base
