/*
 * Converts between SockAddr and sockaddr_in or sockaddr_in6 by copying bytes through a
 * sockaddr_storage, with ports passed through ntohs and htons.
 */
#include "internal/base/sockaddr_raw.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <array>
#include <cstring>

namespace tarvosel::base {

SockAddr FromRawSockAddr(const void* sa, bool unmap) {
  SockAddr a;
  sockaddr_storage ss{};
  // Only sockaddr_in's length is copied first, since sa may point to that smaller structure; the
  // family field sits at the same place in both.
  std::memcpy(&ss, sa, sizeof(sockaddr_in));
  if (ss.ss_family == AF_INET) {
    auto& s4 = reinterpret_cast<const sockaddr_in&>(ss);
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &s4.sin_addr, 4);
    a.ip = IpAddr::V4(b);
    a.port = ntohs(s4.sin_port);
  } else if (ss.ss_family == AF_INET6) {
    // The family says sa is a full sockaddr_in6, so now the whole structure is copied.
    std::memcpy(&ss, sa, sizeof(sockaddr_in6));
    auto& s6 = reinterpret_cast<const sockaddr_in6&>(ss);
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), &s6.sin6_addr, 16);
    a.ip = unmap ? IpAddr::V6(b).Unmap() : IpAddr::V6(b);
    a.port = ntohs(s6.sin6_port);
  }
  // Any other family leaves a default SockAddr.
  return a;
}

int ToRawSockAddr(const SockAddr& a, int version, void* storage) {
  auto& ss = *static_cast<sockaddr_storage*>(storage);
  std::memset(&ss, 0, sizeof ss);
  if (version == 0) version = a.ip.is4() ? 4 : 6;
  if (version == 4) {
    auto& s4 = reinterpret_cast<sockaddr_in&>(ss);
    s4.sin_family = AF_INET;
    s4.sin_port = htons(a.port);
    auto v4 = a.ip.Unmap().v4();
    std::memcpy(&s4.sin_addr, v4.data(), 4);
    return static_cast<int>(sizeof s4);
  }
  auto& s6 = reinterpret_cast<sockaddr_in6&>(ss);
  s6.sin6_family = AF_INET6;
  s6.sin6_port = htons(a.port);
  IpAddr ip = a.ip.is4() ? IpAddr::V6(a.ip.bytes16()) : a.ip;  // IPv4 as ::ffff:a.b.c.d
  std::memcpy(&s6.sin6_addr, ip.bytes16().data(), 16);
  return static_cast<int>(sizeof s6);
}

}  // namespace tarvosel::base
