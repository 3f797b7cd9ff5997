#include "internal/trayrelay/services/discovery.h"

#include <algorithm>
#include <cstdlib>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/utf8.h"
#include "internal/noisetun/keys.h"
#include "internal/base/base64.h"
#include "internal/signedjson/json.h"
#include "internal/signedjson/signedjson.h"

#ifndef TARVOSEL_DISCOVERY_URL
#define TARVOSEL_DISCOVERY_URL "https://discovery.invalid/tarvosel.json"
#endif
// No built-in signing key unless the build sets one: without a key the
// start-up stops rather than trusting a placeholder.
#ifndef TARVOSEL_DISCOVERY_PUBLIC_KEY
#define TARVOSEL_DISCOVERY_PUBLIC_KEY ""
#endif

namespace tarvosel::trayrelay {
namespace {

using signedjson::Kind;

// Member names match exactly or under simple case folding. The field names
// are ASCII; the only non-ASCII letters that fold onto ASCII ones are the
// long s (U+017F, to s) and the Kelvin sign (U+212A, to k).
bool foldEqual(std::string_view name, std::string_view field) {
  std::size_t j = 0;
  while (!name.empty()) {
    auto [r, n] = base::utf8::Decode(name);
    name.remove_prefix(n);
    if (r >= 'A' && r <= 'Z') r += 'a' - 'A';
    if (r == 0x17F) r = 's';
    if (r == 0x212A) r = 'k';
    if (j >= field.size()) return false;
    char f = field[j++];
    char32_t fl = (f >= 'A' && f <= 'Z') ? static_cast<char32_t>(f + ('a' - 'A')) : static_cast<char32_t>(f);
    if (r != fl) return false;
  }
  return j == field.size();
}

enum class Field { kVersion, kRelay, kServerPubkey, kProxyPort, kSignature };

struct FieldName {
  std::string_view json;
  Field field;
};
constexpr FieldName kFields[] = {
    {"version", Field::kVersion},     {"relay", Field::kRelay},
    {"server_pubkey", Field::kServerPubkey}, {"proxy_port", Field::kProxyPort},
    {"signature", Field::kSignature},
};

std::optional<Field> matchField(std::string_view name) {
  for (const auto& f : kFields) {
    if (name == f.json) return f.field;
  }
  for (const auto& f : kFields) {
    if (foldEqual(name, f.json)) return f.field;
  }
  return std::nullopt;
}

base::Result<std::int64_t> integerLiteral(std::string_view text, std::string_view member) {
  auto typeErr = [&] {
    return base::Errorf("cannot read number %s into integer field %s", text, member);
  };
  std::string_view digits = text;
  bool neg = !digits.empty() && digits[0] == '-';
  if (neg) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(),
                                     [](char c) { return c >= '0' && c <= '9'; })) {
    return base::Fail(typeErr());
  }
  // Accumulate negatively so that the most negative int64 fits.
  std::int64_t v = 0;
  constexpr std::int64_t kMin = INT64_MIN;
  for (char c : digits) {
    int d = c - '0';
    if (v < (kMin + d) / 10) return base::Fail(typeErr());
    v = v * 10 - d;
  }
  if (!neg) {
    if (v == kMin) return base::Fail(typeErr());
    v = -v;
  }
  return v;
}

// The y coordinates (little-endian, sign bit clear) of the eight Ed25519
// points of small order: 0 (order 4), 1 (the identity), p - 1 (order 2), the
// two of order 8, and p and p + 1, the non-canonical forms of 0 and 1. With
// such a key the signature check passes for a forger's document at least one
// time in eight, so it is no key at all.
constexpr std::uint8_t kSmallOrderY[][32] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
};

// Either sign of x: the top bit of the last byte is left out of the
// comparison.
bool hasSmallOrder(base::ByteSpan key) {
  if (key.size() != 32) return false;
  for (const auto& y : kSmallOrderY) {
    if (std::equal(key.begin(), key.end() - 1, y) && (key.back() & 0x7f) == y[31]) return true;
  }
  return false;
}

// The checks every use of the signing key makes before trusting it.
base::Status checkSigningPublicKey(base::ByteSpan key) {
  if (key.size() != signedjson::kPublicKeySize) {
    return base::Fail(base::Errorf("discovery signing public key length %d, want %d", key.size(),
                                   signedjson::kPublicKeySize));
  }
  if (hasSmallOrder(key)) {
    return base::Fail(base::Error::New(
        "discovery signing public key is a point of small order, which verifies forged signatures"));
  }
  return {};
}

base::Status checkWhitespace(const std::string& v, std::string_view what) {
  if (base::TrimSpace(v) != v || v.find_first_of("\r\n") != std::string::npos) {
    return base::Fail(base::Errorf("discovery %s contains invalid whitespace", what));
  }
  return {};
}

}  // namespace

base::Result<DiscoveryDocument> decodeDiscoveryDocument(std::string_view data) {
  std::size_t used = 0;
  auto parsed = signedjson::ReadValue(data, &used);
  if (!parsed) return base::Fail(base::Errorf("parse discovery JSON: %w", parsed.error()));
  DiscoveryDocument doc;
  const auto& root = parsed->root();
  std::optional<base::Error> first;
  if (root.kind != Kind::kNull && root.kind != Kind::kObject) {
    first = base::Errorf("cannot read JSON %s into the discovery document",
                         signedjson::KindName(root.kind));
  }
  if (root.kind == Kind::kObject) {
    for (const auto& m : root.members) {
      const auto& v = parsed->at(m.value);
      auto field = matchField(m.name);
      if (!field) {
        first = base::Errorf("unknown field %q", m.name);
        break;
      }
      // null leaves a field as it was.
      if (v.kind == Kind::kNull) continue;
      bool isInt = *field == Field::kVersion || *field == Field::kProxyPort;
      if (isInt) {
        if (v.kind != Kind::kNumber) {
          first = base::Errorf("cannot read JSON %s into integer field %s",
                               signedjson::KindName(v.kind), m.name);
          break;
        }
        auto n = integerLiteral(v.text, m.name);
        if (!n) {
          first = n.error();
          break;
        }
        (*field == Field::kVersion ? doc.Version : doc.ProxyPort) = *n;
      } else {
        if (v.kind != Kind::kString) {
          first = base::Errorf("cannot read JSON %s into string field %s",
                               signedjson::KindName(v.kind), m.name);
          break;
        }
        std::string& dst = *field == Field::kRelay          ? doc.Relay
                           : *field == Field::kServerPubkey ? doc.ServerPubkey
                                                            : doc.Signature;
        dst = v.text;
      }
    }
  }
  if (first) return base::Fail(base::Errorf("parse discovery JSON: %w", *first));
  if (!signedjson::OnlyWhitespace(data.substr(used))) {
    return base::Fail(base::Error::New("parse discovery JSON: trailing data"));
  }
  return doc;
}

base::Status validateDiscoveryDocument(const DiscoveryDocument& doc,
                                       base::ByteSpan signingPublicKey) {
  if (auto k = checkSigningPublicKey(signingPublicKey); !k) return k;
  if (doc.Version != 1) return base::Fail(base::Errorf("unsupported discovery version %d", doc.Version));
  if (doc.Relay.empty()) return base::Fail(base::Error::New("discovery relay is required"));
  if (auto r = checkWhitespace(doc.Relay, "relay"); !r) return r;
  if (doc.ServerPubkey.empty()) {
    return base::Fail(base::Error::New("discovery server_pubkey is required"));
  }
  if (auto r = checkWhitespace(doc.ServerPubkey, "server_pubkey"); !r) return r;
  if (auto k = noisetun::DecodeKey(doc.ServerPubkey); !k) {
    return base::Fail(base::Errorf("discovery server_pubkey: %w", k.error()));
  }
  if (doc.ProxyPort < 0) return base::Fail(base::Error::New("discovery proxy_port cannot be negative"));
  return {};
}

base::Result<base::Bytes> decodeDiscoverySigningPublicKey(std::string_view s) {
  if (s.empty()) return base::Fail(base::Error::New("discovery signing public key is required"));
  auto key = base::DecodeBase64(base::TrimSpace(s));
  if (!key) return base::Fail(base::Errorf("decode discovery signing public key: %w", key.error()));
  if (auto k = checkSigningPublicKey(*key); !k) return base::Fail(k.error());
  return key;
}

base::Result<DiscoveryConfig> ParseDiscoveryConfig(std::string_view data,
                                                   base::ByteSpan signingPublicKey) {
  auto doc = decodeDiscoveryDocument(data);
  if (!doc) return base::Fail(doc.error());
  // A key that is no key (wrong length, small order) must never reach the
  // signature check.
  if (auto k = checkSigningPublicKey(signingPublicKey); !k) return base::Fail(k.error());
  if (auto v = signedjson::Verify(data, signingPublicKey); !v) {
    return base::Fail(base::Errorf("discovery %w", v.error()));
  }
  if (auto v = validateDiscoveryDocument(*doc, signingPublicKey); !v) return base::Fail(v.error());
  return DiscoveryConfig{doc->Relay, doc->ServerPubkey, doc->ProxyPort};
}

base::Result<DiscoveryConfig> LoadDiscoveryConfig(const base::Context& ctx,
                                                  std::string_view discoveryURL,
                                                  std::string_view signingPublicKey,
                                                  const FetchOptions& opts) {
  if (discoveryURL.empty()) return base::Fail(base::Error::New("discovery URL is required"));
  auto key = decodeDiscoverySigningPublicKey(signingPublicKey);
  if (!key) return base::Fail(key.error());

  // Messages name the URL without any credentials it may carry.
  std::string shown = RedactURL(discoveryURL);
  HttpRequest req;
  req.url = std::string(discoveryURL);
  req.headers = {{"Accept", "application/json"}};
  req.timeout = opts.exchangeTimeout;
  req.maxRedirects = 10;
  req.maxBody = discoveryMaxBytes;
  req.caFile = opts.caFile;
  std::unique_ptr<HttpGetter> own;
  HttpGetter* getter = opts.getter;
  if (!getter) {
    own = NewHttpGetter();
    getter = own.get();
  }
  auto resp = getter->Get(ctx, req);
  if (!resp) {
    if (resp.error().Is(ErrInvalidURL)) {
      return base::Fail(base::Errorf("create request: %w", resp.error()));
    }
    return base::Fail(base::Errorf("fetch %s: %w", shown, resp.error()));
  }
  if (resp->status != 200) {
    return base::Fail(base::Errorf("fetch %s: HTTP %s", shown, resp->statusText));
  }
  if (resp->readError) return base::Fail(base::Errorf("read %s: %w", shown, *resp->readError));
  if (resp->body.size() > discoveryMaxBytes) {
    return base::Fail(base::Errorf("read %s: config exceeds %d bytes", shown, discoveryMaxBytes));
  }
  return ParseDiscoveryConfig(resp->body, *key);
}

base::Result<DiscoveryConfig> loadDiscoveryConfigWithRetry(const base::Context& ctx,
                                                           base::Duration timeout,
                                                           base::Duration interval,
                                                           const DiscoveryLoader& load,
                                                           const base::Clock& clock) {
  if (timeout <= base::Duration::zero()) return load(ctx);
  const auto deadline = clock.Steady() + timeout;
  auto [dctx, cancel] = base::Context::WithTimeout(ctx, timeout);
  const base::Duration wait = interval > base::Duration::zero() ? interval : std::chrono::seconds(1);
  for (int attempt = 1;; ++attempt) {
    auto r = load(dctx);
    if (r) {
      if (attempt > 1) base::Logf("discovery config loaded after %d attempts", attempt);
      cancel();
      return r;
    }
    base::Logf("discovery config attempt %d failed: %v", attempt, r.error());
    auto next = clock.Steady() + wait;
    bool timerFired = clock.SleepUntil(dctx, std::min(next, deadline));
    if (!timerFired || dctx.Done() || clock.Steady() >= deadline) {
      cancel();
      return base::Fail(base::Errorf("retry for %s: %w", timeout, r.error()));
    }
  }
}

base::Result<DiscoveryConfig> loadDiscoveryConfigWithStartupRetry(
    const base::Context& ctx, const std::string& discoveryURL,
    const std::string& signingPublicKey) {
  // A missing or unusable key will not get better by waiting: stop at once.
  if (auto k = decodeDiscoverySigningPublicKey(signingPublicKey); !k) return base::Fail(k.error());
  std::string url = discoveryURL;
  std::string key = signingPublicKey;
  return loadDiscoveryConfigWithRetry(
      ctx, discoveryStartupRetryTimeout, discoveryStartupRetryInterval,
      [url, key](const base::Context& c) { return LoadDiscoveryConfig(c, url, key); });
}

namespace {
std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : std::string(fallback);
}
}  // namespace

std::string DiscoveryURLSetting() { return envOr("TARVOSEL_DISCOVERY_URL", TARVOSEL_DISCOVERY_URL); }

std::string DiscoverySigningPublicKeySetting() {
  return envOr("TARVOSEL_DISCOVERY_PUBLIC_KEY", TARVOSEL_DISCOVERY_PUBLIC_KEY);
}

}  // namespace tarvosel::trayrelay
