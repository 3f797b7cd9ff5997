// The multiplexer alone over an in-memory link: one stream's bulk transfer
// each way, to show what the multiplexer itself costs per MiB next to the
// whole tunnel (relay_bench). The far end is a minimal frame peer on a
// thread of its own; its CPU is included in the figures.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/smux/memconn.h"
#include "internal/smux/session.h"
#include "internal/tunnel/settings.h"

namespace {

using namespace tarvosel;

// Sums user and system CPU of the whole process, so the far-end peer threads count in the figures
// too.
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Loops until all n bytes have arrived, advancing past partial reads; false as soon as any read
// fails, which is how the peer threads notice the close.
bool readFull(base::ReadWriteCloser& c, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    auto r = c.Read({p, n});
    if (!r) return false;
    p += *r;
    n -= *r;
  }
  return true;
}

// The length is cast to 16 bits, so a payload must stay under 64 KiB; the 32768-byte chunks do.
// The write result is dropped.
void sendFrame(base::ReadWriteCloser& c, std::uint8_t cmd, std::uint32_t sid, base::ByteSpan payload) {
  auto h = smux::EncodeHeader({2, cmd, static_cast<std::uint16_t>(payload.size()), sid});
  base::Bytes b(h.begin(), h.end());
  b.insert(b.end(), payload.begin(), payload.end());
  (void)c.Write(b);
}

// Client writes; the peer consumes and grants window as the relay would.
void BM_SmuxUpload(benchmark::State& state) {
  // 256 MiB per iteration; the 256.0 in the cpu_ms_per_MiB divisor must match it.
  constexpr std::size_t kBytes = 256u << 20;
  auto [client, peer] = smux::test::MemPipe::Make(4 << 20);
  auto s = smux::Session::Client(std::move(client), tunnel::MuxConfig());
  auto st = (*s)->OpenStream();
  std::thread sink([&] {
    std::uint8_t h[8];
    std::vector<std::uint8_t> payload(65536);
    std::uint32_t consumed = 0, granted = 0;
    // Frame header as read here: byte 1 command, bytes 2–3 length, bytes 4–7 stream id. Every
    // payload is read, even for non-PSH frames, so the next header stays aligned.
    while (readFull(*peer, h, 8)) {
      std::uint16_t len = base::LoadLE16(h + 2);
      if (!readFull(*peer, payload.data(), len)) break;
      if (h[1] != smux::kCmdPsh) continue;
      consumed += len;
      // A grant goes out after each 128 KiB consumed: four 32768-byte chunks give consumed 131072,
      // minus granted 0, so an update is sent carrying the total consumed and a 2 MiB window.
      if (consumed - granted >= 1u << 17) {  // well inside the initial window
        granted = consumed;
        std::uint8_t u[8];
        base::StoreLE32(u, consumed);
        base::StoreLE32(u + 4, 2097152);
        sendFrame(*peer, smux::kCmdUpd, base::LoadLE32(h + 4), u);
      }
    }
  });
  base::Bytes chunk(32768, 7);
  double cpu = 0;
  for (auto _ : state) {
    double c0 = cpuSeconds();
    for (std::size_t off = 0; off < kBytes; off += chunk.size()) {
      if (auto w = (*st)->Write(chunk); !w) {
        state.SkipWithError(w.error().Message().c_str());
        break;
      }
    }
    // Only the write loop is timed, not the setup or the joins.
    cpu += cpuSeconds() - c0;
  }
  (void)(*s)->Close();
  (void)peer->Close();
  sink.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(kBytes) * state.iterations());
  // For example, 1.5 s of CPU over 3 iterations gives 1500 / 768 ≈ 1.95 ms per MiB.
  state.counters["cpu_ms_per_MiB"] = cpu * 1000 / (256.0 * static_cast<double>(state.iterations()));
}

// The peer sends as fast as the client's window updates let it.
void BM_SmuxDownload(benchmark::State& state) {
  constexpr std::size_t kBytes = 256u << 20;
  auto [client, peer] = smux::test::MemPipe::Make(4 << 20);
  auto s = smux::Session::Client(std::move(client), tunnel::MuxConfig());
  auto st = (*s)->OpenStream();
  std::uint32_t sid = (*st)->ID();
  std::mutex mu;
  std::condition_variable cv;
  std::uint32_t peerConsumed = 0, sent = 0;
  // Window assumed until the client's first update arrives.
  std::uint32_t window = 262144;
  bool stop = false;
  std::thread updates([&] {
    std::uint8_t h[8], p[65536];
    while (readFull(*peer, h, 8)) {
      std::uint16_t len = base::LoadLE16(h + 2);
      if (!readFull(*peer, p, len)) break;
      if (h[1] == smux::kCmdUpd) {
        std::lock_guard lk(mu);
        peerConsumed = base::LoadLE32(p);
        window = base::LoadLE32(p + 4);
        cv.notify_all();
      }
    }
    // On read failure, stop wakes the source so it leaves its wait and both threads can be joined.
    std::lock_guard lk(mu);
    stop = true;
    cv.notify_all();
  });
  std::thread source([&] {
    base::Bytes chunk(32768, 9);
    for (;;) {
      {
        std::unique_lock lk(mu);
        // Sends only while in-flight bytes plus the next chunk fit the window: with sent 262144
        // and peerConsumed 0, 294912 > 262144, so it waits.
        cv.wait(lk, [&] { return stop || sent - peerConsumed + chunk.size() <= window; });
        if (stop) return;
      }
      // Sent outside the lock so the update thread can record new grants meanwhile.
      sendFrame(*peer, smux::kCmdPsh, sid, chunk);
      std::lock_guard lk(mu);
      sent += static_cast<std::uint32_t>(chunk.size());
    }
  });
  base::Bytes buf(65536);
  double cpu = 0;
  for (auto _ : state) {
    double c0 = cpuSeconds();
    std::size_t got = 0;
    while (got < kBytes) {
      auto n = (*st)->Read(buf);
      if (!n) {
        state.SkipWithError(n.error().Message().c_str());
        break;
      }
      got += *n;
    }
    cpu += cpuSeconds() - c0;
  }
  (void)(*s)->Close();
  (void)peer->Close();
  // Joined only after both ends are closed; otherwise the readFull calls would block forever.
  updates.join();
  source.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(kBytes) * state.iterations());
  state.counters["cpu_ms_per_MiB"] = cpu * 1000 / (256.0 * static_cast<double>(state.iterations()));
}

// Three fixed iterations, timed by wall clock.
BENCHMARK(BM_SmuxUpload)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmuxDownload)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
