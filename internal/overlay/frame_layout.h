// The scene frame: the one binary message the tray program sends to the
// renderer (tarvosel-overlay) in a WM_COPYDATA message. The encoder here and
// the renderer's decoder both take every number, offset and rule from this
// header, so the two executables cannot drift apart. Portable: no platform
// headers, nothing to link beyond base's header-only byte order helpers.
//
// Layout (every integer little-endian, every float an IEEE-754 single stored
// as its 32-bit pattern, little-endian):
//
//   header, 24 bytes:
//     0  magic "TVSC"            4  version (u16) = 2
//     6  target (u16) 1 or 2     8  sequence (u64)
//     16 payloadLength (u32) = frame size - 24
//     20 commandCount (u32) <= 4096
//   then exactly commandCount commands, back to back, nothing after them:
//     0 opcode (u16)  2 flags (u16)  4 length (u32, header included, >= 8)
//     8 payload, length - 8 bytes, laid out by opcode (offsets below).
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"

namespace tarvosel::overlay {

// ---- Frame constants ------------------------------------------------------

// "TVSC" read as a little-endian u32; also the dwData of every copy-data
// message that carries a frame.
inline constexpr std::uint32_t ProtocolMagic = 0x43535654u;
// The class of the renderer's hidden control window, which takes the frames;
// the tray program finds the window by this name, compared exactly.
inline constexpr wchar_t kControlClass[] = L"tarvoselOverlayControl";
inline constexpr std::uint16_t ProtocolVersion = 2;
inline constexpr std::size_t HeaderSize = 24;
inline constexpr std::size_t CommandHeaderSize = 8;
inline constexpr std::size_t MaxSceneSize = 1048576;  // whole frame, header included
inline constexpr std::size_t MaxCommands = 4096;
inline constexpr std::size_t MaxTextBytes = 65536;

// Which monitors draw a scene.
using Target = std::uint16_t;
inline constexpr Target TargetPrimary = 1;  // primary monitor (RainbowCursor: every monitor)
inline constexpr Target TargetAll = 2;      // every monitor draws every command

// Per-command flag bits.
using CommandFlags = std::uint16_t;
// X coordinates are fractions 0..1 of the monitor's width instead of
// device-independent pixels.
inline constexpr CommandFlags FlagNormalizedX = 1;
// The only bits any command may carry (RainbowCursor carries none).
inline constexpr CommandFlags knownCommandFlags = FlagNormalizedX;

// Horizontal alignment of a Text within its rectangle.
using TextAlign = std::uint8_t;
inline constexpr TextAlign AlignLeading = 0;
inline constexpr TextAlign AlignCenter = 1;
inline constexpr TextAlign AlignTrailing = 2;

// Command opcodes. 0 and anything above 5 carry no defined payload: a reader
// passes over them by their length.
inline constexpr std::uint16_t OpFillRect = 1;
inline constexpr std::uint16_t OpStrokeRect = 2;
inline constexpr std::uint16_t OpLine = 3;
inline constexpr std::uint16_t OpText = 4;
inline constexpr std::uint16_t OpRainbowCursor = 5;

// ---- Header and command-header offsets -------------------------------------

namespace frame {

inline constexpr std::size_t kMagicOffset = 0;
inline constexpr std::size_t kVersionOffset = 4;
inline constexpr std::size_t kTargetOffset = 6;
inline constexpr std::size_t kSequenceOffset = 8;
inline constexpr std::size_t kPayloadLengthOffset = 16;
inline constexpr std::size_t kCommandCountOffset = 20;

inline constexpr std::size_t kOpcodeOffset = 0;
inline constexpr std::size_t kFlagsOffset = 2;
inline constexpr std::size_t kLengthOffset = 4;

// ---- Payloads (offsets from the start of a command's payload) --------------

inline constexpr std::size_t kRectSize = 16;   // Left, Top, Right, Bottom
inline constexpr std::size_t kColorSize = 4;   // R, G, B, A

// FillRect: rectangle, colour.
inline constexpr std::size_t kFillRectPayloadSize = 20;
inline constexpr std::size_t kFillRectRectOffset = 0;
inline constexpr std::size_t kFillRectColorOffset = 16;

// StrokeRect: rectangle, stroke width, colour.
inline constexpr std::size_t kStrokeRectPayloadSize = 24;
inline constexpr std::size_t kStrokeRectRectOffset = 0;
inline constexpr std::size_t kStrokeRectWidthOffset = 16;
inline constexpr std::size_t kStrokeRectColorOffset = 20;

// Line: X1, Y1, X2, Y2, stroke width, colour.
inline constexpr std::size_t kLinePayloadSize = 24;
inline constexpr std::size_t kLineX1Offset = 0;
inline constexpr std::size_t kLineY1Offset = 4;
inline constexpr std::size_t kLineX2Offset = 8;
inline constexpr std::size_t kLineY2Offset = 12;
inline constexpr std::size_t kLineWidthOffset = 16;
inline constexpr std::size_t kLineColorOffset = 20;

// Text: rectangle, size, weight (u16), align (u8), one reserved byte (written
// 0, ignored), colour, n (u32), then n bytes of UTF-8 without terminator.
inline constexpr std::size_t kTextFixedPayloadSize = 32;
inline constexpr std::size_t kTextRectOffset = 0;
inline constexpr std::size_t kTextSizeOffset = 16;
inline constexpr std::size_t kTextWeightOffset = 20;
inline constexpr std::size_t kTextAlignOffset = 22;
inline constexpr std::size_t kTextReservedOffset = 23;
inline constexpr std::size_t kTextColorOffset = 24;
inline constexpr std::size_t kTextValueLengthOffset = 28;
inline constexpr std::size_t kTextValueOffset = 32;
inline constexpr std::uint16_t kMinTextWeight = 1;
inline constexpr std::uint16_t kMaxTextWeight = 999;

// RainbowCursor: no payload, no flags.
inline constexpr std::size_t kRainbowCursorPayloadSize = 0;

}  // namespace frame

// ---- Values shared by the writer and the reader ----------------------------

struct Rect {
  float Left = 0;
  float Top = 0;
  float Right = 0;
  float Bottom = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Straight (not premultiplied) alpha; 255 is opaque.
struct Color {
  std::uint8_t R = 0;
  std::uint8_t G = 0;
  std::uint8_t B = 0;
  std::uint8_t A = 0;
  friend bool operator==(const Color&, const Color&) = default;
};

// ---- Validity rules, one copy for both sides --------------------------------
// Each side reports its own messages; the tests themselves live only here.

namespace frame {

// Neither NaN nor infinite (a float has no finite value beyond its largest).
inline bool Finite(float v) { return std::isfinite(v); }

// Within 0..1, both ends included (-0 counts as 0).
inline bool UnitInterval(float v) { return v >= 0.0f && v <= 1.0f; }

// Flags with no bit outside knownCommandFlags.
inline bool KnownFlags(CommandFlags flags) { return (flags & ~knownCommandFlags) == 0; }

enum class RectFault {
  kNone,
  kNotFinite,             // a coordinate is NaN or infinite
  kInverted,              // Left > Right or Top > Bottom
  kNormalizedXOutOfRange  // FlagNormalizedX with Left or Right outside 0..1
};

// The rectangle rule of FillRect, StrokeRect and Text, in the order the
// writer reports it. Flags are checked by the caller first.
inline RectFault CheckRect(CommandFlags flags, const Rect& r) {
  if (!Finite(r.Left) || !Finite(r.Top) || !Finite(r.Right) || !Finite(r.Bottom)) {
    return RectFault::kNotFinite;
  }
  if (r.Left > r.Right || r.Top > r.Bottom) return RectFault::kInverted;
  if ((flags & FlagNormalizedX) != 0 && (!UnitInterval(r.Left) || !UnitInterval(r.Right))) {
    return RectFault::kNormalizedXOutOfRange;
  }
  return RectFault::kNone;
}

// Stroke widths (StrokeRect, Line) and Text sizes: finite and above 0.
inline bool PositiveFinite(float v) { return Finite(v) && v > 0.0f; }

inline bool ValidTarget(std::uint16_t target) {
  return target == TargetPrimary || target == TargetAll;
}

inline bool ValidAlign(std::uint8_t align) { return align <= AlignTrailing; }

inline bool ValidWeight(std::uint16_t weight) {
  return weight >= kMinTextWeight && weight <= kMaxTextWeight;
}

// Well-formed UTF-8: no overlong forms, no surrogates (U+D800..U+DFFF),
// nothing above U+10FFFF, no sequence cut short. Empty is valid.
inline bool WellFormedUTF8(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t more = 0;
    char32_t v = 0;
    char32_t least = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      more = 1, v = b & 0x1F, least = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      more = 2, v = b & 0x0F, least = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      more = 3, v = b & 0x07, least = 0x10000;
    } else {
      return false;
    }
    if (n - i - 1 < more) return false;
    for (std::size_t k = 1; k <= more; ++k) {
      const std::uint8_t c = p[i + k];
      if ((c & 0xC0) != 0x80) return false;
      v = (v << 6) | (c & 0x3F);
    }
    if (v < least || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
    i += 1 + more;
  }
  return true;
}
inline bool WellFormedUTF8(std::string_view s) {
  return WellFormedUTF8(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// ---- Little-endian access, unaligned, in the frame's own terms ---------------

inline std::uint16_t LoadU16(const std::uint8_t* p) { return base::LoadLE16(p); }
inline std::uint32_t LoadU32(const std::uint8_t* p) { return base::LoadLE32(p); }
inline std::uint64_t LoadU64(const std::uint8_t* p) { return base::LoadLE64(p); }
inline float LoadF32(const std::uint8_t* p) { return std::bit_cast<float>(LoadU32(p)); }
inline Rect LoadRect(const std::uint8_t* p) {
  return Rect{LoadF32(p), LoadF32(p + 4), LoadF32(p + 8), LoadF32(p + 12)};
}
inline Color LoadColor(const std::uint8_t* p) { return Color{p[0], p[1], p[2], p[3]}; }

inline void StoreU16(std::uint8_t* p, std::uint16_t v) { base::StoreLE16(p, v); }
inline void StoreU32(std::uint8_t* p, std::uint32_t v) { base::StoreLE32(p, v); }
inline void StoreU64(std::uint8_t* p, std::uint64_t v) { base::StoreLE64(p, v); }
inline void StoreF32(std::uint8_t* p, float v) { StoreU32(p, std::bit_cast<std::uint32_t>(v)); }

}  // namespace frame

// ---- The renderer's decoded scene --------------------------------------------
// What the renderer's decoder fills and its drawing code reads. They sit in
// their own namespace because the tray program's scene (scene.h) is also
// called Scene: one is built to be encoded, the other is what came out of a
// frame, and code that needs both (the round-trip fuzz target) can name each.

namespace decoded {

// One drawable command. Members that the command's kind does not use stay
// zero and Value stays empty; a RainbowCursor has only Opcode 5 and Flags 0.
struct Command {
  std::uint16_t Opcode = 0;
  std::uint16_t Flags = 0;
  overlay::Rect Rect;    // FillRect, StrokeRect, Text
  float X1 = 0;          // Line
  float Y1 = 0;
  float X2 = 0;
  float Y2 = 0;
  float StrokeWidth = 0; // StrokeRect, Line
  float Size = 0;        // Text
  std::uint16_t Weight = 0;
  std::uint8_t Align = 0;
  overlay::Color Color;  // FillRect, StrokeRect, Line, Text
  std::string Value;     // Text, UTF-8
  friend bool operator==(const Command&, const Command&) = default;
};

struct Scene {
  std::uint16_t Target = 0;
  std::uint64_t Sequence = 0;
  std::vector<Command> Commands;  // frame order; skipped unknown opcodes are absent
};

}  // namespace decoded

}  // namespace tarvosel::overlay
