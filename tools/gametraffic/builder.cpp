/*
 * Encodes game messages and transport frames byte by byte for synthetic traffic. Each element call
 * on Message appends a one-byte kind tag (0 for none through 7 for bin), then the value, to body_
 * and counts the element. Encode puts the opcode, the message ID and one of two header forms in
 * front of that body, and Frame wraps the result in a transport header. Chunk and RandomChunks cut
 * a stream into views over the caller's bytes, so those bytes must outlive the pieces.
 */
#include "tools/gametraffic/builder.h"

#include <algorithm>
#include <bit>
#include <random>

namespace tarvosel::gametraffic {

Message::Message(std::uint32_t opcode, std::uint64_t messageID, mabimsg::HeaderFormat format)
    : opcode_(opcode), messageID_(messageID), format_(format) {}

Message& Message::None() {
  // A none element has a tag and no value, but it still counts toward the header's element count.
  body_.push_back(0);
  ++count_;
  return *this;
}

Message& Message::Byte(std::int8_t v) {
  body_.push_back(1);
  body_.push_back(static_cast<std::uint8_t>(v));
  ++count_;
  return *this;
}

// Integers follow their tag big-endian: Short(-2) appends 02 FF FE.
Message& Message::Short(std::int16_t v) {
  body_.push_back(2);
  std::uint8_t b[2];
  base::StoreBE16(b, static_cast<std::uint16_t>(v));
  body_.insert(body_.end(), b, b + 2);
  ++count_;
  return *this;
}

Message& Message::Int(std::int32_t v) {
  body_.push_back(3);
  std::uint8_t b[4];
  base::StoreBE32(b, static_cast<std::uint32_t>(v));
  body_.insert(body_.end(), b, b + 4);
  ++count_;
  return *this;
}

Message& Message::Long(std::uint64_t v) {
  body_.push_back(4);
  std::uint8_t b[8];
  base::StoreBE64(b, v);
  body_.insert(body_.end(), b, b + 8);
  ++count_;
  return *this;
}

Message& Message::Float(float v) { return FloatBits(std::bit_cast<std::uint32_t>(v)); }

// Float bits are stored little-endian, unlike the integers, so 1.0f (bits 0x3F800000) becomes 05
// 00 00 80 3F.
Message& Message::FloatBits(std::uint32_t bits) {
  body_.push_back(5);
  std::uint8_t b[4];
  base::StoreLE32(b, bits);
  body_.insert(body_.end(), b, b + 4);
  ++count_;
  return *this;
}

// The length field counts the terminating zero: "ab" becomes 06 00 03 'a' 'b' 00.
Message& Message::String(std::string_view s) {
  body_.push_back(6);
  std::uint8_t b[2];
  base::StoreBE16(b, static_cast<std::uint16_t>(s.size() + 1));
  body_.insert(body_.end(), b, b + 2);
  body_.insert(body_.end(), s.begin(), s.end());
  body_.push_back(0);
  ++count_;
  return *this;
}

Message& Message::Bin(ByteSpan payload) {
  body_.push_back(7);
  std::uint8_t b[2];
  base::StoreBE16(b, static_cast<std::uint16_t>(payload.size()));
  body_.insert(body_.end(), b, b + 2);
  body_.insert(body_.end(), payload.begin(), payload.end());
  ++count_;
  return *this;
}

Message& Message::Bin(const Message& nested) {
  Bytes p = nested.Encode();
  return Bin(p);
}

// The do-while writes one byte even for zero; 300 becomes AC 02 (low seven bits 0x2C plus the
// continuation bit, then 2).
void AppendVarint(Bytes& out, std::uint64_t v) {
  do {
    std::uint8_t c = v & 0x7F;
    v >>= 7;
    if (v) c |= 0x80;
    out.push_back(c);
  } while (v);
}

Bytes Message::Encode() const {
  Bytes out(12);
  base::StoreBE32(out.data(), opcode_);
  base::StoreBE64(out.data() + 4, messageID_);
  // The Kr72 size covers the whole message: 12 bytes of opcode and ID, 7 of this header, then the
  // body. One Int element gives 19 + 5 = 24.
  if (format_ == mabimsg::HeaderKr72) {
    std::uint8_t h[7];
    base::StoreBE32(h, static_cast<std::uint32_t>(19 + body_.size()));
    base::StoreBE16(h + 4, static_cast<std::uint16_t>(count_));
    h[6] = 0;
    out.insert(out.end(), h, h + 7);
  } else {
    // The varint form gives the body size alone, then the element count and a zero byte.
    AppendVarint(out, body_.size());
    AppendVarint(out, count_);
    out.push_back(0);
  }
  out.insert(out.end(), body_.begin(), body_.end());
  return out;
}

Bytes Frame(ByteSpan payload, std::uint8_t proto, std::uint8_t flags) {
  Bytes out(6);
  out[0] = proto;
  // The size includes the 6-byte header, so a 10-byte payload gives 16.
  base::StoreLE32(out.data() + 1, static_cast<std::uint32_t>(6 + payload.size()));
  out[5] = flags;
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes WideFrame(std::size_t bins, std::size_t nones) {
  Message child(0x5744, 2, mabimsg::HeaderVarInt);
  for (std::size_t i = 0; i < nones; ++i) child.None();
  const Bytes nested = child.Encode();
  Message top(0x5743, 1);
  for (std::size_t i = 0; i < bins; ++i) top.Bin(nested);
  return Frame(top);
}

std::vector<ByteSpan> Chunk(ByteSpan data, std::span<const std::size_t> pattern) {
  std::vector<ByteSpan> out;
  // Looking for a non-zero size first keeps the loop below from spinning on an all-zero pattern
  // and from taking a remainder by zero on an empty one.
  const bool anyPiece = std::any_of(pattern.begin(), pattern.end(), [](std::size_t n) { return n > 0; });
  if (!anyPiece) {
    if (!data.empty()) out.push_back(data);
    return out;
  }
  // The pattern repeats: 10 bytes with {3, 0, 4} give pieces of 3, 4 and 3.
  std::size_t k = 0;
  while (!data.empty()) {
    std::size_t n = pattern[k++ % pattern.size()];
    if (n == 0) continue;
    n = std::min(n, data.size());
    out.push_back(data.first(n));
    data = data.subspan(n);
  }
  return out;
}

std::vector<ByteSpan> RandomChunks(ByteSpan data, std::uint64_t seed, std::size_t maxPiece) {
  std::mt19937_64 rng(seed);
  std::vector<ByteSpan> out;
  // A maxPiece of 0 is treated as 1, so every piece is one byte; the same seed always yields the
  // same split.
  if (maxPiece == 0) maxPiece = 1;
  while (!data.empty()) {
    std::size_t n = 1 + static_cast<std::size_t>(rng() % maxPiece);
    n = std::min(n, data.size());
    out.push_back(data.first(n));
    data = data.subspan(n);
  }
  return out;
}

}  // namespace tarvosel::gametraffic
