/*
 * Carries bytes between two file descriptors and a destination over one tunnel stream. The
 * destination is written to the stream first. An upload thread then copies the input descriptor
 * into the stream, while the calling thread copies the stream to the output descriptor. The two
 * threads share the stream through a shared_ptr, and the uploader reports that it finished or
 * failed through two atomic flags. Closing the stream after the download loop also stops the
 * uploader's writes.
 */
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include "internal/tunnel/dest.h"
#include "tools/tunnelcat/modes.h"

namespace tarvosel::tunnelcat {

namespace {

// Returns the byte count, 0 at end of input or a negative value on error. On POSIX an interrupted
// read is retried rather than reported.
long readFd(int fd, std::uint8_t* p, std::size_t n) {
#ifdef _WIN32
  return _read(fd, p, static_cast<unsigned>(n));
#else
  for (;;) {
    auto r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    return static_cast<long>(r);
  }
#endif
}

// Loops because one write may take only part of the buffer. A zero or failed write returns false,
// so a partial result is never reported as success.
bool writeFd(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
#ifdef _WIN32
    int w = _write(fd, p, static_cast<unsigned>(n));
#else
    auto w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
#endif
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

int RunDest(relay::sessionHolder& h, const std::string& dest, int inFd, int outFd, bool mayExit) {
#ifdef _WIN32
  _setmode(inFd, _O_BINARY);
  _setmode(outFd, _O_BINARY);
#endif
  auto opened = h.openStream();
  if (!opened) {
    std::fprintf(stderr, "tunnelcat: open stream: %s\n", opened.error().Message().c_str());
    return 1;
  }
  std::shared_ptr<smux::Stream> st = std::move(*opened);
  if (auto w = tunnel::WriteDest(*st, dest); !w) {
    std::fprintf(stderr, "tunnelcat: write dest: %s\n", w.error().Message().c_str());
    (void)st->Close();
    return 1;
  }

  std::atomic<bool> upDone{false};
  std::atomic<bool> upFailed{false};
  // The lambda holds its own copy of the shared_ptr, so the stream outlives this function if the
  // thread is detached below.
  std::thread up([st, inFd, &upDone, &upFailed] {
    std::vector<std::uint8_t> buf(32768);
    for (;;) {
      long n = readFd(inFd, buf.data(), buf.size());
      if (n < 0) {
        std::fprintf(stderr, "tunnelcat: read stdin: %s\n", std::strerror(errno));
        upFailed = true;
        break;
      }
      if (n == 0) break;  // end of input: stop sending, keep receiving
      if (!st->Write({buf.data(), static_cast<std::size_t>(n)})) break;  // stream gone
    }
    upDone = true;
  });

  int code = 0;
  std::vector<std::uint8_t> buf(32768);
  for (;;) {
    auto n = st->Read(buf);
    if (!n) {
      // End of stream is the normal finish and leaves code 0. Any other read error sets it to 1.
      if (!n.error().Is(base::ErrEOF)) {
        std::fprintf(stderr, "tunnelcat: read stream: %s\n", n.error().Message().c_str());
        code = 1;
      }
      break;
    }
    if (!writeFd(outFd, buf.data(), *n)) {
      std::fprintf(stderr, "tunnelcat: write stdout: %s\n", std::strerror(errno));
      code = 1;
      break;
    }
  }
  (void)st->Close();  // ends the sending direction too
  if (!upDone.load() && mayExit) {
    // The sender is parked in a read of standard input that nothing can
    // wake portably; its stream is closed, so the process can end now.
    up.detach();
    std::fflush(nullptr);
    std::_Exit(code);
  }
  // The uploader's reads ended on their own here, or mayExit is false and this waits until the
  // input ends.
  up.join();
  // Read after join, so the uploader's last store has already happened.
  if (upFailed.load()) code = 1;
  return code;
}

}  // namespace tarvosel::tunnelcat
