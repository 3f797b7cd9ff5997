/*
 * Tests DecodeScene on frames built byte by byte with little-endian helpers. The tests cover a
 * worked example, the message for each broken rule, unknown opcodes, the fields of every kind, the
 * size and count limits, and reuse of the outputs. Frame writes a 24-byte header of magic,
 * version, target, a 64-bit sequence as two 32-bit halves, payload length and command count, then
 * the commands.
 */
#include "renderer/protocol.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tarvosel::overlay {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Little-endian, the byte order in which the frame's fields are laid out.
void PutU16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void PutU32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Copies the float's bit pattern, so NaN and infinity pass through unchanged.
void PutF32(Bytes& b, float v) { PutU32(b, std::bit_cast<std::uint32_t>(v)); }

// One command: opcode, flags, and a payload; length is 8 + payload unless
// forced.
Bytes Cmd(std::uint16_t opcode, std::uint16_t flags, const Bytes& payload,
          std::int64_t length = -1) {
  Bytes b;
  PutU16(b, opcode);
  PutU16(b, flags);
  // A forced length lets a test claim more or fewer bytes than the command holds.
  PutU32(b, length < 0 ? static_cast<std::uint32_t>(8 + payload.size())
                       : static_cast<std::uint32_t>(length));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// The rectangle's four floats followed by tail, which is how FillRect, StrokeRect and Text
// payloads begin.
Bytes RectColor(float l, float t, float r, float btm, Bytes tail) {
  Bytes b;
  PutF32(b, l), PutF32(b, t), PutF32(b, r), PutF32(b, btm);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

Bytes FillRect(float l, float t, float r, float btm, std::uint16_t flags = 0) {
  // Opcode 1 with a 20-byte payload: rectangle and colour.
  return Cmd(1, flags, RectColor(l, t, r, btm, {1, 2, 3, 4}));
}

Bytes StrokeRect(float width) {
  Bytes tail;
  PutF32(tail, width);
  tail.insert(tail.end(), {9, 9, 9, 9});
  // Opcode 2 with a 24-byte payload: rectangle, width and colour.
  return Cmd(2, 0, RectColor(0, 0, 10, 10, tail));
}

Bytes Line(std::uint16_t flags, float x1, float y1, float x2, float y2, float width) {
  Bytes p;
  PutF32(p, x1), PutF32(p, y1), PutF32(p, x2), PutF32(p, y2), PutF32(p, width);
  p.insert(p.end(), {5, 6, 7, 8});
  // Opcode 3 with a 24-byte payload: four coordinates, width and colour.
  return Cmd(3, flags, p);
}

Bytes Text(const Bytes& value, float size = 16, std::uint16_t weight = 700, std::uint8_t align = 1,
           std::int64_t n = -1) {
  Bytes tail;
  PutF32(tail, size);
  PutU16(tail, weight);
  tail.push_back(align);
  // The byte after align is padding; rectangle 16, size 4, weight 2, align 1, pad 1, colour 4 and
  // length 4 make a fixed part of 32 bytes, which the 31-byte "Text length" case falls one short
  // of.
  tail.push_back(0);
  tail.insert(tail.end(), {255, 255, 255, 255});
  // n defaults to the value's size; passing another n tests the value-length rule.
  PutU32(tail, n < 0 ? static_cast<std::uint32_t>(value.size()) : static_cast<std::uint32_t>(n));
  tail.insert(tail.end(), value.begin(), value.end());
  // Flags 1 with rectangle (0, 0, 1, 29).
  return Cmd(4, 1, RectColor(0, 0, 1, 29, tail));
}

Bytes Frame(const std::vector<Bytes>& commands, std::int64_t count = -1, std::uint16_t target = 1,
            std::uint16_t version = 2, const char* magic = "TVSC") {
  Bytes body;
  for (const auto& c : commands) body.insert(body.end(), c.begin(), c.end());
  Bytes b(magic, magic + 4);
  PutU16(b, version);
  PutU16(b, target);
  // Sequence 7 as low then high half.
  PutU32(b, 7), PutU32(b, 0);  // sequence 7
  PutU32(b, static_cast<std::uint32_t>(body.size()));
  PutU32(b, count < 0 ? static_cast<std::uint32_t>(commands.size()) : static_cast<std::uint32_t>(count));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

std::string DecodeError(const Bytes& b) {
  decoded::Scene scene;
  std::string error;
  bool ok = DecodeScene(b.data(), b.size(), scene, error);
  // An empty string means the frame decoded.
  return ok ? "" : error;
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(DecodeScene, WorkedExampleDecodes) {
  // The 52-byte frame of one normalised FillRect (0, 0, 1, 30), black at
  // alpha 144, target 1, sequence 7.
  const Bytes frame = {'T',  'V',  'S',  'C',  0x02, 0x00, 0x01, 0x00, 0x07, 0x00, 0x00,
                       0x00, 0x00, 0x00, 0x00, 0x00, 0x1c, 0x00, 0x00, 0x00, 0x01, 0x00,
                       0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x1c, 0x00, 0x00, 0x00, 0x00,
                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3f,
                       0x00, 0x00, 0xf0, 0x41, 0x00, 0x00, 0x00, 0x90};
  decoded::Scene scene;
  // Starts non-empty to show that success clears it.
  std::string error = "stale";
  ASSERT_TRUE(DecodeScene(frame.data(), frame.size(), scene, error)) << error;
  EXPECT_EQ(error, "");
  EXPECT_EQ(scene.Target, 1);
  EXPECT_EQ(scene.Sequence, 7u);
  ASSERT_EQ(scene.Commands.size(), 1u);
  decoded::Command want;
  want.Opcode = 1;
  want.Flags = 1;
  want.Rect = Rect{0, 0, 1, 30};
  want.Color = Color{0, 0, 0, 144};
  EXPECT_EQ(scene.Commands[0], want);
}

TEST(DecodeScene, MalformedFramesGiveTheFirstFailingRule) {
  Bytes header_only = Frame({});
  Bytes extra = Frame({});
  extra.push_back(0);
  // Byte 16 is the low byte of the payload length, after magic 4, version 2, target 2 and sequence
  // 8.
  extra[16] = 1;  // payloadLength 1, commandCount 0
  // One byte over 1 MiB and all zeros, yet refused for its size before the magic is read.
  Bytes big(1048577, 0);
  Bytes long_count = Frame({}, 4097);
  // Only the 24-byte header remains, with payload length 0, so the count is the first rule broken.
  long_count.resize(24);
  Bytes wrong_length = Frame({FillRect(0, 0, 1, 1)});
  // Flipping the low bit leaves the payload length one off the real body.
  wrong_length[16] ^= 1;

  struct Case {
    const char* name;
    Bytes frame;
    const char* error;
  };
  // Where a case breaks several rules, the expected message shows which one is checked first, as
  // with a wrong magic and version together.
  const Case cases[] = {
      {"23 bytes", Bytes(header_only.begin(), header_only.end() - 1), "truncated frame header"},
      {"too big", big, "frame exceeds maximum size"},
      {"magic before version", Frame({}, -1, 1, 3, "TVSX"), "invalid frame magic"},
      {"version", Frame({}, -1, 1, 1), "incompatible protocol version"},
      {"target 0", Frame({}, -1, 0), "invalid monitor target"},
      {"target 3", Frame({}, -1, 3), "invalid monitor target"},
      {"payload length", wrong_length, "payload length does not match frame"},
      {"count", long_count, "command count exceeds maximum"},
      {"no command header", Frame({}, 1), "truncated command header"},
      {"length 7", Frame({Cmd(1, 0, Bytes(20, 0), 7)}), "invalid command length"},
      {"length past end", Frame({Cmd(1, 0, Bytes(20, 0), 29)}), "invalid command length"},
      {"byte after header", extra, "unclaimed payload bytes"},
      {"two commands, count 1", Frame({FillRect(0, 0, 1, 1), FillRect(0, 0, 1, 1)}, 1),
       "unclaimed payload bytes"},
      {"FillRect flags", Frame({FillRect(0, 0, 1, 1, 2)}), "unsupported FillRect flags"},
      {"FillRect length", Frame({Cmd(1, 0, Bytes(21, 0))}), "invalid FillRect length"},
      {"FillRect NaN", Frame({FillRect(kNaN, 0, 1, 1)}), "invalid FillRect rectangle"},
      {"FillRect inverted", Frame({FillRect(0, 5, 1, 4)}), "invalid FillRect rectangle"},
      {"FillRect normalised 1.01", Frame({FillRect(0, 0, 1.01f, 1, 1)}), "invalid FillRect rectangle"},
      {"StrokeRect flags", Frame({Cmd(2, 4, Bytes(24, 0))}), "unsupported StrokeRect flags"},
      {"StrokeRect length", Frame({Cmd(2, 0, Bytes(20, 0))}), "invalid StrokeRect length"},
      {"StrokeRect width 0", Frame({StrokeRect(0)}), "invalid StrokeRect geometry"},
      {"StrokeRect width inf", Frame({StrokeRect(kInf)}), "invalid StrokeRect geometry"},
      {"Line flags", Frame({Cmd(3, 2, Bytes(24, 0))}), "unsupported Line flags"},
      {"Line length", Frame({Cmd(3, 0, Bytes(25, 0))}), "invalid Line length"},
      {"Line NaN", Frame({Line(0, 0, kNaN, 1, 1, 1)}), "invalid Line geometry"},
      {"Line width -1", Frame({Line(0, 0, 0, 1, 1, -1)}), "invalid Line geometry"},
      {"Line normalised X2 1.5", Frame({Line(1, 0, 0, 1.5f, 1, 1)}),
       "invalid normalized Line X coordinates"},
      {"Text flags", Frame({Cmd(4, 2, Bytes(32, 0))}), "unsupported Text flags"},
      {"Text length", Frame({Cmd(4, 0, Bytes(31, 0))}), "invalid Text length"},
      {"Text n too long", Frame({Text({'a'}, 16, 700, 1, 2)}), "invalid Text value length"},
      {"Text size 0", Frame({Text({'a'}, 0)}), "invalid Text attributes"},
      {"Text weight 0", Frame({Text({'a'}, 16, 0)}), "invalid Text attributes"},
      {"Text weight 1000", Frame({Text({'a'}, 16, 1000)}), "invalid Text attributes"},
      {"Text align 3", Frame({Text({'a'}, 16, 700, 3)}), "invalid Text attributes"},
      {"overlong", Frame({Text({0xE0, 0x80, 0x80})}), "invalid Text UTF-8"},
      {"surrogate", Frame({Text({0xED, 0xA0, 0x80})}), "invalid Text UTF-8"},
      {"above U+10FFFF", Frame({Text({0xF4, 0x90, 0x80, 0x80})}), "invalid Text UTF-8"},
      {"lone continuation", Frame({Text({0x80})}), "invalid Text UTF-8"},
      {"cut short", Frame({Text({'a', 0xE2, 0x82})}), "invalid Text UTF-8"},
      {"cursor flags", Frame({Cmd(5, 1, {})}), "unsupported RainbowCursor flags"},
      {"cursor payload", Frame({Cmd(5, 0, {0})}), "invalid RainbowCursor length"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeError(c.frame), c.error) << c.name;
  }

  decoded::Scene scene;
  std::string error;
  // A null pointer with a nonzero size is refused as a truncated header.
  EXPECT_FALSE(DecodeScene(nullptr, 100, scene, error));
  EXPECT_EQ(error, "truncated frame header");
}

TEST(DecodeScene, UnknownOpcodesArePassedOverByLength) {
  Bytes unknown;
  // Opcode 9 with every flag bit set and no payload; neither the opcode's flags nor its body are
  // examined.
  PutU16(unknown, 9);
  PutU16(unknown, 0xFFFF);
  PutU32(unknown, 8);
  // Opcode 0 with 13 payload bytes, also skipped by its length.
  Bytes unknown_with_payload = Cmd(0, 0xFFFF, Bytes(13, 0xEE));
  Bytes frame = Frame({unknown, FillRect(0, 0, 1, 30, 1), unknown_with_payload});
  decoded::Scene scene;
  std::string error;
  ASSERT_TRUE(DecodeScene(frame.data(), frame.size(), scene, error)) << error;
  ASSERT_EQ(scene.Commands.size(), 1u);
  EXPECT_EQ(scene.Commands[0].Opcode, 1);
}

TEST(DecodeScene, EveryKindDecodesItsFields) {
  // One of each kind on target 2; the empty Text shows that a zero-length value is accepted.
  Bytes frame = Frame({FillRect(-1, -2, 3, 4), StrokeRect(2.5f), Line(0, 10, -20, 5, 40, 3),
                       Text({'H', 0xC3, 0xA9}, 18.5f, 400, 2), Text({}), Cmd(5, 0, {})},
                      -1, 2);
  decoded::Scene scene;
  std::string error;
  ASSERT_TRUE(DecodeScene(frame.data(), frame.size(), scene, error)) << error;
  ASSERT_EQ(scene.Commands.size(), 6u);
  EXPECT_EQ(scene.Target, 2);
  const auto& c = scene.Commands;
  EXPECT_EQ(c[0].Rect, (Rect{-1, -2, 3, 4}));
  EXPECT_EQ(c[0].Color, (Color{1, 2, 3, 4}));
  EXPECT_EQ(c[1].StrokeWidth, 2.5f);
  EXPECT_EQ(c[1].Color, (Color{9, 9, 9, 9}));
  EXPECT_EQ(c[2].X1, 10);
  EXPECT_EQ(c[2].Y1, -20);
  EXPECT_EQ(c[2].X2, 5);
  EXPECT_EQ(c[2].Y2, 40);
  EXPECT_EQ(c[2].StrokeWidth, 3);
  // A Line has no rectangle, so Rect keeps its default.
  EXPECT_EQ(c[2].Rect, Rect{});
  EXPECT_EQ(c[3].Value, "H\xC3\xA9");
  EXPECT_EQ(c[3].Size, 18.5f);
  EXPECT_EQ(c[3].Weight, 400);
  EXPECT_EQ(c[3].Align, 2);
  EXPECT_EQ(c[3].Flags, 1);
  EXPECT_EQ(c[3].Color, (Color{255, 255, 255, 255}));
  EXPECT_EQ(c[4].Value, "");
  decoded::Command cursor;
  cursor.Opcode = 5;
  // Only Opcode differs from a default Command.
  EXPECT_EQ(c[5], cursor);
}

TEST(DecodeScene, LimitsAndReuse) {
  // Exactly 1 MiB decodes: fifteen Texts of the largest value and one more
  // that fills the rest.
  std::vector<Bytes> texts(15, Text(Bytes(65536, 'y')));
  // Each 65536-byte Text takes 8 + 32 + 65536 = 65576 bytes; fifteen make 983640, the header adds
  // 24, and a last Text of 8 + 32 + 64872 = 64912 brings the total to 1048576.
  texts.push_back(Text(Bytes(64872, 'z')));
  Bytes max_frame = Frame(texts);
  ASSERT_EQ(max_frame.size(), 1048576u);
  EXPECT_EQ(DecodeError(max_frame), "");
  // One byte over the largest accepted value length.
  EXPECT_EQ(DecodeError(Frame({Text(Bytes(65537, 'x'))})), "invalid Text value length");

  // The command count: 4096 decode, 4097 are refused by the count alone
  // (every command well-formed, the frame well within its size).
  const std::vector<Bytes> cursors(4096, Cmd(5, 0, {}));
  // 4096 eight-byte cursor commands are 32768 bytes, far under the size limit.
  Bytes at_limit = Frame(cursors);
  decoded::Scene many;
  std::string count_error;
  ASSERT_TRUE(DecodeScene(at_limit.data(), at_limit.size(), many, count_error)) << count_error;
  EXPECT_EQ(many.Commands.size(), 4096u);
  std::vector<Bytes> one_more = cursors;
  one_more.push_back(Cmd(5, 0, {}));
  EXPECT_EQ(DecodeError(Frame(one_more)), "command count exceeds maximum");

  // A failure, then a valid frame with the same outputs: only the new scene.
  decoded::Scene scene;
  std::string error;
  Bytes bad = Frame({FillRect(0, 0, 1, 1), StrokeRect(0)});
  EXPECT_FALSE(DecodeScene(bad.data(), bad.size(), scene, error));
  EXPECT_EQ(scene.Commands.size(), 1u);  // what was read before the failure
  Bytes good = Frame({Cmd(5, 0, {})});
  ASSERT_TRUE(DecodeScene(good.data(), good.size(), scene, error));
  EXPECT_EQ(error, "");
  ASSERT_EQ(scene.Commands.size(), 1u);
  EXPECT_EQ(scene.Commands[0].Opcode, 5);

  Bytes empty = Frame({});
  // An empty frame also replaces the commands left from before.
  ASSERT_TRUE(DecodeScene(empty.data(), empty.size(), scene, error));
  EXPECT_TRUE(scene.Commands.empty());
}

}  // namespace
}  // namespace tarvosel::overlay
