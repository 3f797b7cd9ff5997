// A small builder of game messages and transport frames, for synthetic
// traffic: both header forms, every element kind, messages nested in bin
// elements. The encoding mirrors what the decoder in internal/mabimsg reads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/mabimsg/packet.h"

namespace tarvosel::gametraffic {

using base::Bytes;
using base::ByteSpan;

class Message {
 public:
  Message(std::uint32_t opcode, std::uint64_t messageID,
          mabimsg::HeaderFormat format = mabimsg::HeaderKr72);

  Message& None();
  Message& Byte(std::int8_t v);
  Message& Short(std::int16_t v);
  Message& Int(std::int32_t v);
  Message& Long(std::uint64_t v);
  Message& Float(float v);
  // A float element holding exactly these bits (infinities, NaNs).
  Message& FloatBits(std::uint32_t bits);
  // The terminating zero byte is added.
  Message& String(std::string_view s);
  Message& Bin(ByteSpan payload);
  // The nested message, encoded in its own header form, as a bin payload.
  Message& Bin(const Message& nested);

  std::uint32_t Opcode() const { return opcode_; }
  std::uint64_t MessageID() const { return messageID_; }
  mabimsg::HeaderFormat Format() const { return format_; }
  std::size_t ElementCount() const { return count_; }

  // The whole message, header included.
  Bytes Encode() const;

 private:
  std::uint32_t opcode_;
  std::uint64_t messageID_;
  mabimsg::HeaderFormat format_;
  Bytes body_;
  std::size_t count_ = 0;
};

// LEB128, lowest group first.
void AppendVarint(Bytes& out, std::uint64_t v);

// A transport frame around payload: proto, u32 little-endian size (header
// included), flags, payload.
Bytes Frame(ByteSpan payload, std::uint8_t proto = 0x01, std::uint8_t flags = 0);
inline Bytes Frame(const Message& m, std::uint8_t proto = 0x01, std::uint8_t flags = 0) {
  Bytes p = m.Encode();
  return Frame(p, proto, flags);
}

// A frame that is small on the wire but wide once decoded: a message of
// bins bin elements, each holding a nested message of nones none elements.
// The defaults (16,384 and 40) give a 950 KB frame of 16,385 messages and
// 671,744 elements, about 78 MB once decoded.
Bytes WideFrame(std::size_t bins = 16384, std::size_t nones = 40);

// Splits data into consecutive pieces whose sizes repeat the given pattern
// (the last piece may be shorter; zero sizes are skipped); a pattern without
// a non-zero size gives the whole data as one piece.
std::vector<ByteSpan> Chunk(ByteSpan data, std::span<const std::size_t> pattern);
// Pieces of 1 to maxPiece bytes chosen by a seeded generator, so a failing
// split can be replayed.
std::vector<ByteSpan> RandomChunks(ByteSpan data, std::uint64_t seed, std::size_t maxPiece);

}  // namespace tarvosel::gametraffic
