// Byte-stream and datagram interfaces shared by the layers: TCP connections,
// multiplexed streams, the observer tee and the sealed datagram connection
// all speak these, so each layer can sit on whichever one is below it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/netaddr.h"

namespace tarvosel::base {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of p or fails; the count is how much was written.
  virtual Result<std::size_t> Write(std::span<const std::uint8_t> p) = 0;
  // True when a short write made now would return without waiting for the
  // other end (room in a send window); false when it might wait, or when the
  // writer cannot tell, which is the default. A caller that must never block
  // hands its write to a thread that may.
  virtual bool WriteReady() const { return false; }
};

class Reader {
 public:
  virtual ~Reader() = default;
  // At least one byte, or ErrEOF at the end of the stream, or an error.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> p) = 0;
  // As Read, from a caller that cannot go on before `want` bytes (the rest
  // of a frame): the stream may wait for that many rather than wake the
  // caller for less. It may still return fewer; the default is Read.
  virtual Result<std::size_t> ReadWant(std::span<std::uint8_t> p, std::size_t want) {
    (void)want;
    return Read(p);
  }
};

class ReadWriteCloser : public Reader, public Writer {
 public:
  // Idempotent; wakes blocked readers and writers.
  virtual Status Close() = 0;
  // Ends the writing half (a TCP FIN) where the stream has one; the default
  // closes the whole stream.
  virtual Status CloseWrite() { return Close(); }
};

// A datagram connection (the socket under the sealed layer, or the sealed
// layer under KCP).
class PacketConn {
 public:
  // One datagram of a batch read: the buffer to fill, then how much of it
  // was filled and where the datagram came from.
  struct Datagram {
    std::span<std::uint8_t> buf;
    std::size_t len = 0;
    SockAddr from;
  };

  virtual ~PacketConn() = default;
  virtual Result<std::size_t> ReadFrom(std::span<std::uint8_t> buf, SockAddr* from) = 0;
  virtual Result<std::size_t> WriteTo(std::span<const std::uint8_t> data, const SockAddr& to) = 0;
  // Blocks like ReadFrom for the first datagram, then takes whatever else is
  // already waiting, up to out.size(); the count of datagrams filled. A
  // socket that can do this in one system call saves one per datagram.
  virtual Result<std::size_t> ReadBatch(std::span<Datagram> out) {
    if (out.empty()) return std::size_t{0};
    auto n = ReadFrom(out[0].buf, &out[0].from);
    if (!n) return Fail(n.error());
    out[0].len = *n;
    return std::size_t{1};
  }
  // Sends every datagram to to, in order; the first error ends the batch
  // (the datagrams before it are sent).
  virtual Status WriteBatch(std::span<const std::span<const std::uint8_t>> datagrams, const SockAddr& to) {
    for (const auto& d : datagrams) {
      auto n = WriteTo(d, to);
      if (!n) return Fail(n.error());
    }
    return {};
  }
  virtual Status Close() = 0;
  virtual SockAddr LocalAddr() const = 0;
  virtual Status SetReadDeadline(std::optional<SteadyTime> t) = 0;
  virtual Status SetWriteDeadline(std::optional<SteadyTime> t) = 0;
  Status SetDeadline(std::optional<SteadyTime> t) {
    auto r = SetReadDeadline(t);
    if (!r) return r;
    return SetWriteDeadline(t);
  }
};

}  // namespace tarvosel::base
