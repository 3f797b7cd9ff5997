/*
 * Builds the GF(2^8) log, antilog and full multiplication tables once, then uses them for row
 * operations, Gauss-Jordan inversion and the coding matrix. New derives the systematic matrix from
 * a Vandermonde matrix. Encode and EncodeAdd accumulate parity through MulAddRow. ReconstructData
 * inverts the rows of the surviving shards to rebuild lost data shards.
 */
#include "internal/kcp/reedsolomon.h"

#include <array>
#include <cstring>

#include "internal/base/format.h"

namespace tarvosel::kcp {

namespace {

constexpr unsigned kPoly = 0x11D;

struct Tables {
  // Twice 255 long so that exp[log a + log b] needs no reduction: the largest index is 254 + 254 =
  // 508.
  std::array<std::uint8_t, 512> exp{};
  std::array<int, 256> log{};
  // mul[a][b]: 64 KiB, so coding a byte is one load. The row of a fixed
  // coefficient stays in L1 while a shard is coded.
  std::array<std::array<std::uint8_t, 256>, 256> mul{};

  Tables() {
    unsigned x = 1;
    // Steps x through the 255 powers of the generator 2, reducing by the polynomial whenever bit 8
    // is set. log is the inverse of exp on the nonzero bytes.
    for (int i = 0; i < 255; ++i) {
      exp[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(x);
      log[x] = i;
      x <<= 1;
      if (x & 0x100) x ^= kPoly;
    }
    for (int i = 255; i < 512; ++i) exp[static_cast<std::size_t>(i)] = exp[static_cast<std::size_t>(i - 255)];
    log[0] = -1;
    for (int a = 0; a < 256; ++a) {
      for (int b = 0; b < 256; ++b) {
        mul[static_cast<std::size_t>(a)][static_cast<std::size_t>(b)] =
            (a == 0 || b == 0) ? 0 : exp[static_cast<std::size_t>(log[static_cast<std::size_t>(a)] + log[static_cast<std::size_t>(b)])];
      }
    }
  }
};

const Tables& T() {
  // Built once, on first call. C++ makes concurrent first calls wait for that single construction.
  static const Tables t;
  return t;
}

// Computes a to the power n through logarithms, e.g. Exp(2, 3) = exp[1*3] = 8. n == 0 gives 1 even
// for a == 0, so Vandermonde row 0 is 1, 0, 0, ...
std::uint8_t Exp(std::uint8_t a, int n) {
  if (n == 0) return 1;
  if (a == 0) return 0;
  int l = (T().log[a] * n) % 255;
  return T().exp[static_cast<std::size_t>(l)];
}

}  // namespace

namespace gf {

std::uint8_t Mul(std::uint8_t a, std::uint8_t b) { return T().mul[a][b]; }

// 1/a is 2^(255 - log a); e.g. Inv(1) = exp[255 % 255] = exp[0] = 1. The caller must pass a
// nonzero a.
std::uint8_t Inv(std::uint8_t a) {
  return T().exp[static_cast<std::size_t>((255 - T().log[a]) % 255)];
}

void MulAddRow(std::uint8_t c, const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  // A coefficient of zero adds nothing, and one is a plain XOR, done eight bytes per step through
  // memcpy so unaligned pointers work.
  if (c == 0) return;
  if (c == 1) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t a, b;
      std::memcpy(&a, src + i, 8);
      std::memcpy(&b, dst + i, 8);
      b ^= a;
      std::memcpy(dst + i, &b, 8);
    }
    for (; i < n; ++i) dst[i] ^= src[i];
    return;
  }
  const std::uint8_t* row = T().mul[c].data();
  std::size_t i = 0;
  // Eight lookups per step, gathered into one 64-bit store: the loads are
  // independent, so they overlap instead of waiting on each other's stores.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v = std::uint64_t{row[src[i]]} | (std::uint64_t{row[src[i + 1]]} << 8) |
                      (std::uint64_t{row[src[i + 2]]} << 16) | (std::uint64_t{row[src[i + 3]]} << 24) |
                      (std::uint64_t{row[src[i + 4]]} << 32) | (std::uint64_t{row[src[i + 5]]} << 40) |
                      (std::uint64_t{row[src[i + 6]]} << 48) | (std::uint64_t{row[src[i + 7]]} << 56);
    std::uint64_t d;
    std::memcpy(&d, dst + i, 8);
    d ^= v;
    std::memcpy(dst + i, &d, 8);
  }
  for (; i < n; ++i) dst[i] ^= row[src[i]];
}

}  // namespace gf

bool InvertMatrix(std::vector<std::uint8_t>& m, int n) {
  const auto N = static_cast<std::size_t>(n);
  // Gauss-Jordan on [m | I].
  std::vector<std::uint8_t> inv(N * N, 0);
  for (std::size_t i = 0; i < N; ++i) inv[i * N + i] = 1;
  for (std::size_t col = 0; col < N; ++col) {
    // Takes the first row at or below col with a nonzero entry in this column. If there is none,
    // the matrix is singular, and m is left partly reduced.
    std::size_t piv = col;
    while (piv < N && m[piv * N + col] == 0) ++piv;
    if (piv == N) return false;
    if (piv != col) {
      for (std::size_t k = 0; k < N; ++k) {
        std::swap(m[piv * N + k], m[col * N + k]);
        std::swap(inv[piv * N + k], inv[col * N + k]);
      }
    }
    std::uint8_t s = gf::Inv(m[col * N + col]);
    for (std::size_t k = 0; k < N; ++k) {
      m[col * N + k] = gf::Mul(m[col * N + k], s);
      inv[col * N + k] = gf::Mul(inv[col * N + k], s);
    }
    for (std::size_t r = 0; r < N; ++r) {
      if (r == col) continue;
      std::uint8_t f = m[r * N + col];
      if (f == 0) continue;
      for (std::size_t k = 0; k < N; ++k) {
        // Subtraction is XOR in GF(2^8), so this clears column col in row r.
        m[r * N + k] ^= gf::Mul(f, m[col * N + k]);
        inv[r * N + k] ^= gf::Mul(f, inv[col * N + k]);
      }
    }
  }
  m = std::move(inv);
  return true;
}

base::Result<ReedSolomon> ReedSolomon::New(int data, int parity) {
  if (data < 1 || parity < 1 || data + parity > 256) {
    return base::Fail(base::Errorf("reedsolomon: invalid shard counts %d+%d", data, parity));
  }
  const auto D = static_cast<std::size_t>(data);
  const auto R = static_cast<std::size_t>(data + parity);
  // V[r][c] = r^c. Each r fits a byte because there are at most 256 rows.
  std::vector<std::uint8_t> v(R * D);
  for (std::size_t r = 0; r < R; ++r) {
    for (std::size_t c = 0; c < D; ++c) v[r * D + c] = Exp(static_cast<std::uint8_t>(r), static_cast<int>(c));
  }
  std::vector<std::uint8_t> top(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(D * D));
  if (!InvertMatrix(top, data)) return base::Fail(base::Errorf("reedsolomon: singular matrix"));
  // m = V * inverse(top), so its first data rows are the identity. For data 2, parity 1: V =
  // [1,0],[1,1],[1,2], top is its own inverse, and the parity row becomes [3,2].
  std::vector<std::uint8_t> m(R * D, 0);
  for (std::size_t r = 0; r < R; ++r) {
    for (std::size_t c = 0; c < D; ++c) {
      std::uint8_t s = 0;
      for (std::size_t k = 0; k < D; ++k) s ^= gf::Mul(v[r * D + k], top[k * D + c]);
      m[r * D + c] = s;
    }
  }
  return ReedSolomon(data, parity, std::move(m));
}

void ReedSolomon::Encode(const std::uint8_t* const* data, std::uint8_t* const* parity,
                         std::size_t n) const {
  // Parity is zeroed first because EncodeAdd only accumulates.
  for (int j = 0; j < parity_; ++j) std::memset(parity[j], 0, n);
  for (int c = 0; c < data_; ++c) EncodeAdd(c, data[c], n, parity);
}

void ReedSolomon::EncodeAdd(int c, const std::uint8_t* shard, std::size_t n,
                            std::uint8_t* const* parity) const {
  for (int j = 0; j < parity_; ++j) gf::MulAddRow(Coef(data_ + j, c), shard, parity[j], n);
}

base::Status ReedSolomon::ReconstructData(std::uint8_t* const* shards, const bool* present,
                                          std::size_t n) const {
  const auto D = static_cast<std::size_t>(data_);
  std::vector<int> rows;
  rows.reserve(D);
  // Takes the first `data` present shards in index order, so surviving data shards are chosen
  // ahead of parity.
  for (int i = 0; i < TotalShards() && rows.size() < D; ++i) {
    if (present[i]) rows.push_back(i);
  }
  if (rows.size() < D) return base::Fail(base::Errorf("reedsolomon: too few shards"));
  bool anyMissing = false;
  for (int c = 0; c < data_; ++c) anyMissing |= !present[c];
  // With every data shard present, nothing is rebuilt, even if parity shards are missing.
  if (!anyMissing) return {};
  std::vector<std::uint8_t> sub(D * D);
  for (std::size_t k = 0; k < D; ++k) {
    for (std::size_t c = 0; c < D; ++c) sub[k * D + c] = Coef(rows[k], static_cast<int>(c));
  }
  // sub maps the data to the chosen shards, and its inverse maps those shards back to the data.
  if (!InvertMatrix(sub, data_)) return base::Fail(base::Errorf("reedsolomon: singular sub-matrix"));
  for (std::size_t d = 0; d < D; ++d) {
    if (present[d]) continue;
    std::uint8_t* out = shards[d];
    std::memset(out, 0, n);
    // Row d of the inverse combines the chosen shards into data shard d. Since d is missing, it is
    // never among rows, so out is never also a source.
    for (std::size_t k = 0; k < D; ++k) gf::MulAddRow(sub[d * D + k], shards[rows[k]], out, n);
  }
  return {};
}

}  // namespace tarvosel::kcp
