// The destination header that opens every stream of the tunnel:
//
//   offset 0  u8   N, the length of the destination text, 1 to 255
//   offset 1  N    the text ("192.0.2.10:11020", or the control request),
//                  no terminator
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/stream.h"

namespace tarvosel::tunnel {

// The header's bytes; "dest length %d out of range" for an empty or
// over-long text.
base::Result<std::vector<std::uint8_t>> EncodeDest(std::string_view dest);

// Writes the header with one write call; the errors of EncodeDest, with
// nothing written.
base::Status WriteDest(base::Writer& w, std::string_view dest);

}  // namespace tarvosel::tunnel
