/*
 * Fills the span with getrandom, looping because a call may return fewer bytes than asked; EINTR
 * retries and any other failure returns the errno text.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "internal/base/format.h"
#include "internal/base/random.h"

namespace tarvosel::base {

Status RandomBytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("getrandom: %s", std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace tarvosel::base
