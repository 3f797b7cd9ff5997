// The translation table: for every diverted game connection, the server
// port the game client dialled, keyed by the server's address and the game
// client's own port. The capture loop writes it on every packet of the game
// client, the capture loop and the accept loop read it, and a sweeper drops
// entries that have gone quiet.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>

#include "internal/base/clock.h"
#include "internal/base/context.h"

namespace tarvosel::redirect {

// Ours, tunable.
inline constexpr std::chrono::seconds natTTL{600};   // life after the last refresh
inline constexpr std::chrono::seconds natSweep{60};  // sweeper period

struct natKey {
  std::array<std::uint8_t, 4> ip{};  // the server, network order
  std::uint16_t port = 0;            // the game client's port
  auto operator<=>(const natKey&) const = default;
};

struct natEntry {
  std::uint16_t gamePort = 0;  // the server port the game client dialled
  base::SteadyTime exp;
};

class natTable {
 public:
  explicit natTable(const base::Clock& clock = base::SystemClock()) : clock_(clock) {}

  // Records or refreshes (ip, appPort) -> gamePort for another natTTL.
  void put(std::array<std::uint8_t, 4> gameIP, std::uint16_t appPort, std::uint16_t gamePort);
  // The recorded server port. An entry with less than half its life left
  // is refreshed; one already expired but not yet swept is still found.
  std::optional<std::uint16_t> lookup(std::array<std::uint8_t, 4> gameIP, std::uint16_t appPort);
  // Removes every entry whose expiry lies before now.
  void sweep();
  // Sweeps every natSweep until ctx ends.
  void sweepLoop(const base::Context& ctx);

  std::size_t size() const;
  std::optional<natEntry> entry(std::array<std::uint8_t, 4> gameIP, std::uint16_t appPort) const;

 private:
  const base::Clock& clock_;
  mutable std::shared_mutex mu_;
  std::map<natKey, natEntry> m_;
};

}  // namespace tarvosel::redirect
