#include "internal/kcp/kcpecho.h"

namespace tarvosel::kcp {

// The Go peer is a Linux test tool; the Windows test run has none.
base::Result<std::unique_ptr<KcpEchoProcess>> KcpEchoProcess::Start(const std::string&, double) {
  return base::Fail(base::Error::New("kcpecho: the Go peer runs on Linux only"));
}

KcpEchoProcess::~KcpEchoProcess() = default;

base::Result<GoClientResult> RunGoEchoClient(const std::string&, const base::SockAddr&, std::uint64_t, double) {
  return base::Fail(base::Error::New("kcpecho: the Go peer runs on Linux only"));
}

}  // namespace tarvosel::kcp
