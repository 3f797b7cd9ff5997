// Key files of noisecheck: one line of key text.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace tarvosel::noisecheck {

// Creates path with text, readable and writable by the owner only (0600 on
// Linux). Refuses to replace an existing file, so no key is ever lost.
base::Status WriteNewSecretFile(const std::string& path, const std::string& text);

// The whole file.
base::Result<std::string> ReadFile(const std::string& path);

}  // namespace tarvosel::noisecheck
