#include "internal/trayrelay/services/discovery.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <memory>
#include <thread>

#include "internal/base/log.h"
#include "internal/signedjson/signedjson.h"
#include "internal/trayrelay/services/testserver_test.h"
#include "tests/support/log_capture.h"

namespace tarvosel::trayrelay {
namespace {

// RFC 8032 test key 1: a published test vector, never a deployment key.
const base::Bytes kSeed = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                           0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                           0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
constexpr std::string_view kSigningKeyText = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
// RFC 7748's Bob public key stands in for the relay's.
constexpr std::string_view kServerKey = "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=";

std::string b64(base::ByteSpan b) {
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                      b.data(), static_cast<int>(b.size()))));
  return out;
}

// Signs "{" + body + "}" and returns the document with its signature member.
std::string sign(const std::string& body, const std::string& sigName = "signature") {
  auto payload = signedjson::Payload("{" + body + "}");
  EXPECT_TRUE(payload.has_value()) << body;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kSeed.data(), kSeed.size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
  base::Bytes sig(64);
  std::size_t n = sig.size();
  EVP_DigestSign(ctx.get(), sig.data(), &n, reinterpret_cast<const unsigned char*>(payload->data()),
                 payload->size());
  return "{" + body + (body.empty() ? "" : ",") + "\"" + sigName + "\":\"" + b64(sig) + "\"}";
}

std::string goodBody(const std::string& relay = "\"relay.example:7000\"",
                     const std::string& port = "40000") {
  return "\"version\":1,\"relay\":" + relay + ",\"server_pubkey\":\"" + std::string(kServerKey) +
         "\",\"proxy_port\":" + port;
}

base::Bytes signingKey() { return *decodeDiscoverySigningPublicKey(kSigningKeyText); }

// The environment, the same way on both platforms (on Windows an empty
// value removes the variable, which reads the same here).
void setEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}
void unsetEnv(const char* name) { setEnv(name, ""); }

std::string errorOf(const base::Result<DiscoveryConfig>& r) {
  return r ? "" : r.error().Message();
}

TEST(DiscoveryParse, ValidDocument) {
  auto cfg = ParseDiscoveryConfig(sign(goodBody()), signingKey());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->RelayAddr, "relay.example:7000");
  EXPECT_EQ(cfg->ServerPubkey, kServerKey);
  EXPECT_EQ(cfg->ProxyPort, 40000);
  // Member names match without regard to case, and the signature covers the
  // names as written.
  auto upper = ParseDiscoveryConfig(
      sign("\"Version\":1,\"RELAY\":\"r:1\",\"server_PUBKEY\":\"" + std::string(kServerKey) +
           "\",\"Proxy_Port\":0"),
      signingKey());
  ASSERT_TRUE(upper.has_value()) << upper.error().Message();
  EXPECT_EQ(upper->ProxyPort, 0);
  EXPECT_TRUE(ParseDiscoveryConfig(sign(goodBody("\"relay.example:7000\"", "70000")), signingKey())
                  .has_value());
  EXPECT_TRUE(ParseDiscoveryConfig(sign(goodBody("\"relay example:7000\"")), signingKey()).has_value());
  // A repeated member: the last non-null value wins.
  auto repeated = ParseDiscoveryConfig(sign(goodBody() + ",\"relay\":\"b:2\",\"relay\":null"), signingKey());
  ASSERT_TRUE(repeated.has_value()) << repeated.error().Message();
  EXPECT_EQ(repeated->RelayAddr, "b:2");
}

TEST(DiscoveryParse, Errors) {
  const std::string key(kServerKey);
  struct Case {
    std::string doc;
    std::string want;
  } cases[] = {
      {sign(goodBody() + ",\"extra\":1"), "parse discovery JSON: unknown field \"extra\""},
      {sign(goodBody("\"r:1\"", "8080.0")),
       "parse discovery JSON: cannot read number 8080.0 into integer field proxy_port"},
      {sign(goodBody("\"r:1\"", "\"8080\"")),
       "parse discovery JSON: cannot read JSON string into integer field proxy_port"},
      {sign(goodBody("\"r:1\"", "9223372036854775808")),
       "parse discovery JSON: cannot read number 9223372036854775808 into integer field proxy_port"},
      {sign(goodBody("5")), "parse discovery JSON: cannot read JSON number into string field relay"},
      {sign(goodBody("\"r:1\"", "-1")), "discovery proxy_port cannot be negative"},
      {sign(goodBody("null")), "discovery relay is required"},
      {sign(goodBody("\"r:1 \"")), "discovery relay contains invalid whitespace"},
      {sign(goodBody("\"r\\n:1\"")), "discovery relay contains invalid whitespace"},
      {sign(goodBody("\"\\u00a0r:1\"")), "discovery relay contains invalid whitespace"},
      {sign("\"version\":1,\"relay\":\"r:1\",\"server_pubkey\":\"" + key + "\\n\""),
       "discovery server_pubkey contains invalid whitespace"},
      {sign("\"version\":1,\"relay\":\"r:1\",\"server_pubkey\":\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\""),
       "discovery server_pubkey: key length 24, want 32"},
      {sign("\"version\":1,\"relay\":\"r:1\""), "discovery server_pubkey is required"},
      {sign("\"version\":2,\"relay\":\"r:1\",\"server_pubkey\":\"" + key + "\""),
       "unsupported discovery version 2"},
      {sign(goodBody(), "Signature"), "discovery signature is required"},
      {"null", "discovery JSON document must be an object"},
      {"[]", "parse discovery JSON: cannot read JSON array into the discovery document"},
      {"{} {}", "parse discovery JSON: trailing data"},
      {"{\"relay\":", "parse discovery JSON: unexpected end of JSON input"},
      // Tampering with a signed document.
      {[&] {
         auto d = sign(goodBody());
         d.replace(d.find("40000"), 5, "40001");
         return d;
       }(),
       "discovery signature verification failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(ParseDiscoveryConfig(c.doc, signingKey())), c.want) << c.doc;
  // The version is tested after the signature: an unsigned version 2 fails
  // on the signature.
  EXPECT_EQ(errorOf(ParseDiscoveryConfig("{\"version\":2}", signingKey())),
            "discovery signature is required");
  EXPECT_EQ(errorOf(ParseDiscoveryConfig(sign(goodBody()), base::Bytes(31))),
            "discovery signing public key length 31, want 32");
}

TEST(DiscoveryParse, SigningKeyText) {
  EXPECT_EQ(decodeDiscoverySigningPublicKey("").error().Message(),
            "discovery signing public key is required");
  EXPECT_EQ(decodeDiscoverySigningPublicKey("   ").error().Message(),
            "discovery signing public key length 0, want 32");
  EXPECT_EQ(decodeDiscoverySigningPublicKey("AAA").error().Message(),
            "decode discovery signing public key: illegal base64 data at input byte 0");
  EXPECT_EQ(decodeDiscoverySigningPublicKey(" " + std::string(kSigningKeyText) + "\n")->size(), 32u);
}

// The y coordinates of the eight points of small order, and the two
// non-canonical encodings among them (p and p + 1 for 0 and 1).
std::vector<base::Bytes> smallOrderKeys() {
  auto le = [](std::string_view hex) {
    base::Bytes b;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return b;
  };
  const base::Bytes ys[] = {
      le("0000000000000000000000000000000000000000000000000000000000000000"),
      le("0100000000000000000000000000000000000000000000000000000000000000"),
      le("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
      le("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"),
      le("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),
      le("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
      le("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
  };
  std::vector<base::Bytes> keys;
  for (const auto& y : ys) {
    keys.push_back(y);
    keys.push_back(y);
    keys.back()[31] |= 0x80;  // the other sign of x
  }
  return keys;
}

constexpr std::string_view kSmallOrderError =
    "discovery signing public key is a point of small order, which verifies forged signatures";

TEST(DiscoveryParse, SigningKeyOfSmallOrderIsRefused) {
  for (const auto& k : smallOrderKeys()) {
    SCOPED_TRACE(b64(k));
    auto decoded = decodeDiscoverySigningPublicKey(b64(k));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().Message(), kSmallOrderError);
    EXPECT_EQ(errorOf(ParseDiscoveryConfig(sign(goodBody()), k)), kSmallOrderError);
  }
  // The former built-in placeholder is one of them.
  EXPECT_EQ(decodeDiscoverySigningPublicKey("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=").error().Message(),
            kSmallOrderError);
}

// With a key of small order, a forger who knows nothing but the key gets a
// document through the signature check often: with the all-zero key, the
// signature (identity, 0) verifies whenever the document's hash is a
// multiple of 4. None of these attempts may be taken.
TEST(DiscoveryParse, ForgeryUnderASmallOrderKeyIsRefused) {
  const base::Bytes zeroKey(32, 0);
  base::Bytes sig(64, 0);
  sig[0] = 1;  // R: the identity point
  for (int port = 1; port <= 32; ++port) {
    const std::string doc = "{" + goodBody("\"evil.example:7000\"", std::to_string(port)) +
                            ",\"signature\":\"" + b64(sig) + "\"}";
    EXPECT_EQ(errorOf(ParseDiscoveryConfig(doc, zeroKey)), kSmallOrderError) << doc;
  }
}

TEST(DiscoveryStartup, WithoutASigningKeyStopsAtOnce) {
  // No retries: the key cannot get better by waiting.
  EXPECT_EQ(errorOf(loadDiscoveryConfigWithStartupRetry(base::Context::Background(),
                                                        "http://127.0.0.1:1/tarvosel.json", "")),
            "discovery signing public key is required");
  EXPECT_EQ(errorOf(loadDiscoveryConfigWithStartupRetry(base::Context::Background(),
                                                        "http://127.0.0.1:1/tarvosel.json",
                                                        "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")),
            kSmallOrderError);
}

TEST(DiscoverySettings, EnvironmentReplacesBuiltInsWhenNotEmpty) {
  unsetEnv("TARVOSEL_DISCOVERY_URL");
  unsetEnv("TARVOSEL_DISCOVERY_PUBLIC_KEY");
  const std::string url = DiscoveryURLSetting();
  const std::string key = DiscoverySigningPublicKeySetting();
  EXPECT_TRUE(url.starts_with("https://") && url.ends_with("/tarvosel.json")) << url;
  // No built-in key unless the build sets one, and then a usable one.
  EXPECT_TRUE(key.empty() || decodeDiscoverySigningPublicKey(key).has_value()) << key;
  setEnv("TARVOSEL_DISCOVERY_URL", "");
  setEnv("TARVOSEL_DISCOVERY_PUBLIC_KEY", "");
  EXPECT_EQ(DiscoveryURLSetting(), url);
  EXPECT_EQ(DiscoverySigningPublicKeySetting(), key);
  setEnv("TARVOSEL_DISCOVERY_URL", "http://127.0.0.1:8080/tarvosel.json");
  setEnv("TARVOSEL_DISCOVERY_PUBLIC_KEY", std::string(kSigningKeyText));
  EXPECT_EQ(DiscoveryURLSetting(), "http://127.0.0.1:8080/tarvosel.json");
  EXPECT_EQ(DiscoverySigningPublicKeySetting(), kSigningKeyText);
  unsetEnv("TARVOSEL_DISCOVERY_URL");
  unsetEnv("TARVOSEL_DISCOVERY_PUBLIC_KEY");
}

class DiscoveryRetry : public ::testing::Test {
 protected:
  tarvosel::test::ScopedLogCapture log_;
};

TEST_F(DiscoveryRetry, SucceedsOnThirdAttemptAfterTwoWaits) {
  base::FakeClock clock;
  std::atomic<int> calls = 0;
  DiscoveryLoader load = [&](const base::Context&) -> base::Result<DiscoveryConfig> {
    if (++calls < 3) return base::Fail(base::Error::New("connection refused"));
    return DiscoveryConfig{"r:1", "k", 1};
  };
  base::Result<DiscoveryConfig> got = base::Fail(base::Error::New("not run"));
  std::thread t([&] {
    got = loadDiscoveryConfigWithRetry(base::Context::Background(), std::chrono::seconds(120),
                                       std::chrono::seconds(5), load, clock);
  });
  for (int i = 0; i < 2; ++i) {
    clock.WaitForSleepers(1);
    clock.Advance(std::chrono::seconds(5));
    while (calls < i + 2) std::this_thread::yield();
  }
  t.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(log_->Lines(),
            (std::vector<std::string>{"discovery config attempt 1 failed: connection refused",
                                      "discovery config attempt 2 failed: connection refused",
                                      "discovery config loaded after 3 attempts"}));
}

TEST_F(DiscoveryRetry, FirstAttemptSuccessLogsNothingAndZeroTimeoutTriesOnce) {
  int calls = 0;
  DiscoveryLoader ok = [&](const base::Context&) -> base::Result<DiscoveryConfig> {
    ++calls;
    return DiscoveryConfig{};
  };
  EXPECT_TRUE(loadDiscoveryConfigWithRetry(base::Context::Background(), std::chrono::seconds(120),
                                           std::chrono::seconds(5), ok)
                  .has_value());
  DiscoveryLoader bad = [&](const base::Context&) -> base::Result<DiscoveryConfig> {
    ++calls;
    return base::Fail(base::Error::New("boom"));
  };
  auto r = loadDiscoveryConfigWithRetry(base::Context::Background(), base::Duration::zero(),
                                        std::chrono::seconds(5), bad);
  EXPECT_EQ(r.error().Message(), "boom");
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(log_->Lines().empty());
}

TEST_F(DiscoveryRetry, GivesUpAtTheDeadlineWithTheLastError) {
  base::FakeClock clock;
  std::atomic<int> calls = 0;
  DiscoveryLoader load = [&](const base::Context&) -> base::Result<DiscoveryConfig> {
    return base::Fail(base::Errorf("fetch failed %d", static_cast<int>(++calls)));
  };
  base::Result<DiscoveryConfig> got = DiscoveryConfig{};
  std::thread t([&] {
    got = loadDiscoveryConfigWithRetry(base::Context::Background(), std::chrono::seconds(120),
                                       std::chrono::seconds(5), load, clock);
  });
  // Attempts at 0, 5, ..., 115 s; the wait after the 24th ends at 120 s.
  for (int i = 0; i < 24; ++i) {
    clock.WaitForSleepers(1);
    clock.Advance(std::chrono::seconds(5));
    if (i < 23) {
      while (calls < i + 2) std::this_thread::yield();
    }
  }
  t.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "retry for 2m0s: fetch failed 24");
  EXPECT_EQ(calls, 24);
  EXPECT_EQ(log_->Lines().size(), 24u);
  EXPECT_EQ(log_->Lines().back(), "discovery config attempt 24 failed: fetch failed 24");
}

TEST_F(DiscoveryRetry, DeadlineCutsAnAttemptInFlight) {
  // Real time, kept short: the attempt blocks until its context ends.
  DiscoveryLoader load = [&](const base::Context& c) -> base::Result<DiscoveryConfig> {
    c.Wait();
    return base::Fail(base::Errorf("fetch x: %w", *c.Err()));
  };
  auto got = loadDiscoveryConfigWithRetry(base::Context::Background(), std::chrono::milliseconds(50),
                                          std::chrono::seconds(5), load);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "retry for 50ms: fetch x: context deadline exceeded");
  ASSERT_EQ(log_->Lines().size(), 1u);
}

// Fetches against a real local server.
class DiscoveryFetch : public ::testing::Test {
 protected:
  base::Result<DiscoveryConfig> load(const std::string& url,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    FetchOptions o;
    o.exchangeTimeout = timeout;
    o.caFile = caFile;
    return LoadDiscoveryConfig(base::Context::Background(), url, kSigningKeyText, o);
  }
  std::string caFile;
};

TEST_F(DiscoveryFetch, GetWithAcceptHeaderAndRedirects) {
  std::string doc = sign(goodBody());
  TestServer srv([&](const std::string& head) -> std::optional<std::string> {
    if (head.starts_with("GET /tarvosel.json ")) return HttpResponse200(doc);
    if (head.starts_with("GET /moved ")) {
      return "HTTP/1.1 302 Found\r\nLocation: /tarvosel.json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    if (head.starts_with("GET /loop ")) {
      return "HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  });
  auto cfg = load(srv.URL("/tarvosel.json"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->RelayAddr, "relay.example:7000");
  auto head = srv.Requests().at(0);
  EXPECT_NE(head.find("\r\nAccept: application/json\r\n"), std::string::npos) << head;

  auto moved = load(srv.URL("/moved"));
  ASSERT_TRUE(moved.has_value()) << moved.error().Message();
  EXPECT_NE(srv.Requests().back().find("\r\nAccept: application/json\r\n"), std::string::npos);

  auto loop = load(srv.URL("/loop"));
  ASSERT_FALSE(loop.has_value());
  EXPECT_TRUE(loop.error().Message().starts_with("fetch " + srv.URL("/loop") + ": "))
      << loop.error().Message();
  EXPECT_EQ(srv.Requests().size(), 3u + 11u);  // the first and ten redirects, then refused

  EXPECT_EQ(errorOf(load(srv.URL("/missing"))), "fetch " + srv.URL("/missing") + ": HTTP 404 Not Found");
}

TEST_F(DiscoveryFetch, StatusOtherThan200) {
  std::string doc = sign(goodBody());
  for (std::string status : {"204 No Content", "206 Partial Content", "304 Not Modified", "500 Oops"}) {
    TestServer srv([&](const std::string&) -> std::optional<std::string> {
      std::string body = status.starts_with("206") ? doc : "";
      return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n\r\n" + body;
    });
    EXPECT_EQ(errorOf(load(srv.URL("/tarvosel.json"))),
              "fetch " + srv.URL("/tarvosel.json") + ": HTTP " + status);
  }
}

TEST_F(DiscoveryFetch, SizeLimit) {
  std::string doc = sign(goodBody());
  std::string exact = doc + std::string(discoveryMaxBytes - doc.size(), ' ');
  std::string over = exact + " ";
  TestServer srv([&](const std::string& head) -> std::optional<std::string> {
    if (head.starts_with("GET /exact ")) return HttpResponse200(exact);
    // No length given: the reader must stop by itself.
    return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + over + std::string(100000, ' ');
  });
  TestServer cut([&](const std::string&) -> std::optional<std::string> {
    return "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + doc.substr(0, 10);
  });
  auto shortBody = load(cut.URL("/tarvosel.json"));
  ASSERT_FALSE(shortBody.has_value());
  EXPECT_TRUE(shortBody.error().Message().starts_with("read " + cut.URL("/tarvosel.json") + ": "))
      << shortBody.error().Message();
  auto ok = load(srv.URL("/exact"));
  EXPECT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(errorOf(load(srv.URL("/over"))),
            "read " + srv.URL("/over") + ": config exceeds 16384 bytes");
}

TEST_F(DiscoveryFetch, SlowAndRefusedServers) {
  if (RunningUnderWine()) {
    GTEST_SKIP() << "Wine's WinHTTP neither keeps the receive time limit nor ends a blocked call "
                    "when its handle is closed; Windows does both";
  }
  TestServer silent([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  auto slow = load(silent.URL("/tarvosel.json"), std::chrono::milliseconds(200));
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(slow.error().Message().starts_with("fetch " + silent.URL("/tarvosel.json") + ": "))
      << slow.error().Message();

  int port;
  {
    TestServer gone([](const std::string&) { return std::optional<std::string>(""); });
    port = gone.Port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/tarvosel.json";
  auto refused = load(url);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Message().starts_with("fetch " + url + ": ")) << refused.error().Message();

  // Cancelling the caller's context ends a fetch in flight at once.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&, c = cancel] {
    while (silent.Requests().size() < 2) std::this_thread::yield();
    c();
  });
  auto cut = LoadDiscoveryConfig(ctx, silent.URL("/tarvosel.json"), kSigningKeyText);
  canceller.join();
  EXPECT_EQ(errorOf(cut), "fetch " + silent.URL("/tarvosel.json") + ": context canceled");
}

TEST_F(DiscoveryFetch, ChecksBeforeNetworkAndHidesCredentials) {
  EXPECT_EQ(errorOf(LoadDiscoveryConfig(base::Context::Background(), "", kSigningKeyText)),
            "discovery URL is required");
  EXPECT_EQ(errorOf(LoadDiscoveryConfig(base::Context::Background(), "http://127.0.0.1:1/x", "")),
            "discovery signing public key is required");
  EXPECT_EQ(errorOf(LoadDiscoveryConfig(base::Context::Background(), "ftp://h/x", kSigningKeyText)),
            "create request: unsupported URL \"ftp://h/x\": invalid URL");
  auto malformed = LoadDiscoveryConfig(base::Context::Background(), "http://[::1/x", kSigningKeyText);
  ASSERT_FALSE(malformed.has_value());
  EXPECT_TRUE(malformed.error().Message().starts_with("create request: ")) << malformed.error().Message();

  TestServer srv([](const std::string&) -> std::optional<std::string> {
    return "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
  });
  std::string url = "http://alice:hunter2@127.0.0.1:" + std::to_string(srv.Port()) + "/x";
  auto r = load(url);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "fetch http://xxxxx@127.0.0.1:" + std::to_string(srv.Port()) + "/x: HTTP 403 Forbidden");
  EXPECT_EQ(RedactURL("https://u:p@h/a@b"), "https://xxxxx@h/a@b");
  EXPECT_EQ(RedactURL("https://h/a@b"), "https://h/a@b");
}

TEST_F(DiscoveryFetch, HttpsVerifiesTheServer) {
#ifdef _WIN32
  GTEST_SKIP() << "WinHTTP trusts only the system's roots; the test authority cannot be added "
                  "without changing the machine's trust store";
#endif
  std::string dir = TRAYRELAY_TESTDATA;
  std::string doc = sign(goodBody());
  TestServer srv([&](const std::string&) -> std::optional<std::string> { return HttpResponse200(doc); },
                 dir + "/server.pem", dir + "/server.key");
  // Trusted only through the test authority.
  caFile = dir + "/ca.pem";
  auto cfg = load(srv.URL("/tarvosel.json"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->RelayAddr, "relay.example:7000");
  auto byName = load(srv.URL("/tarvosel.json", "localhost"));
  EXPECT_TRUE(byName.has_value()) << byName.error().Message();

  // The system's roots do not know the test authority.
  caFile.clear();
  auto untrusted = load(srv.URL("/tarvosel.json"));
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().Message().starts_with("fetch " + srv.URL("/tarvosel.json") + ": "))
      << untrusted.error().Message();
  EXPECT_EQ(srv.Requests().size(), 2u);  // the refused handshake never got to a request
}

}  // namespace
}  // namespace tarvosel::trayrelay
