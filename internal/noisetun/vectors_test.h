// One handshake made by the public Go Noise library from fixed keys
// (tests/relaypeer/vector with the keys below), to check our initiator
// against byte for byte.
#pragma once

#include <string_view>

#include "internal/base/bytes.h"
#include "internal/noisetun/keys.h"

namespace tarvosel::noisetun::testing {

inline Key seqKey(int first) {
  Key k{};
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

// Private keys: client static 00..1f, client ephemeral 20..3f, server static
// 40..5f, server ephemeral 60..7f.
inline Key clientStatic() { return seqKey(0x00); }
inline Key clientEphemeral() { return seqKey(0x20); }
inline Key serverStatic() { return seqKey(0x40); }

// Handshake datagram 1.
inline constexpr std::string_view vecMsg1 =
    "01358072d6365880d1aeea329adf9121383851ed21a28e3b75e965d0d2cd166254ad5b8febedeb97415be53612205e6bfab"
    "385e34cb127dd8854c4f9afb10f9b0e5eba82a621d92f9223bc3887aa7a5df71e6d3fb1263d55832418e8407a78fe9b";
// Handshake datagram 2, payload "hi".
inline constexpr std::string_view vecMsg2 =
    "02675dd574ed7789310b3d2e7681f3790b466c773b1521fecf36577958371ea52f43289d3a671bf357bfe1f287bdfb1ff405cf";
// The server's first transport datagram, "pong" under cs2, counter 0.
inline constexpr std::string_view vecT0 = "030000000000000000000000189a854436a3115b4ce22a14191b12b88f7036d1";
// The client's first transport datagram, "ping" under cs1, counter 0.
inline constexpr std::string_view vecC0 = "030000000000000000000000c415269f54d63e004a6766ad12bef5f013b17f78";

inline base::Bytes unhex(std::string_view h) {
  base::Bytes out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nib(h[i]) * 16 + nib(h[i + 1])));
  }
  return out;
}

}  // namespace tarvosel::noisetun::testing
