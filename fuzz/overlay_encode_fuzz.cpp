// The scene-frame encoder on arbitrary scenes: every scene is either encoded
// or refused, never a crash; a frame it produces stays within the limits and
// decodes, with the renderer's own decoder, back to the same commands.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/overlay/scene.h"
#include "renderer/protocol.h"

using namespace tarvosel::overlay;

namespace {

// A reader over the fuzzer's bytes that cannot fail: once the bytes run out, every read returns
// zero. A short input therefore still finishes the command it is building, filled with zeros,
// instead of stopping partway.
class Input {
 public:
  Input(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  bool empty() const { return n_ == 0; }
  std::uint8_t u8() {
    if (n_ == 0) return 0;
    --n_;
    return *d_++;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
  std::uint32_t u32() { return u16() | (std::uint32_t{u16()} << 16); }
  // Mostly small and ordinary values, sometimes any bit pattern (NaN,
  // infinities, huge values) so that every rule is reached.
  float f32() {
    const std::uint8_t mode = u8();
    // A mode byte below 160 gives a small value, the byte divided by 128 (64 gives 0.5). Modes 160
    // to 199 give a signed 16-bit integer. Anything higher reinterprets 32 raw bits, which reaches
    // NaN and the infinities.
    if (mode < 160) return static_cast<float>(u8()) / 128.0f;  // 0 .. ~2
    if (mode < 200) return static_cast<float>(static_cast<std::int16_t>(u16()));
    return std::bit_cast<float>(u32());
  }
  std::string text() {
    std::size_t n = u8();
    // A length byte of 255 switches to a 16-bit length of up to 65535. The loop below stops when
    // the input runs out, so the string may be shorter than asked.
    if (n == 255) n = u16();  // now and then a long one
    std::string s;
    for (std::size_t i = 0; i < n && !empty(); ++i) s.push_back(static_cast<char>(u8()));
    return s;
  }

 private:
  const std::uint8_t* d_;
  std::size_t n_;
};

Rect rect(Input& in) { return Rect{in.f32(), in.f32(), in.f32(), in.f32()}; }
Color color(Input& in) { return Color{in.u8(), in.u8(), in.u8(), in.u8()}; }
// Bytes below 200 yield only flag values 0 or 1. The rest read a full 16-bit word, so unknown flag
// bits reach the encoder as well.
std::uint16_t flags(Input& in) {
  const std::uint8_t b = in.u8();
  return b < 200 ? (b & 1) : in.u16();
}

void check(bool ok) {
  if (!ok) std::abort();
}

// Every alternative is compared by opcode and flags through visit. FillRect and Text are also
// compared field by field, while RainbowCursor has only those two shared fields checked.
void sameCommand(const Command& c, const decoded::Command& d) {
  check(std::visit([](const auto& v) { return v.opcode(); }, c) == d.Opcode);
  check(std::visit([](const auto& v) { return v.flags(); }, c) == d.Flags);
  if (const auto* f = std::get_if<FillRect>(&c)) {
    check(f->Rect == d.Rect && f->Color == d.Color);
  } else if (const auto* t = std::get_if<Text>(&c)) {
    check(t->Rect == d.Rect && t->Size == d.Size && t->Weight == d.Weight &&
          t->Align == d.Align && t->Color == d.Color && t->Value == d.Value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::uint8_t t = in.u8();
  // Bytes below 240 pick target 1 or 2 from the low bit (7 gives 2). Higher bytes read any 16-bit
  // target, so unusual targets reach Encode too.
  const Target target = t < 240 ? static_cast<Target>(1 + (t & 1)) : in.u16();
  std::vector<CommandList::Entry> cmds;
  // The 64-entry cap bounds the scene whatever the input length.
  while (!in.empty() && cmds.size() < 64) {
    // The selector modulo 8 maps 0 to an empty entry, 1 to 3 to FillRect, 4 to 6 to Text and 7 to
    // RainbowCursor.
    switch (in.u8() % 8) {
      case 0:
        cmds.emplace_back(std::nullopt);
        break;
      case 1:
      case 2:
      case 3:
        cmds.emplace_back(FillRect{rect(in), color(in), flags(in)});
        break;
      case 4:
      case 5:
      case 6: {
        Text text;
        text.Rect = rect(in);
        text.Size = in.f32();
        // A first byte below 220 gives the weights 1 + 3b, from 1 to 766. Otherwise any 16-bit
        // weight is used.
        text.Weight = in.u8() < 220 ? static_cast<std::uint16_t>(1 + in.u8() * 3) : in.u16();
        text.Align = in.u8() % 4;
        text.Color = color(in);
        text.Value = in.text();
        text.CommandFlags = flags(in);
        cmds.emplace_back(std::move(text));
        break;
      }
      default:
        cmds.emplace_back(RainbowCursor{static_cast<CommandFlags>(in.u8() < 230 ? 0 : in.u8())});
        break;
    }
  }
  const Scene scene{target, CommandList(std::move(cmds))};
  // A fixed sequence lets the decoded header be compared against a known value.
  const std::uint64_t sequence = 0x0123456789abcdefull;
  auto frame = Encode(scene, sequence);
  if (!frame) {
    // A refusal must explain itself with a non-empty message.
    check(!frame.error().Message().empty());
    return 0;
  }
  check(frame->size() >= HeaderSize && frame->size() <= MaxSceneSize);

  decoded::Scene back;
  std::string error;
  // The frame has to pass the renderer's own decoder, not just the encoder's size limits.
  check(DecodeScene(frame->data(), frame->size(), back, error));
  check(back.Target == scene.Target && back.Sequence == sequence);
  check(back.Commands.size() == scene.Commands.size());
  for (std::size_t i = 0; i < back.Commands.size(); ++i) sameCommand(*scene.Commands[i], back.Commands[i]);

  // WithRainbowCursor never makes an encodable scene unencodable.
  check(Encode(WithRainbowCursor(scene, true), sequence).has_value());
  return 0;
}
