// What the benchmarks against the Go relay peer share: the echo server in a
// process of its own, a client configuration for a peer, one echo stream,
// CPU time, and the Go client's output.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "internal/noisetun/keys.h"
#include "internal/relay/config.h"
#include "internal/relay/holder.h"
#include "internal/tunnel/dest.h"
#include "tests/relaypeer/harness.h"

extern char** environ;

namespace tarvosel::benchenv {

// User plus system CPU seconds of RUSAGE_SELF or RUSAGE_CHILDREN.
inline double CpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Voluntary context switches of all of this process's threads: each is a
// thread going to sleep, so as many wake-ups follow.
inline long VoluntarySwitches() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_nvcsw;
}

// The echo server process (TARVOSEL_BENCH_ECHO), so that a benchmark's own
// CPU time holds only the tunnel client. It ends when its standard input does.
class EchoProcess {
 public:
  EchoProcess() {
    int out[2], in[2];
    if (pipe(out) != 0) return;
    if (pipe(in) != 0) {
      close(out[0]);
      close(out[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    std::string path = TARVOSEL_BENCH_ECHO;
    char* argv[] = {path.data(), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(in[0]);
    stdin_ = in[1];
    char buf[128];
    std::string line;
    ssize_t n;
    while (line.find('\n') == std::string::npos && (n = read(out[0], buf, sizeof buf)) > 0) {
      line.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    addr_ = line.substr(0, line.find('\n'));
  }
  ~EchoProcess() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  EchoProcess(const EchoProcess&) = delete;
  EchoProcess& operator=(const EchoProcess&) = delete;
  const std::string& Addr() const { return addr_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string addr_;
};

// A client configuration with a fresh key for the peer s.
inline relay::Config ClientConfig(const relaypeer::Server& s) {
  auto kp = noisetun::GenerateKeypair();
  relay::Config c;
  c.RelayAddr = s.AddrText();
  c.PrivateKey = noisetun::EncodeKey(kp->Private);
  c.ServerPubkey = s.PublicKeyText();
  return c;
}

// A stream through the tunnel to the echo server at echoAddr; null on failure.
inline std::unique_ptr<smux::Stream> OpenEcho(relay::sessionHolder& h, const std::string& echoAddr) {
  auto st = h.openStream();
  if (!st) return nullptr;
  if (!tunnel::WriteDest(**st, echoAddr)) return nullptr;
  return std::move(*st);
}

// The first Go duration in s ("12.3µs", "4ms"), in seconds; -1 when none.
inline double ParseGoDuration(const std::string& s) {
  static const std::map<std::string, double> unit = {
      {"ns", 1e-9}, {"µs", 1e-6}, {"us", 1e-6}, {"ms", 1e-3}, {"s", 1}};
  std::smatch m;
  if (!std::regex_search(s, m, std::regex(R"(([0-9.]+)(ns|µs|us|ms|s))"))) return -1;
  return std::stod(m[1]) * unit.at(m[2]);
}

// Nearest-rank quantile q (0..1] of samples, which it sorts.
inline double Quantile(std::vector<double>& samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto k = static_cast<std::ptrdiff_t>(std::ceil(q * static_cast<double>(samples.size()))) - 1;
  return samples[static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(
      k, 0, static_cast<std::ptrdiff_t>(samples.size()) - 1))];
}

}  // namespace tarvosel::benchenv
