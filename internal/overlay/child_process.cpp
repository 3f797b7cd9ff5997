#include "internal/overlay/child_process.h"

#include "internal/base/format.h"

namespace tarvosel::overlay {

// Example: 2 gives "exit status 2", while Windows status codes keep their hex form.
base::Error ExitStatusError(std::uint32_t code) {
  if (code < 65536) return base::Errorf("exit status %d", code);
  return base::Errorf("exit status 0x%x", code);
}

}  // namespace tarvosel::overlay
