/*
 * Turns a tray-side Scene into frame bytes. Encode first reserves the 24-byte header. For each
 * command it reserves an 8-byte command header, lets the command's encodePayload check its fields
 * and append the payload, and then fills in opcode, flags and length once the payload size is
 * known. The frame header is written last. validRect and positiveFinite give the shared frame
 * checks the writer's error messages, and WithRainbowCursor rebuilds a scene with at most one
 * cursor, placed at the end.
 */
#include "internal/overlay/scene.h"

#include "internal/base/format.h"

namespace tarvosel::overlay {
namespace {

// Appends n zero bytes and returns where they start.
std::uint8_t* grow(base::Bytes& buf, std::size_t n) {
  // A resize may move the buffer, so the returned pointer is valid only until the next grow.
  const std::size_t at = buf.size();
  buf.resize(at + n);
  return buf.data() + at;
}

void putRect(std::uint8_t* p, const Rect& r) {
  frame::StoreF32(p, r.Left);
  frame::StoreF32(p + 4, r.Top);
  frame::StoreF32(p + 8, r.Right);
  frame::StoreF32(p + 12, r.Bottom);
}

void putColor(std::uint8_t* p, const Color& c) {
  p[0] = c.R;
  p[1] = c.G;
  p[2] = c.B;
  p[3] = c.A;
}

}  // namespace

base::Status validRect(CommandFlags flags, const Rect& r) {
  // Flags are tested before the rectangle, so an unknown flag bit is reported even when the
  // rectangle is also bad.
  if (!frame::KnownFlags(flags)) return base::Fail(base::Error::New("unsupported command flags"));
  switch (frame::CheckRect(flags, r)) {
    case frame::RectFault::kNone:
      return {};
    case frame::RectFault::kNotFinite:
      return base::Fail(base::Error::New("rectangle coordinates must be finite"));
    case frame::RectFault::kInverted:
      return base::Fail(base::Error::New("rectangle has inverted bounds"));
    case frame::RectFault::kNormalizedXOutOfRange:
      return base::Fail(
          base::Error::New("normalized rectangle X coordinates must be between 0 and 1"));
  }
  // Reached only if CheckRect returns a value outside the enum.
  return {};
}

base::Status positiveFinite(std::string_view name, float v) {
  if (!frame::PositiveFinite(v)) {
    return base::Fail(base::Errorf("%s must be finite and positive", name));
  }
  return {};
}

base::Status FillRect::encodePayload(base::Bytes& buf) const {
  // Every check runs before grow, so a rejected payload appends nothing.
  if (auto s = validRect(CommandFlags, Rect); !s) return s;
  std::uint8_t* p = grow(buf, frame::kFillRectPayloadSize);
  putRect(p + frame::kFillRectRectOffset, Rect);
  putColor(p + frame::kFillRectColorOffset, Color);
  return {};
}

base::Status Text::encodePayload(base::Bytes& buf) const {
  if (auto s = validRect(CommandFlags, Rect); !s) return s;
  if (auto s = positiveFinite("text size", Size); !s) return s;
  if (!frame::ValidWeight(Weight)) {
    return base::Fail(base::Error::New("text weight must be between 1 and 999"));
  }
  if (!frame::ValidAlign(Align)) return base::Fail(base::Error::New("invalid text alignment"));
  // Encoding is tested before size, so an oversized string that is also malformed is reported as
  // not UTF-8. The size cap also keeps the u32 length cast exact.
  if (!frame::WellFormedUTF8(Value)) return base::Fail(base::Error::New("text is not valid UTF-8"));
  if (Value.size() > MaxTextBytes) {
    return base::Fail(base::Errorf("text is %d bytes, maximum is %d", Value.size(), MaxTextBytes));
  }
  // One grow covers the fixed part and the text. For "Hi" it adds 34 bytes, and the command length
  // becomes 42.
  std::uint8_t* p = grow(buf, frame::kTextFixedPayloadSize + Value.size());
  putRect(p + frame::kTextRectOffset, Rect);
  frame::StoreF32(p + frame::kTextSizeOffset, Size);
  frame::StoreU16(p + frame::kTextWeightOffset, Weight);
  p[frame::kTextAlignOffset] = Align;
  p[frame::kTextReservedOffset] = 0;
  putColor(p + frame::kTextColorOffset, Color);
  frame::StoreU32(p + frame::kTextValueLengthOffset, static_cast<std::uint32_t>(Value.size()));
  std::copy(Value.begin(), Value.end(), p + frame::kTextValueOffset);
  return {};
}

base::Status RainbowCursor::encodePayload(base::Bytes&) const {
  // With no payload the command length is just its 8-byte header.
  if (CommandFlags != 0) return base::Fail(base::Error::New("unsupported RainbowCursor flags"));
  return {};
}

base::Result<base::Bytes> Encode(const Scene& scene, std::uint64_t sequence) {
  if (!frame::ValidTarget(scene.Target)) {
    return base::Fail(base::Error::New("invalid monitor target"));
  }
  if (scene.Commands.size() > MaxCommands) {
    return base::Fail(base::Errorf("scene has %d commands, maximum is %d", scene.Commands.size(),
                                   MaxCommands));
  }
  base::Bytes buf;
  buf.reserve(256);
  // The header starts as zero bytes and is filled only after every command, once the payload
  // length is known.
  buf.resize(HeaderSize);
  for (std::size_t i = 0; i < scene.Commands.size(); ++i) {
    const auto& entry = scene.Commands[i];
    if (!entry) return base::Fail(base::Errorf("command %d is nil", i));
    const std::size_t start = buf.size();
    grow(buf, CommandHeaderSize);
    // std::visit dispatches to the alternative's own encodePayload.
    auto status = std::visit([&](const auto& cmd) { return cmd.encodePayload(buf); }, *entry);
    if (!status) return base::Fail(base::Errorf("command %d: %w", i, status.error()));
    // The pointer is taken again after encodePayload because its grow may have moved the buffer.
    std::uint8_t* h = buf.data() + start;
    frame::StoreU16(h + frame::kOpcodeOffset, std::visit([](const auto& c) { return c.opcode(); }, *entry));
    frame::StoreU16(h + frame::kFlagsOffset, std::visit([](const auto& c) { return c.flags(); }, *entry));
    // The length includes the command header, so a FillRect records 8 + 20 = 28.
    frame::StoreU32(h + frame::kLengthOffset, static_cast<std::uint32_t>(buf.size() - start));
    // The size is checked after each command, so the limit applies to the whole frame, header
    // included.
    if (buf.size() > MaxSceneSize) {
      return base::Fail(base::Errorf("scene is %d bytes, maximum is %d", buf.size(), MaxSceneSize));
    }
  }
  std::uint8_t* h = buf.data();
  frame::StoreU32(h + frame::kMagicOffset, ProtocolMagic);
  frame::StoreU16(h + frame::kVersionOffset, ProtocolVersion);
  frame::StoreU16(h + frame::kTargetOffset, scene.Target);
  frame::StoreU64(h + frame::kSequenceOffset, sequence);
  // An empty scene yields a 24-byte frame with payload length 0 and command count 0.
  frame::StoreU32(h + frame::kPayloadLengthOffset, static_cast<std::uint32_t>(buf.size() - HeaderSize));
  frame::StoreU32(h + frame::kCommandCountOffset, static_cast<std::uint32_t>(scene.Commands.size()));
  return buf;
}

Scene WithRainbowCursor(const Scene& scene, bool enabled) {
  std::vector<CommandList::Entry> entries;
  entries.reserve(scene.Commands.size() + 1);
  for (const auto& entry : scene.Commands) {
    // Absent entries are kept here, and Encode later rejects them with their new index.
    if (entry && std::holds_alternative<RainbowCursor>(*entry)) continue;
    entries.push_back(entry);
  }
  // The cursor is added last, so it is drawn over every other command.
  if (enabled) entries.emplace_back(RainbowCursor{});
  return Scene{scene.Target, CommandList(std::move(entries))};
}

}  // namespace tarvosel::overlay
