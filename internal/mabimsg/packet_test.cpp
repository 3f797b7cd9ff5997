/*
 * Exercises the message parser level by level: header checks of both forms with their exact error
 * texts, element errors under both header forms, decoding of every element kind with its offsets,
 * byte order, the choice and fallback between header forms, the varint reader and the name
 * strings. Hand-built helpers set header fields that need not agree with the body, while
 * gametraffic::Message builds valid messages. Every failure is also checked to wrap errParse.
 */
#include "internal/mabimsg/packet.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "internal/base/bytes.h"
#include "tools/gametraffic/builder.h"

namespace tarvosel::mabimsg {
namespace {

using base::Bytes;
using gametraffic::Message;

// A kr72 message with the given header fields and raw body bytes.
Bytes kr72(std::uint32_t total, std::uint16_t count, std::uint8_t reserved, const Bytes& body) {
  // Opcode and message id are fixed; total, count and reserved are written as given, so tests can
  // make them disagree with the body.
  Bytes b(19);
  base::StoreBE32(b.data(), 0x00005208);
  base::StoreBE64(b.data() + 4, 0x0010000000000001ULL);
  base::StoreBE32(b.data() + 12, total);
  base::StoreBE16(b.data() + 16, count);
  b[18] = reserved;
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
// A consistent kr72 message whose total is 19 plus the body size.
Bytes kr72Body(std::uint16_t count, const Bytes& body) {
  return kr72(static_cast<std::uint32_t>(19 + body.size()), count, 0, body);
}

// A varint message: header bytes after offset 12 given raw, then the body.
Bytes varint(const Bytes& header, const Bytes& body) {
  // The caller supplies the varint header bytes raw, so they can be cut short or malformed.
  Bytes b(12);
  base::StoreBE32(b.data(), 0x00005208);
  base::StoreBE64(b.data() + 4, 7);
  b.insert(b.end(), header.begin(), header.end());
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// Returns "ok" on success so an unexpected pass shows up as a text mismatch.
std::string errText(const base::Result<parsedPacket>& r) {
  if (r) return "ok";
  EXPECT_TRUE(r.error().Is(errParse)) << r.error().Message();
  return r.error().Message();
}

// Each case breaks one kr72 check while all earlier ones pass. 12 bytes fail the common size
// guard, 13 and 18 the kr72 size; total 30 over a 19 + 6 = 25-byte buffer fails the buffer check;
// the limit cases carry enough body that only a limit fails.
TEST(ParseHeader, Kr72Errors) {
  struct Case {
    const char* name;
    Bytes in;
    const char* want;
  } cases[] = {
      {"12 bytes", Bytes(12), "packet parse error: too short"},
      {"13 bytes", Bytes(13), "packet parse error: kr72 too short"},
      {"18 bytes", Bytes(18), "packet parse error: kr72 too short"},
      {"total below header", kr72(18, 0, 0, {}), "packet parse error: invalid kr72 packet length 18"},
      {"total past buffer", kr72(30, 0, 0, Bytes(6)), "packet parse error: kr72 length 30 exceeds buffer 25"},
      {"total past limit", kr72(1048577, 0, 0, Bytes(1048577 - 19)),
       "packet parse error: kr72 length exceeds safety limit"},
      {"reserved", kr72(19, 0, 1, {}), "packet parse error: kr72 reserved byte not zero"},
      {"count past body", kr72(23, 5, 0, Bytes(4)), "packet parse error: kr72 element count 5 exceeds body 4"},
      {"count past limit", kr72(19 + 16385, 16385, 0, Bytes(16385)),
       "packet parse error: kr72 element count exceeds safety limit"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errText(parsePacketWithFormat(c.in, HeaderKr72)), c.want) << c.name;
  }
}

TEST(ParseHeader, VarintErrors) {
  // Nine continuation bytes and then 0x81, whose high bit is still set, so the reader gives up
  // after ten bytes.
  const Bytes tenWithHigh = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81};
  // Count 0 and reserved 0 follow, so the header is 12 + 10 + 1 + 1 = 24 bytes and body plus
  // header passes 64 bits, printed as 18446744073709551639.
  Bytes huge = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00};  // 2^64-1
  // With the same 24-byte header the sum 9223372036854775832 still fits in 64 bits and is printed
  // directly.
  Bytes big63 = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x00, 0x00};  // 2^63
  // Body 0, a 10-byte count of 2^63, reserved 0: the header fits the buffer, so the
  // count-versus-body check is what fails.
  Bytes count63 = {0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x00};
  Bytes limitBody;
  // Body length 1048562 takes 3 varint bytes, giving a 17-byte header and a 1048579-byte message,
  // past the 1048576 limit.
  gametraffic::AppendVarint(limitBody, 1048576 - 15 + 1);
  limitBody.insert(limitBody.end(), {0x00, 0x00});
  Bytes manyCount;
  // 16385 needs 3 varint bytes; a count equal to the body length passes the body check, so only
  // the 16384-element limit rejects it.
  gametraffic::AppendVarint(manyCount, 16385);
  gametraffic::AppendVarint(manyCount, 16385);
  manyCount.push_back(0);
  manyCount.insert(manyCount.end(), 16385, 0);
  struct Case {
    const char* name;
    Bytes in;
    const char* want;
  } cases[] = {
      {"body length runs out", varint({0x80}, {}), "packet parse error: invalid varint body length"},
      {"body length 10 bytes, high bit on the last", varint(tenWithHigh, {0, 0, 0}),
       "packet parse error: invalid varint body length"},
      {"no count", varint({0x00}, {}), "packet parse error: varint element count truncated"},
      {"count runs out", varint({0x00, 0x80}, {}), "packet parse error: invalid varint element count"},
      {"no reserved", varint({0x00, 0x00}, {}), "packet parse error: varint missing reserved byte"},
      {"reserved", varint({0x00, 0x00, 0x01}, {}), "packet parse error: varint reserved byte not zero"},
      {"past buffer", varint({0x05, 0x01, 0x00}, {0, 0}), "packet parse error: varint length 20 exceeds buffer 17"},
      {"2^63 body", varint(big63, {}),
       "packet parse error: varint length 9223372036854775832 exceeds buffer 24"},
      {"2^64-1 body, sum past 64 bits", varint(huge, {}),
       "packet parse error: varint length 18446744073709551639 exceeds buffer 24"},
      {"count past body", varint({0x02, 0x03, 0x00}, {0, 0}), "packet parse error: varint element count 3 exceeds body 2"},
      {"2^63 count", varint(count63, {}),
       "packet parse error: varint element count 9223372036854775808 exceeds body 0"},
      {"count past limit", varint(manyCount, {}), "packet parse error: varint element count exceeds safety limit"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errText(parsePacketWithFormat(c.in, HeaderVarInt)), c.want) << c.name;
  }
  // With the body appended the 1048579-byte buffer is exactly filled, so the buffer check passes
  // and the length limit fails.
  Bytes atLimit = varint(limitBody, Bytes(1048576 - 15 + 1));
  EXPECT_EQ(errText(parsePacketWithFormat(atLimit, HeaderVarInt)),
            "packet parse error: varint length exceeds safety limit");
}

// Each body falls one byte short of what its tag needs or carries a bad length or tag; the first
// two cases cover the two ways the count and the body length can disagree.
TEST(ParseElements, Errors) {
  struct Case {
    const char* name;
    std::uint16_t count;
    Bytes body;
    const char* want;
  } cases[] = {
      {"extra body", 1, {1, 5, 0}, "packet parse error: body length mismatch: consumed 2 of 3"},
      {"too few", 2, {1, 5}, "packet parse error: ended after 1 elements, expected 2"},
      {"byte", 1, {1}, "packet parse error: byte truncated"},
      {"short", 1, {2, 0}, "packet parse error: short truncated"},
      {"int", 1, {3, 0, 0, 0}, "packet parse error: int truncated"},
      {"long", 1, {4, 0, 0, 0, 0, 0, 0, 0}, "packet parse error: long truncated"},
      {"float", 1, {5, 0, 0, 0}, "packet parse error: float truncated"},
      {"string len", 1, {6, 0}, "packet parse error: string len truncated"},
      {"string zero", 1, {6, 0, 0}, "packet parse error: string zero length"},
      {"string payload", 1, {6, 0, 3, 'a', 0}, "packet parse error: string payload truncated"},
      {"string terminator", 1, {6, 0, 2, 'a', 'b'}, "packet parse error: string missing terminator"},
      {"bin len", 1, {7, 0}, "packet parse error: bin len truncated"},
      {"bin payload", 1, {7, 0, 3, 1, 2}, "packet parse error: bin payload truncated"},
      {"tag 8", 1, {8}, "packet parse error: unsupported element tag 8"},
      {"tag 255", 1, {0xFF}, "packet parse error: unsupported element tag 255"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errText(parsePacketWithFormat(kr72Body(c.count, c.body), HeaderKr72)), c.want) << c.name;
    // The same body under the other header form fails the same way.
    Bytes header;
    gametraffic::AppendVarint(header, c.body.size());
    gametraffic::AppendVarint(header, c.count);
    header.push_back(0);
    EXPECT_EQ(errText(parsePacketWithFormat(varint(header, c.body), HeaderVarInt)), c.want) << c.name;
  }
}

TEST(ParseElements, EveryKindDecodes) {
  const std::uint32_t nan = 0x7FC00000;
  for (auto format : {HeaderKr72, HeaderVarInt}) {
    Message m(0x1234, 0xABCDEF, format);
    // Eleven elements: none, byte, short, int, long, three floats (1.0, a NaN and infinity given
    // by bits), an empty string, a string with an inner zero and a 3-byte bin.
    m.None().Byte(-1).Short(-2).Int(1).Long(0x8000000000000001ULL).Float(1.0f).FloatBits(nan)
        .FloatBits(0x7F800000).String("").String(std::string("a\0b", 3)).Bin(Bytes{9, 8, 7});
    Bytes b = m.Encode();
    auto r = parseMabinogiPacket(b);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->headerFormat, format);
    EXPECT_EQ(r->opcode, 0x1234u);
    EXPECT_EQ(r->messageID, 0xABCDEFu);
    EXPECT_EQ(r->packetLen, static_cast<std::int64_t>(b.size()));
    ASSERT_EQ(r->elements.size(), 11u);
    const auto v = [&](std::size_t i) -> const ElementValue& { return r->elements[i].Value; };
    EXPECT_EQ(v(0).Type, ElemNone);
    EXPECT_EQ(v(1).Type, ElemByte);
    EXPECT_EQ(v(1).Byte, -1);
    EXPECT_EQ(v(2).Short, -2);
    EXPECT_EQ(v(3).Int, 1);
    EXPECT_EQ(v(4).Long, static_cast<std::int64_t>(0x8000000000000001ULL));
    EXPECT_EQ(v(5).Float, 1.0f);
    EXPECT_EQ(v(5).FloatBits, 0x3F800000u);
    EXPECT_EQ(v(6).FloatBits, nan);
    // NaN and infinity keep their bits but leave Float at 0.
    EXPECT_EQ(v(6).Float, 0.0f);
    EXPECT_EQ(v(7).FloatBits, 0x7F800000u);
    EXPECT_EQ(v(7).Float, 0.0f);
    EXPECT_EQ(v(8).Type, ElemString);
    EXPECT_EQ(v(8).String, "");
    EXPECT_EQ(v(9).String, std::string("a\0b", 3));
    EXPECT_EQ(v(10).Type, ElemBin);
    EXPECT_EQ(v(10).BinLen, 3);
    // Only the fields of the element's own type are set.
    EXPECT_EQ(v(3), (ElementValue{.Type = ElemInt, .Int = 1}));
    // Ranges and bin payload bounds are offsets from the message's start.
    const std::int64_t bodyStart = format == HeaderKr72 ? 19 : 15;
    const auto start = static_cast<std::uint64_t>(bodyStart);
    EXPECT_EQ(r->elements[0].RangeInPacket, (ByteRange{start, start + 1}));
    // The none element takes one byte and the byte element two.
    EXPECT_EQ(r->elements[1].RangeInPacket, (ByteRange{start + 1, start + 3}));
    ASSERT_EQ(r->bins.size(), 1u);  // only bins have payload bounds
    const auto& bin = r->bins[0];
    EXPECT_EQ(bin.index, 10u);
    // The bin is last, so its payload ends at the message end and starts 3 bytes earlier; its tag
    // sits 3 bytes before the payload, ahead of the 2-byte length.
    EXPECT_EQ(bin.binDataEnd, static_cast<std::int64_t>(b.size()));
    EXPECT_EQ(bin.binDataStart, bin.binDataEnd - 3);
    EXPECT_EQ(r->elements[10].RangeInPacket.Start, static_cast<std::uint64_t>(bin.binDataStart - 3));
    for (std::size_t i = 0; i < r->elements.size(); ++i) {
      EXPECT_EQ(r->elements[i].Index, static_cast<std::int64_t>(i));
    }
  }
}

TEST(ParseElements, ByteOrderOfFloatAndInt) {
  // The float element is little-endian, everything else big-endian.
  auto f = parsePacketWithFormat(kr72Body(1, {5, 0x00, 0x00, 0x80, 0x3F}), HeaderKr72);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->elements[0].Value.Float, 1.0f);
  auto i = parsePacketWithFormat(kr72Body(1, {3, 0x00, 0x00, 0x00, 0x01}), HeaderKr72);
  ASSERT_TRUE(i);
  EXPECT_EQ(i->elements[0].Value.Int, 1);
  // A string of length 1 holds only its terminator and decodes as empty.
  auto s = parsePacketWithFormat(kr72Body(1, {6, 0x00, 0x01, 0x00}), HeaderKr72);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->elements[0].Value.String, "");
}

TEST(ParseMabinogiPacket, ChoosesTheHeaderForm) {
  // Smallest kr72: no elements.
  auto r = parseMabinogiPacket(kr72(19, 0, 0, {}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headerFormat, HeaderKr72);
  EXPECT_TRUE(r->elements.empty());

  // Bytes after the message are ignored.
  Bytes trailing = kr72Body(1, {1, 7});
  trailing.insert(trailing.end(), {0xEE, 0xEE, 0xEE});
  r = parseMabinogiPacket(trailing);
  ASSERT_TRUE(r);
  // 19-byte header plus a 2-byte byte element is 21; the three trailing bytes are not counted.
  EXPECT_EQ(r->packetLen, 21);

  // Smallest varint: 15 bytes.
  r = parseMabinogiPacket(varint({0, 0, 0}, {}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headerFormat, HeaderVarInt);
  EXPECT_EQ(r->packetLen, 15);

  // A kr72 message whose reserved byte is not zero is tried as varint
  // first; when both fail, the kr72 error is the one returned.
  Bytes bad = kr72(19 + 300, 300, 0, Bytes(300, 0));  // 300 none elements
  bad[18] = 1;
  EXPECT_FALSE(guessKr72Header(bad));
  EXPECT_EQ(errText(parseMabinogiPacket(bad)), "packet parse error: kr72 reserved byte not zero");

  // When the guess is kr72 and kr72 fails, the varint attempt's error is
  // returned.
  Bytes shortKr = kr72(296, 0, 0, {});
  EXPECT_TRUE(guessKr72Header(shortKr));
  EXPECT_EQ(errText(parseMabinogiPacket(shortKr)), "packet parse error: varint reserved byte not zero");
}

// Ten 0x80 bytes fail because the tenth still has its high bit set; with 0x7F as the tenth byte
// only its lowest bit lands at bit 63, giving 2^63.
TEST(ReadVarint, Forms) {
  struct Case {
    Bytes in;
    std::uint64_t value;
    std::size_t used;
    bool ok;
  } cases[] = {
      {{0x00}, 0, 1, true},
      {{0x7F}, 127, 1, true},
      {{0x80, 0x01}, 128, 2, true},
      {{0x80, 0x80, 0x00}, 0, 3, true},  // redundant groups are accepted
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, ~std::uint64_t{0}, 10, true},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F}, std::uint64_t{1} << 63, 10, true},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, 0, 0, false},
      {{0x80}, 0, 0, false},
      {{}, 0, 0, false},
  };
  for (const auto& c : cases) {
    auto r = readVarint(c.in);
    EXPECT_EQ(r.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(r.value, c.value);
      EXPECT_EQ(r.used, c.used);
    }
  }
}

TEST(MabimsgStrings, Names) {
  EXPECT_EQ(String(HeaderKr72), "kr72");
  EXPECT_EQ(String(HeaderVarInt), "varint");
  // Any header format value other than kr72, here a cast from 9, is named varint.
  EXPECT_EQ(String(static_cast<HeaderFormat>(9)), "varint");
  EXPECT_EQ(String(ElemBin), "bin");
  EXPECT_EQ(String(ElemNone), "none");
}

}  // namespace
}  // namespace tarvosel::mabimsg
