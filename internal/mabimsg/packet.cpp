/*
 * Reads one game message from the start of a byte span: opcode and message id from the first 12
 * bytes, then the rest of the header in the kr72 or varint form, then each body element into an
 * Element record, with the payload bounds of bin elements listed beside them. parseMabinogiPacket
 * chooses which header form to try first with guessKr72Header and falls back to the other.
 * parsePacketWithFormat runs one header parser and then parseElements over exactly the message's
 * bytes. Nothing is kept between calls, and every failure is an error that wraps errParse with a
 * short reason.
 */
#include "internal/mabimsg/packet.h"

#include <bit>
#include <cstring>
#include <limits>

#include "internal/base/bytes.h"
#include "internal/base/format.h"

namespace tarvosel::mabimsg {

const base::Error errParse = base::Error::New("packet parse error");

namespace {

// 12 bytes of opcode and id, a 4-byte total, a 2-byte count and the reserved byte: 12 + 4 + 2 + 1
// = 19.
constexpr std::int64_t kr72HeaderLen = 19;

base::Unexpected<base::Error> fail(std::string_view what) {
  return base::Fail(base::Errorf("%w: %s", errParse, what));
}

// The reason is formatted first and then wrapped with %w, so the result still matches errParse.
template <typename... Args>
base::Unexpected<base::Error> failf(std::string_view format, const Args&... args) {
  std::string what = base::Sprintf(format, args...);
  return base::Fail(base::Errorf("%w: %s", errParse, what));
}

// A signed size compares directly with the int64 header values.
std::int64_t size64(std::span<const std::uint8_t> b) {
  return static_cast<std::int64_t>(b.size());
}

}  // namespace

std::string String(ElementType t) {
  switch (t) {
    case ElemNone: return "none";
    case ElemByte: return "byte";
    case ElemShort: return "short";
    case ElemInt: return "int";
    case ElemLong: return "long";
    case ElemFloat: return "float";
    case ElemString: return "string";
    case ElemBin: return "bin";
  }
  // Reached only for a value outside the eight named tags; the raw tag is printed in decimal.
  return base::Sprintf("%d", static_cast<unsigned>(t));
}

std::string String(HeaderFormat f) { return f == HeaderKr72 ? "kr72" : "varint"; }

// Byte 12 is the high byte of the kr72 total, zero for any total within the 1048576-byte limit,
// and byte 18 is the kr72 reserved byte. A varint header with a zero body length also has byte 12
// zero, which is why the result only orders the attempts.
bool guessKr72Header(std::span<const std::uint8_t> b) {
  return b.size() >= static_cast<std::size_t>(kr72HeaderLen) && b[12] == 0 && b[18] == 0;
}

// If the first form fails, the second form's result is returned as is, so when both fail the
// caller sees the error of the form tried last.
base::Result<parsedPacket> parseMabinogiPacket(std::span<const std::uint8_t> b) {
  HeaderFormat first = HeaderVarInt, second = HeaderKr72;
  if (guessKr72Header(b)) std::swap(first, second);
  auto r = parsePacketWithFormat(b, first);
  if (r) return r;
  return parsePacketWithFormat(b, second);
}

base::Result<parsedPacket> parsePacketWithFormat(std::span<const std::uint8_t> b,
                                                 HeaderFormat format) {
  // At least 13 bytes are needed: 12 for opcode and id and one or more header bytes after them.
  if (b.size() <= 12) return fail("too short");
  parsedPacket p;
  p.headerFormat = format;
  p.opcode = base::LoadBE32(b.data());
  p.messageID = base::LoadBE64(b.data() + 4);
  auto h = format == HeaderKr72 ? parseKr72Header(b) : parseVarintHeader(b);
  if (!h) return base::Fail(h.error());
  // Both header parsers check that packetLen fits in b. Cutting the span there hides bytes after
  // the message from the element walk and makes every offset relative to the message's first byte.
  auto packet = b.first(static_cast<std::size_t>(h->packetLen));
  // In both header forms bodyStart + bodyLen equals packetLen, so the body ends exactly at the
  // message end.
  auto elems = parseElements(packet, h->bodyStart, h->bodyStart + h->bodyLen, h->elementCount);
  if (!elems) return base::Fail(elems.error());
  p.bodyLen = h->bodyLen;
  p.elementCount = h->elementCount;
  p.packetLen = h->packetLen;
  p.elements = std::move(elems->records);
  p.bins = std::move(elems->bins);
  return p;
}

// Checks run in a fixed order and the first failure names the reason: header size, total below 19,
// total past the buffer, total past the limit, reserved byte, then the count against the body and
// against the limit. The u32 total is widened to int64, so no comparison can overflow.
base::Result<parsedHeader> parseKr72Header(std::span<const std::uint8_t> b) {
  if (size64(b) < kr72HeaderLen) return fail("kr72 too short");
  const std::int64_t total = base::LoadBE32(b.data() + 12);
  const std::int64_t count = base::LoadBE16(b.data() + 16);
  if (total < kr72HeaderLen) return failf("invalid kr72 packet length %d", total);
  if (total > size64(b)) return failf("kr72 length %d exceeds buffer %d", total, size64(b));
  if (total > maxReasonablePacketLen) return fail("kr72 length exceeds safety limit");
  if (b[18] != 0) return fail("kr72 reserved byte not zero");
  // Each element takes at least its tag byte, so an N-byte body holds at most N elements; total 23
  // leaves a 4-byte body, and count 5 fails.
  if (count > total - kr72HeaderLen) {
    return failf("kr72 element count %d exceeds body %d", count, total - kr72HeaderLen);
  }
  if (count > maxReasonablePacketElems) return fail("kr72 element count exceeds safety limit");
  return parsedHeader{total - kr72HeaderLen, count, kr72HeaderLen, total};
}

// Little-endian base-128: each byte adds its low 7 bits at the next 7-bit position, and a set high
// bit means another byte follows. used counts the bytes consumed; ok stays false when the input
// ends mid-number or the tenth byte still has its high bit set. For example 0x80 0x01 gives 128 in
// 2 bytes.
varintResult readVarint(std::span<const std::uint8_t> b) {
  std::uint64_t value = 0;
  unsigned shift = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    const std::uint8_t c = b[i];
    // Bits beyond bit 63 are lost, as they would be in the game's reader.
    value |= std::uint64_t{static_cast<std::uint8_t>(c & 0x7F)} << shift;
    if ((c & 0x80) == 0) return {value, i + 1, true};
    shift += 7;
    // After nine continuation bytes shift is 63, so a tenth byte is accepted only without its high
    // bit.
    if (shift >= 64) return {};
  }
  return {};
}

base::Result<parsedHeader> parseVarintHeader(std::span<const std::uint8_t> b) {
  const std::size_t n = b.size();
  // subspan(12) needs at least 12 bytes; with exactly 12 the reader gets an empty span and fails
  // with the same message.
  if (n < 12) return fail("invalid varint body length");
  auto body = readVarint(b.subspan(12));
  if (!body.ok) return fail("invalid varint body length");
  const std::size_t countAt = 12 + body.used;
  // Each header field is checked to start inside the buffer before it is read.
  if (countAt >= n) return fail("varint element count truncated");
  auto count = readVarint(b.subspan(countAt));
  if (!count.ok) return fail("invalid varint element count");
  const std::size_t reservedAt = countAt + count.used;
  if (reservedAt >= n) return fail("varint missing reserved byte");
  if (b[reservedAt] != 0) return fail("varint reserved byte not zero");
  // The header is at most 33 bytes, so only the body length can push the
  // packet length past 64 bits; compare without forming the sum when it would.
  const std::uint64_t headerLen = reservedAt + 1;
  const std::uint64_t given = n;
  // given is at least headerLen because the reserved byte lies inside the buffer, so this
  // subtraction cannot wrap, and comparing this way avoids forming body + header.
  if (body.value > given - headerLen) {
    if (body.value > std::numeric_limits<std::uint64_t>::max() - headerLen) {
      // Past 64 bits: print the exact sum as the decimal of a 65-bit value.
      // 2^64 = 18446744073709551616; the sum is 2^64 + (body + header - 2^64).
      const std::uint64_t low = body.value + headerLen;  // wraps by design
      std::string text = base::Sprintf("%d", low);
      // Add 18446744073709551616 to the decimal text.
      const std::string two64 = "18446744073709551616";
      std::string sum;
      int carry = 0;
      // Adds the two decimal strings digit by digit from the right, adding a leading digit for a
      // final carry. For body 2^64 - 1 and a 24-byte header, low is 23 and the printed sum is
      // 18446744073709551639.
      for (std::size_t i = 0; i < std::max(text.size(), two64.size()) || carry; ++i) {
        int d = carry;
        if (i < text.size()) d += text[text.size() - 1 - i] - '0';
        if (i < two64.size()) d += two64[two64.size() - 1 - i] - '0';
        sum.insert(sum.begin(), static_cast<char>('0' + d % 10));
        carry = d / 10;
      }
      return failf("varint length %s exceeds buffer %d", sum, given);
    }
    // The sum fits in 64 bits here; body 5 after a 15-byte header in a 17-byte buffer reports
    // length 20.
    return failf("varint length %d exceeds buffer %d", body.value + headerLen, given);
  }
  const std::uint64_t packetLen = body.value + headerLen;
  // packetLen is at most the buffer size here, so this check fails only for buffers over 1048576
  // bytes.
  if (packetLen > static_cast<std::uint64_t>(maxReasonablePacketLen)) {
    return fail("varint length exceeds safety limit");
  }
  if (count.value > body.value) {
    return failf("varint element count %d exceeds body %d", count.value, body.value);
  }
  if (count.value > static_cast<std::uint64_t>(maxReasonablePacketElems)) {
    return fail("varint element count exceeds safety limit");
  }
  // All four values fit int64: packetLen is at most 1048576 and the count is at most the body
  // length.
  return parsedHeader{static_cast<std::int64_t>(body.value),
                      static_cast<std::int64_t>(count.value),
                      static_cast<std::int64_t>(headerLen), static_cast<std::int64_t>(packetLen)};
}

// Walks the body one tag at a time until it has read expected elements, then requires the walk to
// end exactly at bodyEnd. Payload truncation is checked against the end of packet, which equals
// bodyEnd when called from parsePacketWithFormat.
base::Result<parsedElements> parseElements(std::span<const std::uint8_t> packet,
                                          std::int64_t bodyStart, std::int64_t bodyEnd,
                                          std::int64_t expected) {
  parsedElements out;
  // expected has been checked against the body length (every element takes
  // at least one byte), so this reservation is bounded by the input.
  out.records.reserve(static_cast<std::size_t>(expected));
  const std::int64_t end = size64(packet);
  const std::uint8_t* p = packet.data();
  std::int64_t i = bodyStart;
  std::int64_t index = 0;
  for (;;) {
    // The count is checked before the position, so body {1, 5, 0} with count 1 reports consumed 2
    // of 3.
    if (index == expected) {
      if (i == bodyEnd) return out;
      return failf("body length mismatch: consumed %d of %d", i - bodyStart, bodyEnd - bodyStart);
    }
    if (i >= bodyEnd) return failf("ended after %d elements, expected %d", index, expected);
    const std::uint8_t tag = p[i];
    const std::int64_t at = i + 1;  // first payload byte
    // Bytes available for the payload, from just after the tag to the end of the message.
    const std::int64_t left = end - at;
    // Built in place: an element is large, and most messages carry dozens.
    Element& e = out.records.emplace_back();
    ElementValue& v = e.Value;
    std::int64_t next = at;
    switch (tag) {
      // A none element is only its tag, so next stays at the byte after it.
      case 0:
        v.Type = ElemNone;
        break;
      case 1:
        if (left < 1) return fail("byte truncated");
        v.Type = ElemByte;
        // Integer payloads are big-endian and reinterpreted as signed, so byte 0xFF reads as -1.
        v.Byte = static_cast<std::int8_t>(p[at]);
        next = at + 1;
        break;
      case 2:
        if (left < 2) return fail("short truncated");
        v.Type = ElemShort;
        v.Short = static_cast<std::int16_t>(base::LoadBE16(p + at));
        next = at + 2;
        break;
      case 3:
        if (left < 4) return fail("int truncated");
        v.Type = ElemInt;
        v.Int = static_cast<std::int32_t>(base::LoadBE32(p + at));
        next = at + 4;
        break;
      case 4:
        if (left < 8) return fail("long truncated");
        v.Type = ElemLong;
        v.Long = static_cast<std::int64_t>(base::LoadBE64(p + at));
        next = at + 8;
        break;
      case 5: {
        if (left < 4) return fail("float truncated");
        v.Type = ElemFloat;
        // The float payload is the one little-endian field: bytes 00 00 80 3F give 0x3F800000,
        // which is 1.0.
        v.FloatBits = base::LoadLE32(p + at);
        // An all-ones exponent means infinity or NaN; Float then stays 0 and only FloatBits
        // carries the value.
        if ((v.FloatBits & 0x7F800000u) != 0x7F800000u) v.Float = std::bit_cast<float>(v.FloatBits);
        next = at + 4;
        break;
      }
      case 6: {
        if (left < 2) return fail("string len truncated");
        // L counts the terminating zero, so L = 1 yields an empty string, while L = 0 has no room
        // for a terminator and is rejected.
        const std::int64_t len = base::LoadBE16(p + at);
        if (len == 0) return fail("string zero length");
        if (left - 2 < len) return fail("string payload truncated");
        const std::int64_t data = at + 2;
        // Only the last byte must be zero; zeros before it stay in the string, which gets L - 1
        // bytes.
        if (p[data + len - 1] != 0) return fail("string missing terminator");
        v.Type = ElemString;
        v.String.assign(reinterpret_cast<const char*>(p + data), static_cast<std::size_t>(len - 1));
        next = data + len;
        break;
      }
      case 7: {
        if (left < 2) return fail("bin len truncated");
        // Unlike a string, a bin may have length 0.
        const std::int64_t len = base::LoadBE16(p + at);
        if (left - 2 < len) return fail("bin payload truncated");
        v.Type = ElemBin;
        v.BinLen = len;
        next = at + 2 + len;
        // Payload starts after the tag and the 2-byte length; both bounds are offsets from the
        // message start.
        out.bins.push_back({static_cast<std::size_t>(index), at + 2, next});
        break;
      }
      default:
        return failf("unsupported element tag %d", static_cast<unsigned>(tag));
    }
    e.Index = index;
    // The range runs from the tag byte through the end of the payload.
    e.RangeInPacket = {static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(next)};
    i = next;
    ++index;
  }
}

}  // namespace tarvosel::mabimsg
