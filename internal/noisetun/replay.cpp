/*
 * Keeps the replay bitmap in step with the highest accepted counter. CheckAndMark tests and sets
 * the bit for a counter at or below max_, and for a higher counter calls shiftUp to slide the old
 * marks up by the gap before marking bit 0 for the new max.
 */
#include "internal/noisetun/replay.h"

namespace tarvosel::noisetun {

bool replayWindow::CheckAndMark(std::uint64_t n) {
  if (!seen_) {
    seen_ = true;
    max_ = n;
    bits_.fill(0);
    bits_[0] = 1;
    return true;
  }
  if (n <= max_) {
    const std::uint64_t d = max_ - n;
    // Example: with max 5000, counter 3976 gives d 1024, just outside the window.
    if (d >= replayWindowBits) return false;
    const std::uint64_t mask = std::uint64_t{1} << (d % 64);
    std::uint64_t& w = bits_[d / 64];
    if (w & mask) return false;
    w |= mask;
    return true;
  }
  // Example: max 100, n 103 moves every mark up three bits.
  shiftUp(n - max_);
  max_ = n;
  bits_[0] |= 1;
  return true;
}

// Moves every bit i to i + s; bits pushed past the top are lost.
void replayWindow::shiftUp(std::uint64_t s) {
  if (s >= replayWindowBits) {
    bits_.fill(0);
    return;
  }
  const int wordShift = static_cast<int>(s / 64);
  const int bitShift = static_cast<int>(s % 64);
  if (wordShift > 0) {
    for (int i = words - 1; i >= 0; --i) {
      bits_[i] = i >= wordShift ? bits_[i - wordShift] : 0;
    }
  }
  if (bitShift != 0) {
    for (int i = words - 1; i >= 1; --i) {
      bits_[i] = (bits_[i] << bitShift) | (bits_[i - 1] >> (64 - bitShift));
    }
    bits_[0] <<= bitShift;
  }
}

}  // namespace tarvosel::noisetun
