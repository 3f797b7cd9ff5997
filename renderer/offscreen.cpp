/*
 * Turns the TARVOSEL_OVERLAY_MONITOR variable into a monitor size and DPI, and writes
 * premultiplied BGRA pixels as a PNG without a compression library. The writer unpremultiplies the
 * pixels into RGBA scanlines and wraps them in a zlib stream of stored deflate blocks ended by an
 * Adler-32 checksum. It then frames that stream with the PNG signature and IHDR, IDAT and IEND
 * chunks, each sealed by Crc32.
 */
#include "renderer/offscreen.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace tarvosel::overlay {

OffscreenMonitor OffscreenMonitorFromEnv() {
  OffscreenMonitor m;
  if (const char* v = std::getenv("TARVOSEL_OVERLAY_MONITOR")) {
    int w = 0, h = 0;
    unsigned dpi = 0;
    // All three fields must convert and lie in range, else the defaults stay; sscanf ignores
    // anything after the DPI, so "2560x1440@144 extra" still gives 2560 x 1440 at 144.
    if (std::sscanf(v, "%dx%d@%u", &w, &h, &dpi) == 3 && w > 0 && h > 0 && w <= 16384 &&
        h <= 16384 && dpi >= 48 && dpi <= 960) {
      m = OffscreenMonitor{w, h, dpi};
    }
  }
  return m;
}

namespace {

// The CRC-32 that PNG chunks carry; the table is built once on first use, and the inversion before
// and after lets a previous result passed as crc continue the sum.
std::uint32_t Crc32(const std::uint8_t* p, std::size_t n, std::uint32_t crc = 0) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (std::size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void PutBE32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// start is taken after the length, so the CRC covers type and data only; type must point at four
// characters.
void Chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
  PutBE32(out, static_cast<std::uint32_t>(data.size()));
  std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  PutBE32(out, Crc32(out.data() + start, out.size() - start));
}

}  // namespace

bool WritePremultipliedBgraPng(const std::string& path, const std::uint8_t* pixels,
                               std::int32_t width, std::int32_t height, std::size_t stride) {
  // Raw scanlines: filter byte 0, then straight RGBA.
  std::vector<std::uint8_t> raw;
  raw.reserve(static_cast<std::size_t>(height) * (1 + 4 * static_cast<std::size_t>(width)));
  for (std::int32_t y = 0; y < height; ++y) {
    // Filter type 0 (none) before each row, so the bytes after it are the pixels as they are.
    raw.push_back(0);
    const std::uint8_t* row = pixels + static_cast<std::size_t>(y) * stride;
    for (std::int32_t x = 0; x < width; ++x) {
      const std::uint8_t* px = row + 4 * x;
      unsigned a = px[3];
      // Undoes premultiplication with rounding, clamped to 255: premultiplied 64 at alpha 128
      // gives (64 * 255 + 64) / 128 = 128. A fully transparent pixel has no colour to recover and
      // becomes 0.
      auto straight = [a](unsigned c) {
        if (a == 0) return std::uint8_t{0};
        return static_cast<std::uint8_t>(std::min(255u, (c * 255 + a / 2) / a));
      };
      // Input bytes 2, 1, 0 are red, green and blue.
      raw.push_back(straight(px[2]));
      raw.push_back(straight(px[1]));
      raw.push_back(straight(px[0]));
      raw.push_back(static_cast<std::uint8_t>(a));
    }
  }
  // zlib stream of stored deflate blocks.
  std::vector<std::uint8_t> z = {0x78, 0x01};
  std::size_t at = 0;
  // A do-while, so an empty image still gets one final block. Each stored block is a header byte
  // (1 on the last), LEN and its complement NLEN little-endian, then at most 65535 raw bytes.
  do {
    std::size_t n = std::min<std::size_t>(raw.size() - at, 65535);
    bool last = at + n == raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(static_cast<std::uint8_t>(n)), z.push_back(static_cast<std::uint8_t>(n >> 8));
    z.push_back(static_cast<std::uint8_t>(~n)), z.push_back(static_cast<std::uint8_t>(~n >> 8));
    z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(at),
             raw.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  } while (at < raw.size());
  // Adler-32 of the uncompressed bytes, stored big-endian after the last block.
  std::uint32_t s1 = 1, s2 = 0;
  for (std::uint8_t b : raw) {
    s1 = (s1 + b) % 65521;
    s2 = (s2 + s1) % 65521;
  }
  PutBE32(z, (s2 << 16) | s1);

  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> ihdr;
  PutBE32(ihdr, static_cast<std::uint32_t>(width));
  PutBE32(ihdr, static_cast<std::uint32_t>(height));
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, no interlace
  Chunk(png, "IHDR", ihdr);
  Chunk(png, "IDAT", z);
  Chunk(png, "IEND", {});
  // Opening or writing fails leave the stream failed, so flush turns that into false.
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  return static_cast<bool>(out.flush());
}

}  // namespace tarvosel::overlay
