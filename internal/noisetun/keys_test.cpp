/*
 * Tests key text handling and key pair derivation. It checks accepted and rejected forms of the
 * text with their exact messages, encoding length and padding, the effect of unused trailing bits,
 * and public-key derivation. Two runs of GenerateKeypair confirm that fresh pairs differ.
 */
#include "internal/noisetun/keys.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/base/format.h"

namespace tarvosel::noisetun {
namespace {

// Bytes 0x40..0x5f; its key text is below.
Key seqKey() {
  Key k{};
  // Byte i is 0x40 + i, so the key runs 0x40 to 0x5f.
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(0x40 + i);
  return k;
}
constexpr const char* seqText = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=";

TEST(DecodeKey, AcceptsSurroundingSpaceAndInnerLineBreaks) {
  const std::string t = seqText;
  // Covers leading ASCII blanks, a trailing LF, mixed blanks with CRLF, a CRLF inside the text
  // after 20 characters, and Unicode spaces on either side, all of which must decode to the same
  // key.
  for (const std::string& s : {t, "  " + t, t + "\n", "\t" + t + " \r\n", t.substr(0, 20) + "\r\n" + t.substr(20),
                               "\xC2\xA0" + t + "\xE3\x80\x80",  // U+00A0 before, U+3000 after
                               "\v\f" + t + "\xC2\x85"}) {
    auto k = DecodeKey(s);
    ASSERT_TRUE(k) << base::Quote(s) << ": " << k.error().Message();
    EXPECT_EQ(*k, seqKey()) << base::Quote(s);
  }
}

TEST(DecodeKey, ErrorsNameTheFault) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string t = seqText;
  // Each case is traced as follows. Blank input decodes to 0 bytes. Thirty-two 'A' characters
  // decode to 24 bytes. Dropping the '=' leaves an incomplete quantum starting at byte 40.
  // Forty-two characters plus "==" decode to 10 full quanta plus 1 byte, which is 31 bytes. A
  // space inside the text is refused, unlike CR or LF. Data after the padding, a leading '=' and
  // the URL-safe alphabet are also rejected.
  const std::vector<Case> cases = {
      {"", "key length 0, want 32"},
      {"   ", "key length 0, want 32"},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "key length 24, want 32"},
      {t.substr(0, 43), "illegal base64 data at input byte 40"},  // missing "="
      {t.substr(0, 42) + "==", "key length 31, want 32"},
      {t.substr(0, 10) + "*" + t.substr(11), "illegal base64 data at input byte 10"},
      {t.substr(0, 10) + " " + t.substr(11), "illegal base64 data at input byte 10"},
      {t + "AAAA", "illegal base64 data at input byte 44"},  // data after the padding
      {"=" + t.substr(1), "illegal base64 data at input byte 0"},
      {"A", "illegal base64 data at input byte 0"},
      {"AB=", "illegal base64 data at input byte 3"},
      {"-_" + t.substr(2), "illegal base64 data at input byte 0"},  // URL alphabet
  };
  for (const auto& c : cases) {
    auto k = DecodeKey(c.in);
    ASSERT_FALSE(k) << base::Quote(c.in);
    EXPECT_EQ(k.error().Message(), c.want) << base::Quote(c.in);
  }
}

TEST(DecodeKey, IgnoresUnusedLowBitsOfTheLastCharacter) {
  // "8" has low bits 0; "9" is one above it, a bit the 32 bytes do not use.
  std::string bits = std::string(seqText);
  ASSERT_EQ(bits[42], '8');
  bits[42] = '9';
  auto k = DecodeKey(bits);
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, seqKey());
  // Re-encoding yields the original text, so the extra bit is dropped rather than kept.
  EXPECT_EQ(EncodeKey(*k), seqText);
}

TEST(EncodeKey, RoundTripsAndIs44Characters) {
  for (int seed = 0; seed < 64; ++seed) {
    Key k{};
    // Mixes seed and index so that each of the 64 keys differs.
    for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(seed * 37 + i * 11 + (seed & i));
    const std::string s = EncodeKey(k);
    // Thirty-two bytes are 10 full 3-byte groups plus 2 more, so the text is 44 characters with a
    // single '=' at the end.
    EXPECT_EQ(s.size(), 44u);
    EXPECT_EQ(s.back(), '=');
    EXPECT_EQ(s.find('='), 43u);
    auto d = DecodeKey(s);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, k);
  }
  // EncodeKey does not check length: an empty input gives empty text, 2 bytes give one '=' and 1
  // byte gives two.
  EXPECT_EQ(EncodeKey(std::vector<std::uint8_t>{}), "");
  EXPECT_EQ(EncodeKey(std::vector<std::uint8_t>{'f', 'o'}), "Zm8=");
  EXPECT_EQ(EncodeKey(std::vector<std::uint8_t>{'f'}), "Zg==");
}

TEST(KeypairFromPrivate, DerivesThePublicKey) {
  // RFC 7748, section 6.1: Alice's key pair.
  auto priv = DecodeKey("dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=");
  auto pub = DecodeKey("hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=");
  ASSERT_TRUE(priv && pub);
  auto kp = KeypairFromPrivate(*priv);
  ASSERT_TRUE(kp);
  EXPECT_EQ(kp->Private, *priv);
  EXPECT_EQ(kp->Public, *pub);

  // All zero is a valid private key: clamping makes the scalar non-zero.
  Key zero{};
  auto kz = KeypairFromPrivate(zero);
  ASSERT_TRUE(kz);
  // Comparing against all zero shows that the derived public key is not zero.
  EXPECT_NE(kz->Public, Key{});
}

TEST(KeypairFromPrivate, RejectsWrongLengthAndCopiesTheInput) {
  std::vector<std::uint8_t> sixteen(16, 1);
  auto bad = KeypairFromPrivate(sixteen);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "private key length 16, want 32");

  std::vector<std::uint8_t> mine(32, 7);
  auto kp = KeypairFromPrivate(mine);
  ASSERT_TRUE(kp);
  // Changing the caller's buffer afterwards leaves the stored private key unchanged.
  mine[0] = 8;
  EXPECT_EQ(kp->Private[0], 7);
}

TEST(ParsePrivateKey, RoundTripsAGeneratedPair) {
  auto p = GenerateKeypair();
  ASSERT_TRUE(p);
  // Surrounding white space is added to show that the text round trip survives trimming.
  auto q = ParsePrivateKey(" " + EncodeKey(p->Private) + "\n");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Private, p->Private);
  EXPECT_EQ(q->Public, p->Public);

  auto other = GenerateKeypair();
  ASSERT_TRUE(other);
  // Two successive generated pairs must differ.
  EXPECT_NE(other->Private, p->Private);

  auto bad = ParsePrivateKey("AAAA");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "key length 3, want 32");
}

}  // namespace
}  // namespace tarvosel::noisetun
