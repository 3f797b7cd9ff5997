// The Go library's transport (tests/relaypeer/kcpecho) as a child process:
// the independent other end for interop tests and the yardstick for
// benchmarks. Linux only; elsewhere Start fails and the callers skip.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/base/netaddr.h"

namespace tarvosel::kcp {

class KcpEchoProcess {
 public:
  // Starts `bin -listen 127.0.0.1:0 -drop drop` and waits for its address.
  static base::Result<std::unique_ptr<KcpEchoProcess>> Start(const std::string& bin, double drop);
  ~KcpEchoProcess();
  KcpEchoProcess(const KcpEchoProcess&) = delete;
  KcpEchoProcess& operator=(const KcpEchoProcess&) = delete;
  const base::SockAddr& Addr() const { return addr_; }

 private:
  KcpEchoProcess() = default;
  long pid_ = -1;
  base::SockAddr addr_;
};

// Runs the Go client against an echo server: it sends and reads back
// `bytes` bytes and reports its wall and CPU seconds.
struct GoClientResult {
  double seconds = 0;
  double cpu_seconds = 0;
};
base::Result<GoClientResult> RunGoEchoClient(const std::string& bin, const base::SockAddr& server,
                                             std::uint64_t bytes, double drop);

}  // namespace tarvosel::kcp
