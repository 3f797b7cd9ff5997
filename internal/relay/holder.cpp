#include "internal/relay/holder.h"

#include "internal/base/context.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/tunnel/dest.h"

namespace tarvosel::relay {

sessionHolder::sessionHolder(Config cfg, tunnel::Stats& stats, DialFunc dial)
    : cfg_(std::move(cfg)), stats_(stats), dial_(std::move(dial)) {}

base::Result<std::shared_ptr<smux::Session>> sessionHolder::dial() { return dial_(cfg_); }

base::Result<std::shared_ptr<smux::Session>> sessionHolder::get() {
  std::lock_guard lk(mu_);
  if (!session_ || session_->IsClosed()) {
    auto s = dial();
    if (!s) return base::Fail(s.error());
    session_ = *s;
    base::Logf("tunnel session established to %s", cfg_.RelayAddr);
  }
  return session_;
}

void sessionHolder::invalidate(const std::shared_ptr<smux::Session>& broken) {
  std::shared_ptr<smux::Session> old;
  {
    std::lock_guard lk(mu_);
    if (!broken || session_ != broken) return;
    old = std::move(session_);
  }
  (void)old->Close();
}

base::Result<std::unique_ptr<smux::Stream>> sessionHolder::openStream() {
  auto s = get();
  if (!s) return base::Fail(s.error());
  auto st = (*s)->OpenStream();
  if (st) return st;
  invalidate(*s);
  auto again = get();
  if (!again) return base::Fail(again.error());
  return (*again)->OpenStream();
}

base::Result<std::vector<base::IpPrefix>> sessionHolder::fetchCapturePrefixes() {
  auto opened = openStream();
  if (!opened) return base::Fail(opened.error());
  std::shared_ptr<smux::Stream> st = std::move(*opened);
  struct Closer {
    std::shared_ptr<smux::Stream> st;
    ~Closer() { (void)st->Close(); }
  } closer{st};

  if (auto w = tunnel::WriteDest(*st, kCaptureListRequest); !w) {
    return base::Fail(base::Errorf("request capture list: %w", w.error()));
  }
  // The answer is complete only when the relay ends the stream; a relay that
  // never does would otherwise hold the relay task here for good. Closing
  // the stream wakes the read.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), captureTimeout_);
  auto reg = ctx.AfterDone([st] { (void)st->Close(); });
  auto prefixes = ParseCaptureListResponse(*st);
  // Wait for a close that is under way: the callback holds the stream, and
  // with it the session, until it returns.
  reg.Stop();
  bool timedOut = ctx.Done() && ctx.Err() && ctx.Err()->Is(base::ErrDeadlineExceeded);
  cancel();
  if (!prefixes) {
    if (timedOut) {
      auto e = base::Errorf("capture-list response not complete within %s: %w", captureTimeout_,
                            base::ErrTimeout);
      return base::Fail(base::Errorf("fetch capture list: %w", e));
    }
    return base::Fail(base::Errorf("fetch capture list: %w", prefixes.error()));
  }
  logCapturePrefixes(*prefixes);
  return prefixes;
}

}  // namespace tarvosel::relay
