// The two-way copy that carries one game connection over one stream.
#pragma once

#include <cstddef>

#include "internal/base/stream.h"

namespace tarvosel::tunnel {

// Ours: the copy buffer of each direction.
inline constexpr std::size_t kProxyBuffer = 32 * 1024;

// Copies a to b on the calling task and b to a on a task of its own, until
// both have ended. There is no half-close: whichever direction ends first
// (end of stream, or a failed read or write) closes both sides, which ends
// the other direction too. Close errors are ignored.
void Proxy(base::ReadWriteCloser& a, base::ReadWriteCloser& b);

}  // namespace tarvosel::tunnel
