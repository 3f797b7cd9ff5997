/*
 * Tests for the signed JSON layer, run through its public entry points. They cover reader error
 * texts and accepted top-level shapes, the depth limit, and deep documents on a small thread
 * stack. They also check canonical payload bytes, Ed25519 against published vectors, and
 * end-to-end Verify on documents signed by TestSigner, plus base64 decoding and trimming rules.
 */
#include "internal/signedjson/signedjson.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pthread.h>

#include <memory>
#include <string>

#include "internal/base/base64.h"

namespace tarvosel::signedjson {
namespace {

// Reads hex digit pairs. An odd final digit is ignored, and std::stoi throws on non-hex input.
base::Bytes fromHex(std::string_view h) {
  base::Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string toBase64(base::ByteSpan b) {
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte. The resize then drops it:
  // 63 bytes give 84 characters.
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(),
                          static_cast<int>(b.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A test signer: RFC 8032 test key 1 (a published test vector, not a
// secret of this program).
struct TestSigner {
  base::Bytes seed = fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  base::Bytes pub = fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");

  // Uses EXPECT rather than ASSERT because the function returns a value.
  base::Bytes Sign(std::string_view msg) const {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
        &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                 &EVP_MD_CTX_free);
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()), 1);
    base::Bytes sig(64);
    std::size_t n = sig.size();
    EXPECT_EQ(EVP_DigestSign(ctx.get(), sig.data(), &n,
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()),
              1);
    return sig;
  }

  // body is the inside of an object without braces; the signature member
  // is appended with the given text around the base64.
  std::string SignedDoc(const std::string& body, const std::string& pre = "",
                        const std::string& post = "") const {
    // The payload of the unsigned body equals that of the signed document, because the signature
    // member is dropped from the payload.
    std::string unsigned_doc = "{" + body + "}";
    auto payload = Payload(unsigned_doc);
    if (!payload) {  // a helper cannot ASSERT; fail without touching the missing value
      ADD_FAILURE() << unsigned_doc << ": " << payload.error().Message();
      return {};
    }
    std::string sig = toBase64(Sign(*payload));
    // pre and post go inside the JSON string, so escapes such as "\\t" become real white space
    // after decoding, which trimming then removes.
    return "{" + body + (body.empty() ? "" : ",") + "\"signature\":\"" + pre + sig + post + "\"}";
  }
};

// An empty string means success, which keeps the table comparisons simple.
std::string errorOf(const base::Status& s) { return s ? "" : s.error().Message(); }
template <typename T>
std::string errorOf(const base::Result<T>& r) {
  return r ? "" : r.error().Message();
}

// Each case goes through Payload, so reader errors appear with the "parse JSON:" prefix.
TEST(SignedJsonReader, ErrorsAndTopLevelShapes) {
  struct Case {
    std::string doc;
    std::string want;  // whole message, or its prefix when ending with "*"
  } cases[] = {
      {"", "parse JSON: unexpected end of JSON input"},
      {"   \n", "parse JSON: unexpected end of JSON input"},
      {"null", "JSON document must be an object"},
      {" null x", "JSON document must be an object"},
      {"[]", "parse JSON: cannot read JSON array as an object"},
      {"5", "parse JSON: cannot read JSON number as an object"},
      {"\"s\"", "parse JSON: cannot read JSON string as an object"},
      {"true", "parse JSON: cannot read JSON bool as an object"},
      {"{} {}", "parse JSON: trailing data"},
      {"{}x", "parse JSON: trailing data"},
      {"{} {", "parse JSON: trailing data"},
      {"{\"a\":1", "parse JSON: unexpected end of JSON input"},
      {"{\"a\" 1}", "parse JSON: invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "parse JSON: invalid character '\"' after object key:value pair"},
      {"{a:1}", "parse JSON: invalid character 'a' looking for beginning of object key string"},
      {"{\"a\":[1 2]}", "parse JSON: invalid character '2' after array element"},
      {"{\"a\":\"x\ty\"}", "parse JSON: invalid character '\\t' in string literal"},
      {"{\"a\":\"\\x\"}", "parse JSON: invalid character 'x' in string escape code"},
      {"{\"a\":\"\\u12G4\"}", "parse JSON: invalid character 'G' in \\u hexadecimal character escape"},
      {"{\"a\":01}", "parse JSON: invalid character '1' after object key:value pair"},
      {"{\"a\":-}", "parse JSON: invalid character '}' in numeric literal"},
      {"{\"a\":1.}", "parse JSON: invalid character '}' after decimal point in numeric literal"},
      {"{\"a\":1e}", "parse JSON: invalid character '}' in exponent of numeric literal"},
      {"{\"a\":tru}", "parse JSON: invalid character '}' in literal true (expecting 'e')"},
      {"\xEF\xBB\xBF{}", "parse JSON: invalid character '\\xef' looking for beginning of value"},
      {"{\"a\":+1}", "parse JSON: invalid character '+' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(Payload(c.doc)), c.want) << c.doc;
  }
  // Accepted: white space on both sides.
  EXPECT_EQ(*Payload(" \t\r\n{}\n\n  "), "{}\n");
}

TEST(SignedJsonReader, DepthLimit) {
  // nested(d) builds an object holding d-1 nested arrays, so d containers in all.
  auto nested = [](std::size_t depth) {
    std::string s = "{\"a\":";
    s += std::string(depth - 1, '[');
    s += std::string(depth - 1, ']');
    return s + "}";
  };
  // kMaxDepth containers are accepted, and one more is rejected.
  EXPECT_TRUE(Payload(nested(kMaxDepth)).has_value());
  EXPECT_EQ(errorOf(Payload(nested(kMaxDepth + 1))), "parse JSON: exceeded max depth of 10000");
}

// The reader, writer and destructor must not recurse per level: a hostile
// document as deep as the limit allows runs on a 1 MiB stack.
TEST(SignedJsonReader, DeepDocumentOnSmallStack) {
  // Shared with the worker thread. It is read only after pthread_join, so no locking is needed.
  struct Job {
    std::string doc;
    std::string out;
    bool ok = false;
  } job;
  job.doc = "{\"a\":";
  // Each "[{\"k\":" adds two levels: 5000 of them plus the outer object make 10001.
  for (std::size_t i = 0; i < kMaxDepth / 2; ++i) job.doc += "[{\"k\":";
  job.doc += "1";
  for (std::size_t i = 0; i < kMaxDepth / 2; ++i) job.doc += "}]";
  job.doc += "}";
  // The object around it makes 1 + 2 * 5000 levels: one past the limit.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // A 1 MiB stack, so per-level recursion at this depth would overflow.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 1 << 20), 0);
  pthread_t t;
  // A captureless lambda converts to the plain function pointer that pthread_create takes.
  auto body = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    auto r = Payload(j->doc);
    j->ok = r.has_value();
    if (r) j->out = *r;
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, body, &job), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  ASSERT_FALSE(job.ok);  // 10001 levels
  // One object fewer: exactly the limit, which must parse and write.
  job.doc.replace(job.doc.find("[{\"k\":"), 6, "[");
  job.doc.replace(job.doc.rfind("}]"), 2, "]");
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 1 << 20), 0);
  ASSERT_EQ(pthread_create(&t, &attr, body, &job), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  ASSERT_TRUE(job.ok);
  // The input has no white space and single-member objects, so the payload is the input plus one
  // line feed.
  EXPECT_EQ(job.out.size(), job.doc.size() + 1);
}

// Each case compares the exact payload bytes, with the final line feed added.
TEST(SignedJsonPayload, CanonicalForms) {
  struct Case {
    std::string doc;
    std::string want;  // without the final line feed
  } cases[] = {
      {"{}", "{}"},
      {"{\"signature\":\"x\"}", "{}"},
      {"{ \"b\" : 1 , \"a\" : [ ] , \"c\" : { } }", "{\"a\":[],\"b\":1,\"c\":{}}"},
      // Byte order, unsigned, prefix first.
      {"{\"ab\":1,\"a\":2,\"\xC3\xA9\":3,\"B\":4,\"b\":5}",
       "{\"B\":4,\"a\":2,\"ab\":1,\"b\":5,\"\xC3\xA9\":3}"},
      // Repeated members: the last wins, at every depth.
      {"{\"a\":1,\"a\":2,\"o\":{\"x\":1,\"x\":[3]}}", "{\"a\":2,\"o\":{\"x\":[3]}}"},
      {"{\"signature\":1,\"signature\":2}", "{}"},
      // Other-case and nested signature members stay.
      {"{\"Signature\":1,\"o\":{\"signature\":2}}", "{\"Signature\":1,\"o\":{\"signature\":2}}"},
      // Objects inside arrays are sorted too.
      {"{\"a\":[{\"z\":1,\"y\":2}]}", "{\"a\":[{\"y\":2,\"z\":1}]}"},
      // Numbers stay as written.
      {"{\"a\":[1.0,1E+2,-0,100,1e-7,123456789012345678901234567890]}",
       "{\"a\":[1.0,1E+2,-0,100,1e-7,123456789012345678901234567890]}"},
      // Escapes: the fixed table, nothing else.
      {"{\"s\":\"\\u0041\\/\\\"\\\\\\b\\f\\n\\r\\t\\u0000\\u001f\\u007f<>&\\u2028\\u2029\\u00e9\"}",
       "{\"s\":\"A/\\\"\\\\\\b\\f\\n\\r\\t\\u0000\\u001f\x7f\\u003c\\u003e\\u0026\\u2028\\u2029\xC3\xA9\"}"},
      {"{\"s\":\"\xE2\x80\xA8\"}", "{\"s\":\"\\u2028\"}"},
      // Invalid UTF-8 and lone surrogates become U+FFFD.
      {"{\"s\":\"a\xFF" "b\"}", "{\"s\":\"a\xEF\xBF\xBD" "b\"}"},
      {"{\"s\":\"\\ud800\"}", "{\"s\":\"\xEF\xBF\xBD\"}"},
      {"{\"s\":\"\\udc00x\"}", "{\"s\":\"\xEF\xBF\xBDx\"}"},
      {"{\"s\":\"\\ud800\\u0041\"}", "{\"s\":\"\xEF\xBF\xBD" "A\"}"},
      {"{\"s\":\"\\ud83d\\ude00\"}", "{\"s\":\"\xF0\x9F\x98\x80\"}"},
      {"{\"s\":\"\xC0\x80\"}", "{\"s\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}"},        // overlong
      {"{\"s\":\"\xED\xA0\x80\"}", "{\"s\":\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}"},  // surrogate
      {"{\"s\":\"\xEF\xBF\xBD\"}", "{\"s\":\"\xEF\xBF\xBD\"}"},
      {"{\"\\u0041\":true,\"n\":null,\"f\":false}", "{\"A\":true,\"f\":false,\"n\":null}"},
  };
  for (const auto& c : cases) {
    auto got = Payload(c.doc);
    ASSERT_TRUE(got.has_value()) << c.doc << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want + "\n") << c.doc;
  }
}

// Top-level members are sorted (n, obj, relay, version). The nested "signature" survives, and
// 1.50E+2 keeps its spelling.
TEST(SignedJsonPayload, WorkedExample) {
  std::string doc =
      "{\n  \"version\": 1,\n  \"signature\": \"sig\",\n  \"relay\": \"a<b&c\",\n"
      "  \"obj\": {\"z\": [true, null, \"\\u00e9\\t\"], \"signature\": 7, \"a\": -0},\n"
      "  \"n\": 1.50E+2\n}";
  EXPECT_EQ(*Payload(doc),
            "{\"n\":1.50E+2,\"obj\":{\"a\":-0,\"signature\":7,\"z\":[true,null,\"\xC3\xA9\\t\"]},"
            "\"relay\":\"a\\u003cb\\u0026c\",\"version\":1}\n");
  // Number text is signed as written, so numerically equal literals give different payloads.
  EXPECT_NE(*Payload("{\"a\":1}"), *Payload("{\"a\":1.0}"));
}

TEST(SignedJsonVerify, Rfc8032Vectors) {
  struct Vec {
    std::string pub, msg, sig;
  } vecs[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& v : vecs) {
    auto msg = base::ToString(fromHex(v.msg));
    auto sig = fromHex(v.sig);
    EXPECT_TRUE(VerifyEd25519(fromHex(v.pub), sig, msg)) << v.pub;
    // Flipping one bit of each valid signature must make it fail.
    sig[0] ^= 1;
    EXPECT_FALSE(VerifyEd25519(fromHex(v.pub), sig, msg)) << v.pub;
  }
  // S not below the group order: S + L of vector 1 must be refused.
  auto sig = fromHex(vecs[0].sig);
  // Adds l to the second half (bytes 32 to 63) little-endian, byte by byte with carry. A carry out
  // of the last byte is dropped.
  auto l = fromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned s = sig[32 + i] + l[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(s);
    carry = s >> 8;
  }
  EXPECT_FALSE(VerifyEd25519(fromHex(vecs[0].pub), sig, ""));
}

TEST(SignedJsonVerify, SignedDocuments) {
  TestSigner s;
  const std::string body = "\"version\":1,\"relay\":\"r.example:7000\",\"o\":{\"b\":[1,2],\"a\":\"x\"}";
  std::string doc = s.SignedDoc(body);
  EXPECT_TRUE(Verify(doc, s.pub).has_value()) << doc;
  // White space around the base64 and line breaks inside are ignored.
  std::string sig = doc.substr(doc.find("\"signature\":\"") + 13, 88);
  std::string spaced = s.SignedDoc(body, " \\t\\n", "\\r\\n ");
  EXPECT_TRUE(Verify(spaced, s.pub).has_value()) << spaced;
  std::string broken = doc;
  // Inserts a JSON "\n" escape 40 characters into the base64. The decoder skips the resulting line
  // feed.
  broken.insert(broken.find(sig) + 40, "\\n");
  EXPECT_TRUE(Verify(broken, s.pub).has_value());
  // Reordering and reformatting keep the signature valid.
  std::string moved = "{ \"signature\" : \"" + sig +
                      "\",\n \"o\": {\"a\":\"\\u0078\", \"b\":[1,2]}, \"relay\":\"r.example:7000\","
                      "\"version\":1}";
  EXPECT_TRUE(Verify(moved, s.pub).has_value());
  // The last of two signature members counts; neither is in the payload.
  EXPECT_TRUE(Verify("{\"signature\":\"junk\"," + doc.substr(1), s.pub).has_value());
  // Appended last, "junk" counts instead. It decodes to 3 bytes and fails the check.
  EXPECT_EQ(errorOf(Verify(doc.substr(0, doc.size() - 1) + ",\"signature\":\"junk\"}", s.pub)),
            "signature verification failed");

  struct Bad {
    std::string doc;
    std::string want;
  } bad[] = {
      {"{\"version\":2,\"relay\":\"r.example:7000\",\"o\":{\"b\":[1,2],\"a\":\"x\"},\"signature\":\"" + sig + "\"}",
       "signature verification failed"},
      {"{\"version\":1,\"relay\":\"r.example:7000\",\"o\":{\"b\":[1,2],\"a\":\"x\"},\"x\":0,\"signature\":\"" + sig + "\"}",
       "signature verification failed"},
      {"{\"version\":1,\"o\":{\"b\":[1,2],\"a\":\"x\"},\"signature\":\"" + sig + "\"}",
       "signature verification failed"},
      {"{\"Version\":1,\"relay\":\"r.example:7000\",\"o\":{\"b\":[1,2],\"a\":\"x\"},\"signature\":\"" + sig + "\"}",
       "signature verification failed"},
      {"{\"version\":1.0,\"relay\":\"r.example:7000\",\"o\":{\"b\":[1,2],\"a\":\"x\"},\"signature\":\"" + sig + "\"}",
       "signature verification failed"},
      {"{\"a\":1}", "signature is required"},
      {"{\"Signature\":\"" + sig + "\"}", "signature is required"},
      {"{\"signature\":5}", "signature must be a string"},
      {"{\"signature\":null}", "signature must be a string"},
      {"{\"signature\":{}}", "signature must be a string"},
      {"{\"signature\":\"AAAA=AAA\"}", "decode signature: illegal base64 data at input byte 4"},
      {"{\"signature\":\"AAA\"}", "decode signature: illegal base64 data at input byte 0"},
      // 63 bytes decode fine and fail the check itself.
      {"{\"signature\":\"" + toBase64(base::Bytes(63, 1)) + "\"}", "signature verification failed"},
      {"null", "JSON document must be an object"},
  };
  for (const auto& b : bad) EXPECT_EQ(errorOf(Verify(b.doc, s.pub)), b.want) << b.doc;

  // The same length but a different key must fail.
  auto other = s.pub;
  other[5] ^= 0x40;
  EXPECT_EQ(errorOf(Verify(doc, other)), "signature verification failed");
  // The key length error comes before the document is parsed.
  EXPECT_EQ(errorOf(Verify("not json", base::Bytes(31))), "signing public key length 31, want 32");
  EXPECT_EQ(errorOf(Verify(doc, base::Bytes(33))), "signing public key length 33, want 32");
}

// Each case gives either the expected bytes in hex or the exact error text.
TEST(SignedJsonBase64, Rules) {
  struct Case {
    std::string in;
    std::string wantHex;  // or error text
    bool ok;
  } cases[] = {
      {"", "", true},
      {"AA==", "00", true},
      {"AAA=", "0000", true},
      {"AAAA", "000000", true},
      {"AB==", "00", true},  // unused bits need not be zero
      {"A\r\nA=\n=", "00", true},
      {"AA", "illegal base64 data at input byte 0", false},
      {"AAAAAA", "illegal base64 data at input byte 4", false},
      {"A===", "illegal base64 data at input byte 1", false},
      {"AA=A", "illegal base64 data at input byte 2", false},  // where the second "=" should be
      {"AA==AAAA", "illegal base64 data at input byte 4", false},
      {"AA-A", "illegal base64 data at input byte 2", false},
      {" AAA", "illegal base64 data at input byte 0", false},
  };
  for (const auto& c : cases) {
    auto r = base::DecodeBase64(c.in);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, fromHex(c.wantHex)) << c.in;
    } else {
      EXPECT_EQ(errorOf(r), c.wantHex) << c.in;
    }
  }
  // The multi-byte runes at both ends are treated as white space along with the ASCII ones, while
  // the inner space stays.
  EXPECT_EQ(base::TrimSpace("\xC2\xA0 \t x y\n\xE3\x80\x80"), "x y");
  // An invalid byte stops trimming from either end, but the trailing space after it is still
  // removed.
  EXPECT_EQ(base::TrimSpace("\xFF "), "\xFF");
}

}  // namespace
}  // namespace tarvosel::signedjson
