// Game message format and the parser that reads one message from the start
// of a byte area (a transport frame's payload or a bin element's payload).
//
// Message layout (integers big-endian, except the float element):
//
//   0   4  opcode
//   4   8  message id (the entity the message concerns)
//   12  ..  header rest, one of two forms:
//     kr72:   u32 total length (header included), u16 element count,
//             u8 reserved = 0; body at 19
//     varint: LEB128 body length, LEB128 element count, u8 reserved = 0
//   body: element-count elements back to back, each one tag byte and its
//   payload:
//     0 none | 1 byte i8 | 2 short i16 | 3 int i32 | 4 long i64 |
//     5 float (little-endian IEEE single) | 6 string: u16 L, L bytes, last 0 |
//     7 bin: u16 L, L bytes (may hold a nested message)
//
// The parser keeps no state and logs nothing; its results own their data.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace tarvosel::mabimsg {

// A start and an exclusive end offset.
struct ByteRange {
  std::uint64_t Start = 0;
  std::uint64_t End = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// Element kinds; the values are the wire tags.
enum class ElementType : std::uint8_t {
  ElemNone = 0,
  ElemByte = 1,
  ElemShort = 2,
  ElemInt = 3,
  ElemLong = 4,
  ElemFloat = 5,
  ElemString = 6,
  ElemBin = 7,
};
using enum ElementType;

// "none", "byte", ... "bin"; the decimal tag for anything else.
std::string String(ElementType t);

// The two message header forms.
enum class HeaderFormat : std::uint8_t {
  HeaderKr72 = 0,
  HeaderVarInt = 1,
};
using enum HeaderFormat;

// "kr72" for HeaderKr72, "varint" for every other value.
std::string String(HeaderFormat f);

// The typed value of an element: only the fields of Type are set, all others
// stay zero.
struct ElementValue {
  ElementType Type = ElemNone;
  std::int8_t Byte = 0;
  std::int16_t Short = 0;
  std::int32_t Int = 0;
  std::int64_t Long = 0;
  // The four bytes read, always; Float holds the value only when finite.
  std::uint32_t FloatBits = 0;
  float Float = 0;
  // Bytes as they stand (no character set); zeros before the terminator stay.
  std::string String;
  std::int64_t BinLen = 0;
  bool operator==(const ElementValue&) const = default;
};

struct Element {
  std::int64_t Index = 0;
  // The tag byte and its payload, as offsets from the message's first byte.
  ByteRange RangeInPacket;
  ElementValue Value;
  // For a bin whose payload was decoded as a message: that message's node id.
  std::vector<std::uint64_t> NestedNodeIDs;
  bool operator==(const Element&) const = default;
};

// ---- The parser. Internal to the decoder; declared here for its tests and
// fuzz target.

// Every parse error wraps this one ("packet parse error").
extern const base::Error errParse;

inline constexpr std::int64_t maxReasonablePacketLen = 1048576;
inline constexpr std::int64_t maxReasonablePacketElems = 16384;

// The payload bounds of one bin element, as offsets from the message's first
// byte: i + 3 and i + 3 + L for a bin whose tag is at offset i. Kept beside
// the element records rather than in them, so the records can become a
// node's elements without a copy.
struct binPayload {
  std::size_t index = 0;  // of the element
  std::int64_t binDataStart = 0;
  std::int64_t binDataEnd = 0;
};

struct parsedElements {
  std::vector<Element> records;  // in body order
  std::vector<binPayload> bins;  // in body order
};

struct parsedPacket {
  HeaderFormat headerFormat = HeaderKr72;
  std::uint32_t opcode = 0;
  std::uint64_t messageID = 0;
  std::int64_t bodyLen = 0;
  std::int64_t elementCount = 0;
  std::int64_t packetLen = 0;
  std::vector<Element> elements;
  std::vector<binPayload> bins;
};

struct parsedHeader {
  std::int64_t bodyLen = 0;
  std::int64_t elementCount = 0;
  std::int64_t bodyStart = 0;
  std::int64_t packetLen = 0;
};

struct varintResult {
  std::uint64_t value = 0;
  std::size_t used = 0;
  bool ok = false;
};

// Reads one message from the start of b; bytes after it are ignored. Tries
// both header forms, kr72 first when guessKr72Header says so.
base::Result<parsedPacket> parseMabinogiPacket(std::span<const std::uint8_t> b);
bool guessKr72Header(std::span<const std::uint8_t> b);
base::Result<parsedPacket> parsePacketWithFormat(std::span<const std::uint8_t> b,
                                                 HeaderFormat format);
base::Result<parsedHeader> parseKr72Header(std::span<const std::uint8_t> b);
base::Result<parsedHeader> parseVarintHeader(std::span<const std::uint8_t> b);
varintResult readVarint(std::span<const std::uint8_t> b);
// packet is the message itself, so every offset recorded is from its first
// byte.
base::Result<parsedElements> parseElements(std::span<const std::uint8_t> packet,
                                          std::int64_t bodyStart, std::int64_t bodyEnd,
                                          std::int64_t expected);

}  // namespace tarvosel::mabimsg
