// The relay run's one tunnel session: built on first use, handed to every
// carried connection, forgotten when broken and built anew. One dial runs at
// a time; every task that needs the session waits for it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/prefix.h"
#include "internal/relay/capture.h"
#include "internal/relay/config.h"
#include "internal/smux/session.h"
#include "internal/tunnel/stats.h"

namespace tarvosel::relay {

// Builds a whole tunnel session (socket, handshake, transport, multiplexer)
// from a configuration. DialTunnel is the real one; tests give their own.
using DialFunc = std::function<base::Result<std::shared_ptr<smux::Session>>(const Config&)>;

class sessionHolder {
 public:
  sessionHolder(Config cfg, tunnel::Stats& stats, DialFunc dial);
  sessionHolder(const sessionHolder&) = delete;
  sessionHolder& operator=(const sessionHolder&) = delete;

  // The held session, dialled first when there is none or it is closed.
  base::Result<std::shared_ptr<smux::Session>> get();
  // Closes and forgets the held session, but only when it is still broken
  // (another task may have replaced it already).
  void invalidate(const std::shared_ptr<smux::Session>& broken);
  // A new stream; when opening fails, the session is replaced once and the
  // open tried again.
  base::Result<std::unique_ptr<smux::Stream>> openStream();
  // Asks the relay for the capture list on a stream of its own.
  base::Result<std::vector<base::IpPrefix>> fetchCapturePrefixes();

  tunnel::Stats& stats() { return stats_; }
  const Config& config() const { return cfg_; }
  // How long the relay may take over the whole capture-list answer.
  void setCaptureTimeout(base::Duration d) { captureTimeout_ = d; }

 private:
  base::Result<std::shared_ptr<smux::Session>> dial();

  const Config cfg_;
  tunnel::Stats& stats_;
  const DialFunc dial_;
  std::mutex mu_;
  std::shared_ptr<smux::Session> session_;
  base::Duration captureTimeout_ = kCaptureAnswerTimeout;
};

}  // namespace tarvosel::relay
