// Conversions between SockAddr and the sockets API's address structures.
// The structures travel as untyped storage so that this header needs no
// platform header; the layouts are the same on POSIX and Winsock, so one
// implementation serves both.
#pragma once

#include "internal/base/netaddr.h"

namespace tarvosel::base {

// sa points to a sockaddr_in or sockaddr_in6. With unmap, an IPv4-mapped
// IPv6 address (as a dual-stack socket reports IPv4 peers) comes back as
// plain IPv4, so every peer has one text.
SockAddr FromRawSockAddr(const void* sa, bool unmap);
// Fills storage (a sockaddr_storage) for a socket of the given IP version
// (4 or 6; 0 picks it from the address) and returns the structure's length.
// A socket of version 6 gets IPv4 addresses in the mapped form.
int ToRawSockAddr(const SockAddr& a, int version, void* storage);

}  // namespace tarvosel::base
