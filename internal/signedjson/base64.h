// Standard base64 (RFC 4648 alphabet, "=" padding required) as key texts and
// signatures use it: carriage returns and line feeds anywhere are skipped, and
// the unused low bits of the last character need not be zero.
#pragma once

#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace tarvosel::signedjson {

// Errors name the offset of the first offending character:
// "illegal base64 data at input byte %d".
base::Result<base::Bytes> DecodeBase64(std::string_view s);

// s without Unicode white space at either end.
std::string_view TrimSpace(std::string_view s);

}  // namespace tarvosel::signedjson
