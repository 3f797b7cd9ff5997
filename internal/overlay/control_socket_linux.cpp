#include "internal/overlay/control_socket_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "internal/base/fd_waiter_linux.h"
#include "internal/base/format.h"
#include "internal/base/user_config_dir.h"
#include "internal/overlay/frame_layout.h"

namespace tarvosel::overlay {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kKindData = 'D';
constexpr std::uint8_t kKindClose = 'C';
constexpr std::size_t kDataHeaderSize = 1 + 8 + 4;
// How long the server gives one sender to deliver its message; keeps a stuck
// sender from holding up the renderer's single thread.
constexpr auto kServerReadLimit = std::chrono::milliseconds(1000);
constexpr auto kProbeLimit = std::chrono::milliseconds(100);
// Between connect attempts while the server's backlog is full: short next to
// the 250 ms a frame may take, long enough that a waiting sender does not spin.
constexpr auto kConnectRetryPause = std::chrono::milliseconds(2);

base::Result<base::UniqueFd> newSocket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail(base::SysError("socket", errno));
  return base::UniqueFd(fd);
}

base::Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    return base::Fail(base::Errorf("control socket path %q is too long", path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Waits until fd is ready for events or the deadline passes.
base::Status waitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return base::Fail(base::ErrTimeout);
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return base::Fail(base::SysError("poll", errno));
  }
}

base::Status writeAll(int fd, const std::uint8_t* p, std::size_t n, Clock::time_point deadline) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w > 0) {
      p += w;
      n -= static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto s = waitFd(fd, POLLOUT, deadline); !s) return s;
      continue;
    }
    return base::Fail(base::SysError("write control socket", errno));
  }
  return {};
}

// Reads exactly n bytes; ErrEOF when the peer closes first.
base::Status readAll(int fd, std::uint8_t* p, std::size_t n, Clock::time_point deadline) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r > 0) {
      p += r;
      n -= static_cast<std::size_t>(r);
      continue;
    }
    if (r == 0) return base::Fail(base::ErrEOF);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto s = waitFd(fd, POLLIN, deadline); !s) return s;
      continue;
    }
    return base::Fail(base::SysError("read control socket", errno));
  }
  return {};
}

base::Result<ucred> peerCredentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return base::Fail(base::SysError("SO_PEERCRED", errno));
  }
  return cred;
}

// Connects to pid's control socket and makes sure pid itself, running as
// this user, serves it.
base::Result<base::UniqueFd> connectTo(std::uint32_t pid, Clock::time_point deadline) {
  auto path = ControlSocketPath(pid);
  if (!path) return base::Fail(path.error());
  auto addr = socketAddress(*path);
  if (!addr) return base::Fail(addr.error());
  auto fd = newSocket();
  if (!fd) return fd;
  // A Unix socket never connects in the background: connect either queues
  // the connection at once or, with the server's backlog full, fails with
  // EAGAIN and queues nothing, and polling the socket then tells nothing.
  // So a busy renderer is asked again until the deadline, like a slow one.
  while (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    if (errno != EAGAIN) return base::Fail(base::SysError("connect control socket", errno));
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return base::Fail(base::ErrTimeout);
    std::this_thread::sleep_for(std::min<Clock::duration>(left, kConnectRetryPause));
  }
  auto cred = peerCredentials(fd->get());
  if (!cred) return base::Fail(cred.error());
  if (static_cast<std::uint32_t>(cred->pid) != pid || cred->uid != ::getuid()) {
    return base::Fail(base::Errorf("control socket of pid %d is served by pid %d", pid, cred->pid));
  }
  return fd;
}

}  // namespace

base::Result<std::string> ControlSocketDir(bool create) {
  std::string dir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    dir = std::string(runtime) + "/tarvosel-overlay";
  } else {
    // Not a fixed name under /tmp: another user could take that name first
    // and keep every renderer from starting.
    auto config = base::UserConfigDir();
    if (!config) {
      return base::Fail(
          base::Errorf("no control socket directory without $XDG_RUNTIME_DIR: %w", config.error()));
    }
    dir = *config + "/overlay";
  }
  if (create) {
    if (auto s = base::MakePrivateDir(dir); !s) {
      return base::Fail(base::Errorf("create control socket directory %q: %w", dir, s.error()));
    }
  }
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) {
    return base::Fail(base::Errorf("control socket directory %q: %w", dir,
                                   base::SysError("lstat", errno)));
  }
  // Someone else's folder, one open to others, or a link to either would let
  // another user swap the sockets.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return base::Fail(base::Errorf("control socket directory %q is not private to this user", dir));
  }
  return dir;
}

base::Result<std::string> ControlSocketPath(std::uint32_t pid) {
  auto dir = ControlSocketDir(false);
  if (!dir) return dir;
  return base::Sprintf("%s/%d.sock", *dir, pid);
}

bool ControlSocketServedBy(std::uint32_t pid) {
  return connectTo(pid, Clock::now() + kProbeLimit).has_value();
}

base::Result<bool> SendControlData(std::uint32_t pid, std::uint64_t data_id, base::ByteSpan data,
                                   std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto fd = connectTo(pid, deadline);
  if (!fd) return base::Fail(fd.error());
  std::uint8_t header[kDataHeaderSize];
  header[0] = kKindData;
  frame::StoreU64(header + 1, data_id);
  frame::StoreU32(header + 9, static_cast<std::uint32_t>(data.size()));
  if (auto s = writeAll(fd->get(), header, sizeof(header), deadline); !s) return base::Fail(s.error());
  if (auto s = writeAll(fd->get(), data.data(), data.size(), deadline); !s) {
    return base::Fail(s.error());
  }
  std::uint8_t reply = 0;
  if (auto s = readAll(fd->get(), &reply, 1, deadline); !s) return base::Fail(s.error());
  return reply != 0;
}

void PostControlClose(std::uint32_t pid) {
  const auto deadline = Clock::now() + kProbeLimit;
  auto fd = connectTo(pid, deadline);
  if (!fd) return;
  const std::uint8_t kind = kKindClose;
  (void)writeAll(fd->get(), &kind, 1, deadline);
}

base::Result<std::unique_ptr<ControlSocketServer>> ControlSocketServer::Listen() {
  auto dir = ControlSocketDir(true);
  if (!dir) return base::Fail(dir.error());
  std::string path = base::Sprintf("%s/%d.sock", *dir, ::getpid());
  auto addr = socketAddress(path);
  if (!addr) return base::Fail(addr.error());
  auto fd = newSocket();
  if (!fd) return base::Fail(fd.error());
  // A socket left by an earlier process with our pid is stale by now.
  ::unlink(path.c_str());
  if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    return base::Fail(base::Errorf("bind %q: %w", path, base::SysError("bind", errno)));
  }
  if (::listen(fd->get(), 8) != 0) {
    ::unlink(path.c_str());
    return base::Fail(base::SysError("listen", errno));
  }
  return std::unique_ptr<ControlSocketServer>(new ControlSocketServer(fd->release(), path));
}

ControlSocketServer::~ControlSocketServer() {
  ::unlink(path_.c_str());
  ::close(fd_);
}

base::Result<bool> ControlSocketServer::ServeOne(
    std::chrono::milliseconds timeout, const std::function<bool(const ControlMessage&)>& handle) {
  if (auto s = waitFd(fd_, POLLIN, Clock::now() + timeout); !s) {
    if (s.error().Is(base::ErrTimeout)) return false;
    return base::Fail(s.error());
  }
  int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (c < 0) {
    if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return false;
    return base::Fail(base::SysError("accept", errno));
  }
  base::UniqueFd conn(c);
  auto cred = peerCredentials(conn.get());
  if (!cred || cred->uid != ::getuid()) return false;

  const auto deadline = Clock::now() + kServerReadLimit;
  std::uint8_t kind = 0;
  // A bare probe (ControlSocketServedBy) closes without a byte.
  if (!readAll(conn.get(), &kind, 1, deadline)) return false;
  ControlMessage msg;
  if (kind == kKindClose) {
    msg.kind = ControlMessage::Kind::kClose;
    handle(msg);
    return true;
  }
  if (kind != kKindData) return false;
  std::uint8_t header[kDataHeaderSize - 1];
  if (!readAll(conn.get(), header, sizeof(header), deadline)) return false;
  msg.data_id = frame::LoadU64(header);
  const std::uint32_t size = frame::LoadU32(header + 8);
  bool accepted = false;
  if (size <= MaxSceneSize) {
    msg.data.resize(size);
    if (!readAll(conn.get(), msg.data.data(), size, deadline)) return false;
    accepted = handle(msg);
  }
  const std::uint8_t reply = accepted ? 1 : 0;
  (void)writeAll(conn.get(), &reply, 1, deadline);
  return true;
}

}  // namespace tarvosel::overlay
