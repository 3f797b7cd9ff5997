// A UDP socket with Go-style deadlines: a read waits only until the read
// deadline and then fails with ErrTimeout; Close wakes a blocked reader,
// which then fails with ErrClosed. Reads and writes may run on different
// threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/netaddr.h"
#include "internal/base/stream.h"

namespace tarvosel::base {

class UdpSocket final : public PacketConn {
 public:
  enum class Family { kIPv4Only, kDualStack };

  // An unconnected socket on any local address and an ephemeral port
  // (bind_port 0), or on the given loopback/any port for test servers.
  static Result<std::unique_ptr<UdpSocket>> Open(Family family, std::uint16_t bind_port = 0,
                                                 bool loopback_only = false);
  ~UdpSocket() override;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // One datagram into buf (cut to its size); its source in *from.
  Result<std::size_t> ReadFrom(std::span<std::uint8_t> buf, SockAddr* from) override;
  Result<std::size_t> WriteTo(std::span<const std::uint8_t> data, const SockAddr& to) override;
  // recvmmsg and sendmmsg on Linux; one datagram per call elsewhere.
  Result<std::size_t> ReadBatch(std::span<Datagram> out) override;
  Status WriteBatch(std::span<const std::span<const std::uint8_t>> datagrams, const SockAddr& to) override;
  // nullopt clears the deadline. A deadline in the past makes the next read
  // fail at once with ErrTimeout.
  Status SetReadDeadline(std::optional<SteadyTime> t) override;
  Status SetWriteDeadline(std::optional<SteadyTime> t) override;
  Status SetReadBuffer(int bytes);
  Status SetWriteBuffer(int bytes);
  SockAddr LocalAddr() const override;
  // Idempotent; wakes every blocked reader.
  Status Close() override;

  struct Impl;

 private:
  explicit UdpSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvosel::base
