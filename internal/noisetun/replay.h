// The receive side's replay window: a 1024-bit map of the counters at and
// below the highest one accepted. Bit i (word i / 64, bit i mod 64, bit 0
// least significant) is set when counter max - i has been accepted. A
// counter is accepted exactly once, and only when it is above max or less
// than 1024 below it.
#pragma once

#include <array>
#include <cstdint>

namespace tarvosel::noisetun {

// ours: tunable, but the relay assumes at least this much reordering room.
inline constexpr std::uint64_t replayWindowBits = 1024;

class replayWindow {
 public:
  // True when n is accepted; it is then marked so it is refused next time.
  bool CheckAndMark(std::uint64_t n);

 private:
  static constexpr int words = replayWindowBits / 64;
  void shiftUp(std::uint64_t s);

  std::uint64_t max_ = 0;
  bool seen_ = false;
  std::array<std::uint64_t, words> bits_{};
};

}  // namespace tarvosel::noisetun
