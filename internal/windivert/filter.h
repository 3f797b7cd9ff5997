// The filter texts the redirector builds, read back into prefixes. The
// Linux stand-in turns them into routing rules, so it accepts exactly this
// grammar and rejects everything else as the library rejects a bad filter:
//
//   outbound and !loopback and ip and tcp and (TERM[ or TERM]...)
//   TERM = "ip.DstAddr == " a.b.c.d [ "/" bits ]
#pragma once

#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/prefix.h"

namespace tarvosel::windivert {

// The prefixes of a capture filter, in order; a bare address is a /32.
// Host bits must be clear, as the builder writes them.
base::Result<std::vector<base::IpPrefix>> ParseCaptureFilter(std::string_view filter);

}  // namespace tarvosel::windivert
