// Reed-Solomon erasure coding over GF(2^8), the code the relay's error
// correction uses.
//
// Wire (must match the relay): reduction polynomial x^8+x^4+x^3+x^2+1
// (0x11D), generator 2. The (data+parity) x data coding matrix is
// V x (top data x data part of V)^-1 with the Vandermonde matrix
// V[r][c] = r^c (0^0 = 1), so its first rows are the identity (data shards
// go out unchanged) and any `data` of the shards rebuild the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal/base/error.h"

namespace tarvosel::kcp {

namespace gf {
std::uint8_t Mul(std::uint8_t a, std::uint8_t b);
std::uint8_t Inv(std::uint8_t a);  // a != 0
// dst[i] ^= c * src[i] for i < n.
void MulAddRow(std::uint8_t c, const std::uint8_t* src, std::uint8_t* dst, std::size_t n);
}  // namespace gf

class ReedSolomon {
 public:
  // data >= 1, parity >= 1, data + parity <= 256.
  static base::Result<ReedSolomon> New(int data, int parity);

  int DataShards() const { return data_; }
  int ParityShards() const { return parity_; }
  int TotalShards() const { return data_ + parity_; }
  // The coding matrix entry for shard row r (0 .. total-1), data column c.
  std::uint8_t Coef(int row, int col) const { return m_[static_cast<std::size_t>(row * data_ + col)]; }

  // parity[j][0..n) = sum over c of Coef(data+j, c) * data[c][0..n).
  void Encode(const std::uint8_t* const* data, std::uint8_t* const* parity, std::size_t n) const;
  // Adds data shard c's contribution to every parity shard: the sender codes
  // a group packet by packet and keeps no copies of the data. Bytes of a
  // shorter shard beyond its end are zero and contribute nothing.
  void EncodeAdd(int c, const std::uint8_t* shard, std::size_t n, std::uint8_t* const* parity) const;

  // shards[0..total) each n bytes; present[i] says which hold data. Rebuilds
  // the missing data shards in place from the first `data` present shards
  // (parity shards are not rebuilt). Fails when fewer than `data` are
  // present.
  base::Status ReconstructData(std::uint8_t* const* shards, const bool* present, std::size_t n) const;

 private:
  ReedSolomon(int data, int parity, std::vector<std::uint8_t> m)
      : data_(data), parity_(parity), m_(std::move(m)) {}
  int data_ = 0;
  int parity_ = 0;
  std::vector<std::uint8_t> m_;  // total x data, row-major
};

// Inverts the n x n matrix m (row-major) in place; false when singular.
bool InvertMatrix(std::vector<std::uint8_t>& m, int n);

}  // namespace tarvosel::kcp
