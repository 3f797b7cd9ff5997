#include "internal/tap/tee.h"

#include <atomic>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/queue.h"
#include "internal/base/thread.h"

namespace tarvosel::tap {
namespace {

using Chunk = std::vector<std::uint8_t>;

// What the pumps, the closer and the detach share. It is held by shared
// pointers so that it lives as long as the last of them: a pump may be
// stuck in an observer's write long after the connection has ended.
struct teeState {
  teeState(std::unique_ptr<Conn> conn, std::string d, const base::Clock& clk)
      : c(std::move(conn)), dest(std::move(d)), clock(clk) {
    auto [s, cancel] = base::Context::WithCancel(base::Context::Background());
    stop = s;
    closeStop = cancel;
    auto [p, pcancel] = base::Context::WithCancel(base::Context::Background());
    pumpsDone = p;
    endPumps = pcancel;
  }

  std::unique_ptr<Conn> c;
  const std::string dest;
  const base::Clock& clock;
  std::shared_mutex opMu;
  base::Context stop = base::Context::Background();
  std::function<void()> closeStop;
  std::atomic<bool> killed{false};
  std::atomic<int> pumps{2};
  base::Context pumpsDone = base::Context::Background();
  std::function<void()> endPumps;
  base::BoundedQueue<Chunk> c2s{chunkBacklog}, s2c{chunkBacklog};

  void kill(const std::string& reason) {
    if (killed.exchange(true)) return;
    if (!reason.empty()) base::Logf("tap %s: killed: %s (tunnel unaffected)", dest, reason);
    closeStop();
  }

  void offer(base::BoundedQueue<Chunk>& q, std::span<const std::uint8_t> b) {
    if (stop.Done()) return;
    if (q.TryPush(Chunk(b.begin(), b.end()))) return;
    if (stop.Done()) return;
    kill("observer backlog full");
  }

  void pump(base::BoundedQueue<Chunk>& q, base::Writer& dst) {
    bool failed = false;
    for (;;) {
      auto chunk = q.Pop(stop);
      if (!chunk) break;
      if (auto w = dst.Write(*chunk); !w) {
        kill(base::Sprintf("observer write: %v", w.error()));
        failed = true;
        break;
      }
    }
    // Detached: hand over what is already queued, but never wait for more.
    while (!failed) {
      auto chunk = q.TryPop();
      if (!chunk || !dst.Write(*chunk)) break;
    }
    if (pumps.fetch_sub(1) == 1) endPumps();
  }

  void closer() {
    stop.Wait();
    (void)clock.SleepUntil(pumpsDone, clock.Steady() + closeGrace);
    if (auto st = c->Close(); !st) base::Logf("tap %s: close: %v", dest, st.error());
  }
};

class tee final : public base::ReadWriteCloser {
 public:
  tee(base::ReadWriteCloser& rw, std::shared_ptr<teeState> st) : rw_(rw), st_(std::move(st)) {}
  // A tee dropped without Close still lets its observer go, so its pumps
  // and closer end instead of waiting for the life of the process.
  ~tee() override { st_->kill(""); }

  base::Result<std::size_t> Read(std::span<std::uint8_t> p) override {
    std::shared_lock lk(st_->opMu);
    auto n = rw_.Read(p);
    if (n && *n > 0) st_->offer(st_->c2s, p.first(*n));
    return n;
  }

  base::Result<std::size_t> Write(std::span<const std::uint8_t> p) override {
    std::shared_lock lk(st_->opMu);
    auto n = rw_.Write(p);
    if (n && *n > 0) st_->offer(st_->s2c, p.first(std::min(*n, p.size())));
    return n;
  }

  base::Status Close() override {
    auto st = rw_.Close();
    // Detached: it waits only for relaying calls already in progress, which
    // end promptly now that rw is closed, and must not hold up the caller.
    auto t = base::StartThread([s = st_] {
      std::unique_lock lk(s->opMu);
      s->kill("");
    });
    if (t) {
      t->detach();
    } else {
      st_->kill("");  // out of threads: at worst one more chunk is queued
    }
    return st;
  }

 private:
  base::ReadWriteCloser& rw_;
  std::shared_ptr<teeState> st_;
};

}  // namespace

std::unique_ptr<base::ReadWriteCloser> Tee(base::ReadWriteCloser& rw, std::unique_ptr<Conn> c,
                                           std::string dest, const base::Clock& clock) {
  auto st = std::make_shared<teeState>(std::move(c), std::move(dest), clock);
  base::Writer& up = st->c->ClientToServer();
  base::Writer& down = st->c->ServerToClient();
  // Detached, each holding the shared state: an observer whose write never
  // returns must not keep the connection's own tasks from ending.
  //
  // Out of threads, the observer is let go and the connection is relayed
  // untapped: the closer first, so that it closes the observer once the
  // pumps that did start have stopped.
  auto refuse = [&](const base::Error& e) -> std::unique_ptr<base::ReadWriteCloser> {
    base::Logf("tap %s: not observed: %v (tunnel unaffected)", st->dest, e);
    return nullptr;
  };
  auto closer = base::StartThread([st] { st->closer(); });
  if (!closer) {
    if (auto cs = st->c->Close(); !cs) base::Logf("tap %s: close: %v", st->dest, cs.error());
    return refuse(closer.error());
  }
  closer->detach();
  for (auto dir : {std::pair{&st->c2s, &up}, std::pair{&st->s2c, &down}}) {
    // Named copies, not structured bindings: clang 14 (the fuzz build) cannot
    // capture those.
    auto* q = dir.first;
    auto* w = dir.second;
    auto pump = base::StartThread([st, q, w] { st->pump(*q, *w); });
    if (!pump) {
      st->kill("");
      // The pumps that never ran are done already.
      int missing = q == &st->c2s ? 2 : 1;
      if (st->pumps.fetch_sub(missing) == missing) st->endPumps();
      return refuse(pump.error());
    }
    pump->detach();
  }
  return std::make_unique<tee>(rw, st);
}

}  // namespace tarvosel::tap
