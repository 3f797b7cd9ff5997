// Multiplexer frames, protocol version 2. Frames follow each other in the
// transport's byte stream with nothing between them:
//
//   offset 0  u8   version (always 2)
//   offset 1  u8   command: 0 open, 1 close, 2 data, 3 keep-alive, 4 window update
//   offset 2  u16  payload length (little-endian)
//   offset 4  u32  stream id (little-endian)
//   offset 8  ...  payload
//
// A window update's payload is exactly 8 bytes: consumed (u32), the total
// the receiver's application has read from the stream, and window (u32),
// the receiver's stream buffer size.
#pragma once

#include <array>
#include <cstdint>

#include "internal/base/error.h"

namespace tarvosel::smux {

// Wire: must match the relay.
inline constexpr std::uint8_t kVersion = 2;
inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kUpdateSize = 8;

enum Cmd : std::uint8_t {
  kCmdSyn = 0,  // open
  kCmdFin = 1,  // close
  kCmdPsh = 2,  // data
  kCmdNop = 3,  // keep-alive
  kCmdUpd = 4,  // window update
};

struct FrameHeader {
  std::uint8_t version = kVersion;
  std::uint8_t cmd = 0;
  std::uint16_t length = 0;
  std::uint32_t sid = 0;
};

// The error every frame-protocol violation of the peer wraps.
extern const base::Error ErrInvalidProtocol;  // "invalid protocol"

std::array<std::uint8_t, kHeaderSize> EncodeHeader(const FrameHeader& h);
// Decodes and checks a header: the version, a zero length on open, close
// and keep-alive, an 8-byte window update and a known command. A failure
// wraps ErrInvalidProtocol.
base::Result<FrameHeader> DecodeHeader(const std::uint8_t* p, std::uint8_t wantVersion = kVersion);

}  // namespace tarvosel::smux
