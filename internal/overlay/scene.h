// What the overlay shows, as the tray program builds it: a monitor target and
// an ordered list of drawing commands, and Encode, which turns one scene into
// the scene frame of frame_layout.h. The tray program builds FillRect, Text
// and RainbowCursor; StrokeRect and Line exist only in the frame, for the
// renderer.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/overlay/frame_layout.h"

namespace tarvosel::overlay {

// A filled rectangle.
struct FillRect {
  overlay::Rect Rect;
  overlay::Color Color;
  overlay::CommandFlags CommandFlags = 0;

  // Tests the rectangle and appends the 20-byte payload.
  base::Status encodePayload(base::Bytes& buf) const;
  overlay::CommandFlags flags() const { return CommandFlags; }
  std::uint16_t opcode() const { return OpFillRect; }
};

// Text laid out in a rectangle.
struct Text {
  overlay::Rect Rect;
  float Size = 0;  // device-independent pixels
  std::uint16_t Weight = 0;  // 1..999
  TextAlign Align = AlignLeading;
  overlay::Color Color;
  std::string Value;  // UTF-8
  overlay::CommandFlags CommandFlags = 0;

  // Tests the fields and appends the 32 + n byte payload.
  base::Status encodePayload(base::Bytes& buf) const;
  overlay::CommandFlags flags() const { return CommandFlags; }
  std::uint16_t opcode() const { return OpText; }
};

// The animated cursor arrow; takes no flags and no payload.
struct RainbowCursor {
  overlay::CommandFlags CommandFlags = 0;

  base::Status encodePayload(base::Bytes& buf) const;
  overlay::CommandFlags flags() const { return CommandFlags; }
  std::uint16_t opcode() const { return OpRainbowCursor; }
};

using Command = std::variant<FillRect, Text, RainbowCursor>;

// A scene's commands: an immutable list whose entries may be absent (Encode
// refuses those). Copies share the list, so a scene passes from the code that
// built it to the controller and the encoder without copying its texts.
class CommandList {
 public:
  using Entry = std::optional<Command>;
  CommandList() : entries_(std::make_shared<const std::vector<Entry>>()) {}
  CommandList(std::initializer_list<Entry> entries)
      : entries_(std::make_shared<const std::vector<Entry>>(entries)) {}
  explicit CommandList(std::vector<Entry> entries)
      : entries_(std::make_shared<const std::vector<Entry>>(std::move(entries))) {}

  std::size_t size() const { return entries_->size(); }
  bool empty() const { return entries_->empty(); }
  const Entry& operator[](std::size_t i) const { return (*entries_)[i]; }
  auto begin() const { return entries_->begin(); }
  auto end() const { return entries_->end(); }

 private:
  std::shared_ptr<const std::vector<Entry>> entries_;
};

struct Scene {
  overlay::Target Target = TargetPrimary;
  CommandList Commands;  // drawn in order, each over the earlier ones
};

// The frame for scene, numbered sequence, or the first rule it breaks.
base::Result<base::Bytes> Encode(const Scene& scene, std::uint64_t sequence);

// The scene with every RainbowCursor taken out and, when enabled, one put
// back as the last command; the other commands keep their order.
Scene WithRainbowCursor(const Scene& scene, bool enabled);

// The rectangle rule with the writer's messages.
base::Status validRect(CommandFlags flags, const Rect& r);
// "<name> must be finite and positive" unless v is.
base::Status positiveFinite(std::string_view name, float v);

}  // namespace tarvosel::overlay
