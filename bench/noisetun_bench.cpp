// Sealing and opening one full transport payload (1322 bytes, the KCP MTU),
// the per-datagram cost of the tunnel. Compare with
// `openssl speed -evp chacha20-poly1305 -bytes 1350`.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "internal/noisetun/peer.h"

using namespace tarvosel;

namespace {

constexpr std::size_t payloadSize = 1322;

struct peers {
  std::unique_ptr<noisetun::securePeer> client, server;
  peers() {
    noisetun::Key k1{}, k2{};
    k1.fill(1);
    k2.fill(2);
    client = noisetun::newPeer(std::make_unique<noisetun::CipherState>(k1),
                               std::make_unique<noisetun::CipherState>(k2), k2, "");
    server = noisetun::newPeer(std::make_unique<noisetun::CipherState>(k2),
                               std::make_unique<noisetun::CipherState>(k1), k1, "c");
  }
};

void BM_Seal(benchmark::State& state) {
  peers p;
  base::Bytes pt(payloadSize, 0x5a);
  for (auto _ : state) {
    auto d = p.client->seal(pt);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payloadSize));
}
BENCHMARK(BM_Seal);

void BM_Open(benchmark::State& state) {
  peers p;
  base::Bytes pt(payloadSize, 0x5a);
  for (auto _ : state) {
    state.PauseTiming();
    auto d = p.client->seal(pt);
    state.ResumeTiming();
    auto out = p.server->open(*d);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payloadSize));
}
BENCHMARK(BM_Open);

// The round a datagram makes: sealed on one side, opened on the other.
void BM_SealOpen(benchmark::State& state) {
  peers p;
  base::Bytes pt(payloadSize, 0x5a);
  for (auto _ : state) {
    auto d = p.client->seal(pt);
    auto out = p.server->open(*d);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payloadSize));
}
BENCHMARK(BM_SealOpen);

// The receive path without allocation, as clientConn runs it.
void BM_SealOpenInPlace(benchmark::State& state) {
  peers p;
  base::Bytes pt(payloadSize, 0x5a);
  base::Bytes d(payloadSize + noisetun::transportOverhead);
  for (auto _ : state) {
    (void)p.client->sealInto(pt, d);
    auto n = p.server->openInPlace(d);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payloadSize));
}
BENCHMARK(BM_SealOpenInPlace);

// Yardsticks straight on OpenSSL, same payload. StreamOnly is what
// `openssl speed -evp` measures: encryption with no per-message nonce, AAD,
// finalisation or tag. PerMessage adds those, the least any sealed datagram
// costs through EVP; the gap between it and BM_Seal is our own overhead.
void BM_OpenSSLStreamOnly(benchmark::State& state) {
  unsigned char key[32] = {1}, iv[12] = {0};
  base::Bytes in(payloadSize, 0x5a), out(payloadSize + 16);
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(ctx, c, key, iv, nullptr);
  int len = 0;
  for (auto _ : state) {
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(c);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payloadSize));
}
BENCHMARK(BM_OpenSSLStreamOnly);

void BM_OpenSSLPerMessage(benchmark::State& state) {
  unsigned char key[32] = {1}, iv[12] = {0}, ad[12] = {3};
  base::Bytes in(payloadSize, 0x5a), out(payloadSize + 16);
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(ctx, c, key, iv, nullptr);
  int len = 0;
  std::uint64_t n = 0;
  for (auto _ : state) {
    std::memcpy(iv + 4, &n, 8);
    ++n;
    EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv, nullptr);
    EVP_EncryptUpdate(ctx, nullptr, &len, ad, sizeof ad);
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + payloadSize);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(c);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payloadSize));
}
BENCHMARK(BM_OpenSSLPerMessage);

}  // namespace
