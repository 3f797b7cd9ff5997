/*
 * Checks and decodes a scene frame: a fixed header, then count commands laid end to end, each with
 * its own opcode, flags and length. DecodeScene walks the header and each command header and hands
 * known opcodes to DecodePayload for their fields. It stops at the first broken rule and reports
 * its message. The checks run in a fixed order, so a frame that breaks several rules reports the
 * same one each time.
 */
#include "renderer/protocol.h"

#include <cstdint>
#include <utility>

namespace tarvosel::overlay {
namespace {

using decoded::Command;
using namespace frame;

bool ValidRect(std::uint16_t flags, const Rect& r) { return CheckRect(flags, r) == RectFault::kNone; }

// Fills rec from the payload of a known opcode; returns the failure message
// or nullptr.
const char* DecodePayload(Command& rec, const std::uint8_t* payload, std::size_t size) {
  // Each case checks the flags, then the exact payload size, then loads and validates the fields;
  // the rectangle is judged with the flags, so a normalised one must also fit the unit range.
  switch (rec.Opcode) {
    case OpFillRect:
      if (rec.Flags > 1) return "unsupported FillRect flags";
      if (size != kFillRectPayloadSize) return "invalid FillRect length";
      rec.Rect = LoadRect(payload + kFillRectRectOffset);
      rec.Color = LoadColor(payload + kFillRectColorOffset);
      if (!ValidRect(rec.Flags, rec.Rect)) return "invalid FillRect rectangle";
      return nullptr;
    case OpStrokeRect:
      if (rec.Flags > 1) return "unsupported StrokeRect flags";
      if (size != kStrokeRectPayloadSize) return "invalid StrokeRect length";
      rec.Rect = LoadRect(payload + kStrokeRectRectOffset);
      rec.StrokeWidth = LoadF32(payload + kStrokeRectWidthOffset);
      rec.Color = LoadColor(payload + kStrokeRectColorOffset);
      if (!ValidRect(rec.Flags, rec.Rect) || !PositiveFinite(rec.StrokeWidth)) {
        return "invalid StrokeRect geometry";
      }
      return nullptr;
    case OpLine:
      if (rec.Flags > 1) return "unsupported Line flags";
      if (size != kLinePayloadSize) return "invalid Line length";
      rec.X1 = LoadF32(payload + kLineX1Offset);
      rec.Y1 = LoadF32(payload + kLineY1Offset);
      rec.X2 = LoadF32(payload + kLineX2Offset);
      rec.Y2 = LoadF32(payload + kLineY2Offset);
      rec.StrokeWidth = LoadF32(payload + kLineWidthOffset);
      rec.Color = LoadColor(payload + kLineColorOffset);
      if (!Finite(rec.X1) || !Finite(rec.Y1) || !Finite(rec.X2) || !Finite(rec.Y2) ||
          !PositiveFinite(rec.StrokeWidth)) {
        return "invalid Line geometry";
      }
      // With the normalized-X flag both X values must lie in the unit interval; Y has no further
      // limit.
      if ((rec.Flags & FlagNormalizedX) && (!UnitInterval(rec.X1) || !UnitInterval(rec.X2))) {
        return "invalid normalized Line X coordinates";
      }
      return nullptr;
    case OpText: {
      if (rec.Flags > 1) return "unsupported Text flags";
      if (size < kTextFixedPayloadSize) return "invalid Text length";
      rec.Rect = LoadRect(payload + kTextRectOffset);
      rec.Size = LoadF32(payload + kTextSizeOffset);
      rec.Weight = LoadU16(payload + kTextWeightOffset);
      rec.Align = payload[kTextAlignOffset];
      rec.Color = LoadColor(payload + kTextColorOffset);
      std::uint32_t n = LoadU32(payload + kTextValueLengthOffset);
      // n must account for every byte after the fixed part, so the value can neither reach past
      // the payload nor leave bytes over: a payload of kTextFixedPayloadSize + 3 bytes needs n of
      // 3.
      if (n > MaxTextBytes || n != size - kTextFixedPayloadSize) return "invalid Text value length";
      if (!ValidRect(rec.Flags, rec.Rect) || !PositiveFinite(rec.Size) || !ValidWeight(rec.Weight) ||
          !ValidAlign(rec.Align)) {
        return "invalid Text attributes";
      }
      // The value is copied only after this check, so a stored Value is well-formed UTF-8.
      if (!WellFormedUTF8(payload + kTextValueOffset, n)) return "invalid Text UTF-8";
      rec.Value.assign(reinterpret_cast<const char*>(payload + kTextValueOffset), n);
      return nullptr;
    }
    case OpRainbowCursor:
      // RainbowCursor has no fields to load; only its flags and size are checked.
      if (rec.Flags != 0) return "unsupported RainbowCursor flags";
      if (size != kRainbowCursorPayloadSize) return "invalid RainbowCursor length";
      return nullptr;
  }
  return nullptr;
}

bool Fail(std::string& error, const char* message) {
  error = message;
  return false;
}

}  // namespace

bool DecodeScene(const void* data, std::size_t size, decoded::Scene& scene, std::string& error) {
  scene.Target = 0;
  scene.Sequence = 0;
  // Swapping with an empty vector drops the old capacity too, so an earlier large scene gives back
  // its memory.
  std::vector<Command>().swap(scene.Commands);
  error.clear();

  // The size is checked before any byte is read, and the maximum before the magic, so an oversized
  // frame is refused unread.
  if (data == nullptr || size < HeaderSize) return Fail(error, "truncated frame header");
  if (size > MaxSceneSize) return Fail(error, "frame exceeds maximum size");
  const auto* p = static_cast<const std::uint8_t*>(data);
  if (LoadU32(p + kMagicOffset) != ProtocolMagic) return Fail(error, "invalid frame magic");
  if (LoadU16(p + kVersionOffset) != ProtocolVersion) {
    return Fail(error, "incompatible protocol version");
  }
  std::uint16_t target = LoadU16(p + kTargetOffset);
  if (!ValidTarget(target)) return Fail(error, "invalid monitor target");
  // size is at least HeaderSize here, so the subtraction cannot wrap.
  if (LoadU32(p + kPayloadLengthOffset) != size - HeaderSize) {
    return Fail(error, "payload length does not match frame");
  }
  std::uint32_t count = LoadU32(p + kCommandCountOffset);
  // Checked before reserve, so a forged count cannot ask for a huge allocation.
  if (count > MaxCommands) return Fail(error, "command count exceeds maximum");

  // Target and Sequence are set before the commands, so a scene left by a later failure still
  // carries them.
  scene.Target = target;
  scene.Sequence = LoadU64(p + kSequenceOffset);
  scene.Commands.reserve(count);

  std::size_t offset = HeaderSize;
  for (std::uint32_t i = 0; i < count; ++i) {
    // offset never passes size, because it grows only by a length already checked against what is
    // left, so size - offset cannot wrap.
    if (size - offset < CommandHeaderSize) return Fail(error, "truncated command header");
    const std::uint8_t* command = p + offset;
    std::uint32_t length = LoadU32(command + kLengthOffset);
    if (length < CommandHeaderSize || length > size - offset) {
      return Fail(error, "invalid command length");
    }
    Command rec;
    rec.Opcode = LoadU16(command + kOpcodeOffset);
    rec.Flags = LoadU16(command + kFlagsOffset);
    // Opcodes this renderer does not know are passed over by their length,
    // so a newer tray program can add kinds without breaking older renderers.
    if (rec.Opcode >= OpFillRect && rec.Opcode <= OpRainbowCursor) {
      if (const char* message =
              DecodePayload(rec, command + CommandHeaderSize, length - CommandHeaderSize)) {
        return Fail(error, message);
      }
      scene.Commands.push_back(std::move(rec));
    }
    // Skipped opcodes still count toward count.
    offset += length;
  }
  // Bytes after the last counted command fail here; a frame with two commands and a count of 1
  // leaves offset short of size.
  if (offset != size) return Fail(error, "unclaimed payload bytes");
  return true;
}

}  // namespace tarvosel::overlay
