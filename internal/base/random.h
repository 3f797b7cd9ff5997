// The operating system's cryptographic random source.
#pragma once

#include <cstdint>
#include <span>

#include "internal/base/error.h"

namespace tarvosel::base {

// Fills out completely or fails; a short read is an error.
Status RandomBytes(std::span<std::uint8_t> out);

}  // namespace tarvosel::base
