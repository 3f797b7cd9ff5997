// The relay's traffic counters: connections being carried and carried in
// all, bytes from game clients (up) and to them (down). One Stats lives as
// long as the process; every update is a single atomic add, so carrying
// never waits on the tray or the statistics line reading them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/stream.h"

namespace tarvosel::tunnel {

struct StatsSnapshot {
  std::int64_t Active = 0;
  std::int64_t Total = 0;
  std::int64_t Up = 0;
  std::int64_t Down = 0;
  bool operator==(const StatsSnapshot&) const = default;
};

class Stats {
 public:
  // Counts one more connection (total, then active) and returns the active
  // count, this one included, and the step that takes it off again; run
  // that step exactly once, when the connection ends.
  std::pair<std::int64_t, std::function<void()>> Open();
  // Wraps rw so its reads count as up and its writes as down. rw must
  // outlive the wrapper; closing the wrapper closes rw.
  std::unique_ptr<base::ReadWriteCloser> Count(base::ReadWriteCloser& rw);
  // Each counter read by itself; the four need not form one instant.
  StatsSnapshot Snapshot() const;
  // Logs "stats: ..." every period while anything moved or a connection is
  // open; returns when ctx ends.
  void LogLoop(const base::Context& ctx, base::Duration every,
               const base::Clock& clock = base::SystemClock()) const;

  void AddUp(std::int64_t n) { up_.fetch_add(n, std::memory_order_relaxed); }
  void AddDown(std::int64_t n) { down_.fetch_add(n, std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> active_{0};
  std::atomic<std::int64_t> total_{0};
  std::atomic<std::int64_t> up_{0};
  std::atomic<std::int64_t> down_{0};
};

// The counting wrapper Count makes.
class countRW final : public base::ReadWriteCloser {
 public:
  countRW(base::ReadWriteCloser& rw, Stats& s) : rw_(rw), s_(s) {}
  // Bytes read count as up, also when the read ends the stream with them.
  base::Result<std::size_t> Read(std::span<std::uint8_t> p) override;
  // Bytes written count as down, error or not.
  base::Result<std::size_t> Write(std::span<const std::uint8_t> p) override;
  base::Status Close() override { return rw_.Close(); }
  base::Status CloseWrite() override { return rw_.CloseWrite(); }

 private:
  base::ReadWriteCloser& rw_;
  Stats& s_;
};

// Byte counts for people: "512 B", "1.5 KiB", "5120.0 MiB".
std::string FmtBytes(std::int64_t n);

}  // namespace tarvosel::tunnel
