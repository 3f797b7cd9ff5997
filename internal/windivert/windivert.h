// The packet-diversion seam: an open diversion handle that hands the
// redirector every packet its filter matches and takes rewritten packets
// back for injection.
//
// On Windows this is the driver's user-mode library, loaded at run time
// from beside the executable (windivert_windows.cpp). On Linux it is a TUN
// device with one policy-routing rule per captured prefix
// (windivert_linux.cpp). Both report failures with the library's Win32
// error numbers, so the capture loop above them is one piece of code.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "internal/base/error.h"

namespace tarvosel::windivert {

// Wire values of the library's interface.
inline constexpr std::int64_t LayerNetwork = 0;
inline constexpr int ShutdownRecv = 1;
inline constexpr int ShutdownSend = 2;
inline constexpr int ShutdownBoth = 3;
inline constexpr std::uint32_t flagOutbound = 0x20000;  // bit 17 of Address::Flags
inline constexpr std::uint32_t flagLoopback = 0x40000;  // bit 18
// Set by the checksum helper in the record it is given: the packet's IP and
// TCP checksums are valid, so the driver need not recompute them on Send.
inline constexpr std::uint32_t flagIPChecksum = 0x200000;   // bit 21
inline constexpr std::uint32_t flagTCPChecksum = 0x400000;  // bit 22
inline constexpr std::size_t minIPv4Header = 20;

// Win32 error numbers the redirector tests for.
inline constexpr std::uint32_t ErrInvalidParameter = 87;     // filter rejected
inline constexpr std::uint32_t ErrInsufficientBuffer = 122;  // packet larger than the buffer
inline constexpr std::uint32_t ErrNoData = 232;              // handle shut down

// The error value of a Win32 error number. Every call with one number gives
// an error of the same identity, so HasErrorNumber (or Is) finds it anywhere
// in a wrapped chain.
base::Error ErrorNumber(std::uint32_t code);
bool HasErrorNumber(const base::Error& e, std::uint32_t code);

// The library's per-packet address record (80 bytes, its layout). The
// program reads and writes only the outbound bit; everything else goes back
// to the library as it came.
struct Address {
  std::int64_t Timestamp = 0;
  std::uint32_t Flags = 0;
  std::uint32_t Reserved2 = 0;
  std::uint8_t Union[64] = {};

  void SetOutbound(bool v) { Flags = v ? (Flags | flagOutbound) : (Flags & ~flagOutbound); }
  bool Outbound() const { return (Flags & flagOutbound) != 0; }
};
static_assert(sizeof(Address) == 80, "Address must match the library's record");

// One open diversion. Recv runs on one task while Shutdown may come from
// another; Close comes last, after every other call has returned.
class Handle {
 public:
  virtual ~Handle() = default;
  // One packet into buf, its address record into *a. Fails with error
  // number 232 after Shutdown and 122 when the packet does not fit.
  virtual base::Result<std::size_t> Recv(std::span<std::uint8_t> buf, Address* a) = 0;
  // Injects p as a describes it (outbound bit clear: as received from the
  // network). Fails with 232 after Shutdown of the send side.
  virtual base::Status Send(std::span<const std::uint8_t> p, const Address& a) = 0;
  // Recomputes every checksum the packet carries, in place, and notes in a
  // that they are valid; the same record then goes to Send.
  virtual base::Status CalcChecksums(std::span<std::uint8_t> p, Address& a) = 0;
  // how: ShutdownRecv, ShutdownSend or ShutdownBoth. Wakes a waiting Recv.
  virtual base::Status Shutdown(int how) = 0;
  // Releases the handle; idempotent.
  virtual base::Status Close() = 0;
};

// Opens a diversion on filter at layer with priority and flags. Failures
// of the library's open wrap "WinDivertOpen: %w" around the error number.
base::Result<std::unique_ptr<Handle>> Open(std::string_view filter, std::int64_t layer,
                                           std::int16_t priority, std::uint64_t flags);

// Packet helpers on one IPv4 packet from its first byte. None of them
// touches a checksum; CalcChecksums comes before sending.
bool IsIPv4(std::span<const std::uint8_t> p);
bool IsTCP(std::span<const std::uint8_t> p);  // ask only after IsIPv4
std::size_t ihl(std::span<const std::uint8_t> p);
bool ValidTCP(std::span<const std::uint8_t> p);
// A fragment (more-fragments bit or a non-zero offset): only the first
// fragment holds ports, and not even it is safe to rewrite alone.
bool IsFragment(std::span<const std::uint8_t> p);
std::uint16_t SrcPort(std::span<const std::uint8_t> p);
std::uint16_t DstPort(std::span<const std::uint8_t> p);
void SetSrcPort(std::span<std::uint8_t> p, std::uint16_t v);
void SetDstPort(std::span<std::uint8_t> p, std::uint16_t v);
void SwapAddrs(std::span<std::uint8_t> p);

// Our own full recomputation of the IPv4 header checksum and, for an
// unfragmented TCP packet, the TCP checksum (used by the Linux stand-in;
// the Windows build asks the library). Fails with error number 87 on a
// packet whose lengths do not add up.
base::Status RecomputeChecksums(std::span<std::uint8_t> p);

}  // namespace tarvosel::windivert
