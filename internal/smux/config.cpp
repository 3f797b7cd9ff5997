/*
 * Checks a session Config before use and returns the first rule it breaks as an error, or an empty
 * Status when every setting passes.
 */
#include "internal/smux/config.h"

#include "internal/base/format.h"

namespace tarvosel::smux {

base::Status VerifyConfig(const Config& c) {
  if (c.Version != 2) return base::Fail(base::Error::New("unsupported protocol version"));
  // The interval and timeout rules apply only while keep-alive is on.
  if (!c.KeepAliveDisabled) {
    if (c.KeepAliveInterval <= base::Duration::zero()) {
      return base::Fail(base::Error::New("keep-alive interval must be positive"));
    }
    // Equal values pass: an interval of 10s with a timeout of 10s does not fail.
    if (c.KeepAliveTimeout < c.KeepAliveInterval) {
      return base::Fail(base::Error::New("keep-alive timeout must be larger than keep-alive interval"));
    }
  }
  if (c.MaxFrameSize == 0) return base::Fail(base::Error::New("max frame size must be positive"));
  // 65535 is the largest value of the header's 16-bit payload length.
  if (c.MaxFrameSize > 65535) return base::Fail(base::Error::New("max frame size must not be larger than 65535"));
  if (c.MaxReceiveBuffer == 0) return base::Fail(base::Error::New("max receive buffer must be positive"));
  if (c.MaxStreamBuffer == 0) return base::Fail(base::Error::New("max stream buffer must be positive"));
  // A stream's buffer must fit inside the session-wide receive budget.
  if (c.MaxStreamBuffer > c.MaxReceiveBuffer) {
    return base::Fail(base::Error::New("max stream buffer must not be larger than max receive buffer"));
  }
  // The bound is 2^31−1, the largest signed 32-bit value.
  if (c.MaxStreamBuffer > 0x7fffffff) return base::Fail(base::Error::New("max stream buffer cannot be larger than 2147483647"));
  return {};
}

}  // namespace tarvosel::smux
