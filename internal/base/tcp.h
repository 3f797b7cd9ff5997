// TCP connections and listeners with the same manners as the UDP socket: a
// Close from any thread wakes whoever is blocked in Read, Write or Accept,
// and the descriptor itself is released only when the object is destroyed,
// so a woken thread never touches a number the system has handed out again.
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

// Wrapped by accept failures that are worth retrying after a short pause
// (an aborted handshake, a descriptor or memory limit); test with Is.
extern const Error ErrTemporary;

class TcpConn final : public ReadWriteCloser {
 public:
  // Connects to addr; a deadline bounds the connect.
  static Result<std::unique_ptr<TcpConn>> Dial(const SockAddr& addr,
                                               std::optional<SteadyTime> deadline = std::nullopt);
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // At least one byte, ErrEOF at the peer's FIN, ErrClosed after Close,
  // ErrTimeout past the read deadline.
  Result<std::size_t> Read(std::span<std::uint8_t> p) override;
  // All of p or an error.
  Result<std::size_t> Write(std::span<const std::uint8_t> p) override;
  // Idempotent; wakes blocked readers and writers.
  Status Close() override;
  // Sends FIN; reading goes on.
  Status CloseWrite() override;
  Status SetNoDelay(bool on);
  Status SetReadDeadline(std::optional<SteadyTime> t);
  Status SetWriteDeadline(std::optional<SteadyTime> t);
  SockAddr LocalAddr() const;
  SockAddr RemoteAddr() const;

  struct Impl;
  explicit TcpConn(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

class TcpListener {
 public:
  // Listens on addr (IPv4 or IPv6; port 0 lets the system choose).
  static Result<std::unique_ptr<TcpListener>> Listen(const SockAddr& addr);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // The next connection; ErrClosed once Close has been called. Failures
  // that may pass by themselves wrap ErrTemporary.
  Result<std::unique_ptr<TcpConn>> Accept();
  // Idempotent; wakes a blocked Accept.
  Status Close();
  // The bound address, with the real port.
  SockAddr Addr() const;

  struct Impl;

 private:
  explicit TcpListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvosel::base
