// The renderer's scene-frame decoder on arbitrary bytes: it must never read
// out of bounds, and a frame it accepts whose commands are all of known kinds
// must be exactly the frame its records write back (the reserved byte of a
// Text aside, which the reader ignores).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/overlay/frame_layout.h"
#include "renderer/protocol.h"

using namespace tarvosel::overlay;
using namespace tarvosel::overlay::frame;

namespace {

void PutF(std::vector<std::uint8_t>& out, std::size_t at, float v) {
  StoreF32(out.data() + at, v);
}

void PutRect(std::vector<std::uint8_t>& out, std::size_t at, const Rect& r) {
  PutF(out, at, r.Left), PutF(out, at + 4, r.Top), PutF(out, at + 8, r.Right),
      PutF(out, at + 12, r.Bottom);
}

void PutColor(std::vector<std::uint8_t>& out, std::size_t at, const Color& c) {
  out[at] = c.R, out[at + 1] = c.G, out[at + 2] = c.B, out[at + 3] = c.A;
}

// Writes the records back; reserved collects the offsets of Text reserved bytes.
std::vector<std::uint8_t> Encode(const decoded::Scene& s, std::vector<std::size_t>& reserved) {
  std::vector<std::uint8_t> out(HeaderSize);
  for (const auto& c : s.Commands) {
    std::size_t at = out.size();
    std::size_t payload = 0;
    switch (c.Opcode) {
      case OpFillRect: payload = 20; break;
      case OpStrokeRect: payload = 24; break;
      case OpLine: payload = 24; break;
      case OpText: payload = 32 + c.Value.size(); break;
      default: payload = 0; break;
    }
    out.resize(at + 8 + payload);
    StoreU16(&out[at], c.Opcode);
    StoreU16(&out[at + 2], c.Flags);
    StoreU32(&out[at + 4], static_cast<std::uint32_t>(8 + payload));
    std::size_t p = at + 8;
    switch (c.Opcode) {
      case OpFillRect:
        PutRect(out, p, c.Rect), PutColor(out, p + 16, c.Color);
        break;
      case OpStrokeRect:
        PutRect(out, p, c.Rect), PutF(out, p + 16, c.StrokeWidth), PutColor(out, p + 20, c.Color);
        break;
      case OpLine:
        PutF(out, p, c.X1), PutF(out, p + 4, c.Y1), PutF(out, p + 8, c.X2), PutF(out, p + 12, c.Y2);
        PutF(out, p + 16, c.StrokeWidth), PutColor(out, p + 20, c.Color);
        break;
      case OpText:
        PutRect(out, p, c.Rect), PutF(out, p + 16, c.Size), StoreU16(&out[p + 20], c.Weight);
        out[p + 22] = c.Align;
        reserved.push_back(p + 23);
        PutColor(out, p + 24, c.Color);
        StoreU32(&out[p + 28], static_cast<std::uint32_t>(c.Value.size()));
        std::copy(c.Value.begin(), c.Value.end(), out.begin() + static_cast<std::ptrdiff_t>(p + 32));
        break;
    }
  }
  out[0] = 'T', out[1] = 'V', out[2] = 'S', out[3] = 'C';
  StoreU16(&out[4], ProtocolVersion);
  StoreU16(&out[6], s.Target);
  StoreU64(&out[8], s.Sequence);
  StoreU32(&out[16], static_cast<std::uint32_t>(out.size() - HeaderSize));
  StoreU32(&out[20], static_cast<std::uint32_t>(s.Commands.size()));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  decoded::Scene scene;
  std::string error;
  if (!DecodeScene(data, size, scene, error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  if (!error.empty()) std::abort();
  // Frames that carried commands of unknown kinds lose them on decoding.
  if (LoadU32(data + kCommandCountOffset) != scene.Commands.size()) return 0;
  std::vector<std::size_t> reserved;
  std::vector<std::uint8_t> again = Encode(scene, reserved);
  if (again.size() != size) std::abort();
  for (std::size_t i = 0; i < size; ++i) {
    bool skip = false;
    for (std::size_t r : reserved) skip = skip || r == i;
    if (!skip && again[i] != data[i]) std::abort();
  }
  return 0;
}
