// The Linux stand-in for the diversion driver: a TUN device and one policy
// routing rule per captured prefix (TCP only) that sends matching traffic
// into a routing table whose only route is the TUN device. What the kernel
// routes into the device is what the driver would have diverted as
// outbound; a packet sent back with the outbound bit clear is written into
// the device, which the kernel takes as arriving from the network.
//
// Setting up the device and rules needs CAP_NET_ADMIN; the tests run it in
// a private network namespace.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/unique_handle.h"
#include "internal/windivert/filter.h"
#include "internal/windivert/iptool_linux.h"
#include "internal/windivert/windivert.h"

extern char** environ;

namespace tarvosel::windivert {

std::string errorText(std::uint32_t code) {
  switch (code) {
    case ErrInvalidParameter: return "The parameter is incorrect.";
    case ErrInsufficientBuffer: return "The data area passed to a system call is too small.";
    case ErrNoData: return "The pipe is being closed.";
    default: return base::Sprintf("Win32 error %d", code);
  }
}

namespace {

struct FdTraits {
  using Handle = int;
  static int Invalid() { return -1; }
  static void Close(int fd) { ::close(fd); }
};
using UniqueFd = base::UniqueHandle<FdTraits>;

constexpr std::size_t kMaxPacket = 65575;
constexpr int kRulePriority = 100;  // ahead of the main table's rule (32766)

const char* ipTool() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "/usr/sbin/ip";
}

void writeProc(const std::string& path, const char* value) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd) (void)!::write(fd.get(), value, std::strlen(value));
}

class TunHandle final : public Handle {
 public:
  ~TunHandle() override { (void)Close(); }

  base::Status setUp(const std::vector<base::IpPrefix>& prefixes) {
    tun_.reset(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (!tun_) return base::Fail(base::Errorf("open /dev/net/tun: %s", std::strerror(errno)));
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, "tvdiv%d", IFNAMSIZ - 1);
    if (::ioctl(tun_.get(), TUNSETIFF, &ifr) != 0) {
      return base::Fail(base::Errorf("TUNSETIFF: %s", std::strerror(errno)));
    }
    name_ = ifr.ifr_name;
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) return base::Fail(base::Errorf("eventfd: %s", std::strerror(errno)));
    // Only IPv4 TCP is diverted; keep the kernel's IPv6 chatter off the
    // device, and let replies whose source lies in a captured prefix in.
    writeProc("/proc/sys/net/ipv6/conf/" + name_ + "/disable_ipv6", "1");
    writeProc("/proc/sys/net/ipv4/conf/" + name_ + "/rp_filter", "0");
    static std::atomic<int> counter{0};
    table_ = 0x10000 + static_cast<int>(::getpid() & 0xFFFF) * 64 + (counter++ % 64);
    std::string table = std::to_string(table_);
    if (auto st = RunIp({"link", "set", "dev", name_, "up"}); !st) return st;
    if (auto st = RunIp({"route", "add", "default", "dev", name_, "table", table}); !st) return st;
    // TCP by number: ip would look the name up in /etc/protocols, which a
    // minimal system may not have.
    for (const auto& p : prefixes) {
      auto st = RunIp({"rule", "add", "to", p.String(), "ipproto", "6", "lookup", table,
                       "priority", std::to_string(kRulePriority)});
      if (!st) return st;
      rules_.push_back(p.String());
    }
    rbuf_.resize(kMaxPacket);
    return {};
  }

  base::Result<std::size_t> Recv(std::span<std::uint8_t> buf, Address* a) override {
    for (;;) {
      if (recv_shut_.load()) return base::Fail(ErrorNumber(ErrNoData));
      ssize_t n = ::read(tun_.get(), rbuf_.data(), rbuf_.size());
      if (n >= 0) {
        if (static_cast<std::size_t>(n) > buf.size()) return base::Fail(ErrorNumber(ErrInsufficientBuffer));
        std::memcpy(buf.data(), rbuf_.data(), static_cast<std::size_t>(n));
        *a = Address{};
        a->Timestamp = std::chrono::steady_clock::now().time_since_epoch().count();
        a->Flags = flagOutbound;
        return static_cast<std::size_t>(n);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return base::Fail(base::Errorf("read %s: %s", name_, std::strerror(errno)));
      }
      pollfd p[2] = {{tun_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) {
        return base::Fail(base::Errorf("poll %s: %s", name_, std::strerror(errno)));
      }
    }
  }

  base::Status Send(std::span<const std::uint8_t> p, const Address& a) override {
    if (send_shut_.load()) return base::Fail(ErrorNumber(ErrNoData));
    if (p.empty()) return base::Fail(ErrorNumber(ErrInvalidParameter));
    // An outbound packet came from this device's routes, so the device is
    // where it was going; there is no second way out to put it on.
    if (a.Outbound()) return {};
    for (;;) {
      ssize_t n = ::write(tun_.get(), p.data(), p.size());
      if (n >= 0) return {};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd pf{tun_.get(), POLLOUT, 0};
        (void)::poll(&pf, 1, 100);
        if (send_shut_.load()) return base::Fail(ErrorNumber(ErrNoData));
        continue;
      }
      return base::Fail(base::Errorf("write %s: %s", name_, std::strerror(errno)));
    }
  }

  base::Status CalcChecksums(std::span<std::uint8_t> p, Address& a) override {
    if (auto st = RecomputeChecksums(p); !st) return st;
    a.Flags |= flagIPChecksum | flagTCPChecksum;  // as the library's helper does
    return {};
  }

  base::Status Shutdown(int how) override {
    if (how < ShutdownRecv || how > ShutdownBoth) return base::Fail(ErrorNumber(ErrInvalidParameter));
    if (how & ShutdownRecv) recv_shut_.store(true);
    if (how & ShutdownSend) send_shut_.store(true);
    std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    return {};
  }

  base::Status Close() override {
    if (closed_) return {};
    closed_ = true;
    std::string table = std::to_string(table_);
    for (const auto& r : rules_) {
      if (auto st = RunIp({"rule", "del", "to", r, "ipproto", "6", "lookup", table, "priority",
                           std::to_string(kRulePriority)});
          !st) {
        base::Logf("windivert: remove rule: %v", st.error());
      }
    }
    rules_.clear();
    // Closing the descriptor deletes the device and the route through it.
    tun_.reset();
    wake_.reset();
    return {};
  }

 private:
  UniqueFd tun_, wake_;
  std::string name_;
  int table_ = 0;
  std::vector<std::string> rules_;
  std::vector<std::uint8_t> rbuf_;
  std::atomic<bool> recv_shut_{false}, send_shut_{false};
  bool closed_ = false;
};

}  // namespace

base::Result<std::unique_ptr<Handle>> Open(std::string_view filter, std::int64_t layer,
                                           std::int16_t /*priority*/, std::uint64_t flags) {
  if (filter.find('\0') != std::string_view::npos || layer != LayerNetwork || flags != 0) {
    return base::Fail(base::Errorf("WinDivertOpen: %w", ErrorNumber(ErrInvalidParameter)));
  }
  auto prefixes = ParseCaptureFilter(filter);
  if (!prefixes) {
    return base::Fail(base::Errorf("WinDivertOpen: %w", ErrorNumber(ErrInvalidParameter)));
  }
  auto h = std::make_unique<TunHandle>();
  if (auto st = h->setUp(*prefixes); !st) {
    (void)h->Close();
    return base::Fail(base::Errorf("WinDivertOpen: %w", st.error()));
  }
  return std::unique_ptr<Handle>(std::move(h));
}

// Runs the ip tool with a fixed argument vector (no shell, so no text of
// ours is ever interpreted) and returns its combined output on failure.
base::Status RunIp(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string tool = ipTool();
  argv.push_back(tool.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return base::Fail(base::Errorf("pipe: %s", std::strerror(errno)));
  UniqueFd rd(pipefd[0]), wr(pipefd[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, wr.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, wr.get(), 2);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, tool.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  wr.reset();
  std::string cmd = "ip";
  for (const auto& a : args) cmd += " " + a;
  if (rc != 0) return base::Fail(base::Errorf("%s: %s", cmd, std::strerror(rc)));
  std::string out;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(rd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return base::Fail(base::Errorf("%s: exit status %d: %s", cmd, WIFEXITED(status) ? WEXITSTATUS(status) : -1, out));
}

}  // namespace tarvosel::windivert
