/*
 * Converts between the 8-byte wire header and FrameHeader. EncodeHeader stores the fields at fixed
 * offsets in little-endian order. DecodeHeader reads them back from exactly kHeaderSize bytes at
 * p, then rejects headers a peer may not send, each error wrapping ErrInvalidProtocol so callers
 * can match it.
 */
#include "internal/smux/frame.h"

#include "internal/base/bytes.h"
#include "internal/base/format.h"

namespace tarvosel::smux {

const base::Error ErrInvalidProtocol = base::Error::New("invalid protocol");

std::array<std::uint8_t, kHeaderSize> EncodeHeader(const FrameHeader& h) {
  std::array<std::uint8_t, kHeaderSize> b{};
  b[0] = h.version;
  b[1] = h.cmd;
  base::StoreLE16(&b[2], h.length);
  base::StoreLE32(&b[4], h.sid);
  return b;
}

base::Result<FrameHeader> DecodeHeader(const std::uint8_t* p, std::uint8_t wantVersion) {
  FrameHeader h;
  h.version = p[0];
  h.cmd = p[1];
  h.length = base::LoadLE16(p + 2);
  h.sid = base::LoadLE32(p + 4);
  // The version is checked first, so a header with both a wrong version and an unknown command
  // reports the version.
  if (h.version != wantVersion) {
    return base::Fail(base::Errorf("%w: version %d", ErrInvalidProtocol, h.version));
  }
  switch (h.cmd) {
    case kCmdSyn:
    case kCmdFin:
    case kCmdNop:
      // Open, close and keep-alive carry no payload.
      if (h.length != 0) {
        return base::Fail(base::Errorf("%w: command %d with %d payload bytes", ErrInvalidProtocol,
                                       h.cmd, h.length));
      }
      break;
    // Data frames take any length, zero included.
    case kCmdPsh:
      break;
    case kCmdUpd:
      // A window update's length of 4, for example, fails here.
      if (h.length != kUpdateSize) {
        return base::Fail(base::Errorf("%w: window update of %d bytes", ErrInvalidProtocol,
                                       h.length));
      }
      break;
    default:
      return base::Fail(base::Errorf("%w: command %d", ErrInvalidProtocol, h.cmd));
  }
  return h;
}

}  // namespace tarvosel::smux
