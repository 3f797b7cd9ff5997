// The receiving path of the transport: datagrams from the relay go through
// the error-correction receiver into KCP input, then the engine flushes and
// the stream is read. The input is split into datagrams by a 2-byte length
// prefix each, so groups, recovery and layout detection get exercised.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/kcp/fec.h"
#include "internal/kcp/kcp.h"

namespace {

using namespace tarvosel::kcp;

struct Null : KcpOutput {
  void OnOutput(std::uint8_t*, std::size_t, std::size_t) override {}
};

struct Feed : FecSink {
  Kcp* k;
  std::uint32_t now = 0;
  void OnKcpPacket(std::span<const std::uint8_t> p, bool direct) override { k->Input(p, direct, now); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Null out;
  // The conversation id is the input's first 4 bytes, so segments can match.
  if (size < 4) return 0;
  const std::uint32_t conv = data[0] | (data[1] << 8) | (data[2] << 16) | (std::uint32_t{data[3]} << 24);
  Kcp k(conv, &out);
  k.SetHeadroom(8);
  k.SetMtu(1314);
  k.SetStreamMode(true);
  k.SetNoDelay(1, 10, 2, 1);
  k.SetWindowSize(256, 512);
  auto dec = FecDecoder::New(10, 3);
  if (!dec) return 0;
  Feed feed;
  feed.k = &k;
  std::vector<std::uint8_t> sendbuf(3000, 0x11);
  k.Send(sendbuf);
  std::size_t off = 4;
  std::uint8_t rbuf[4096];
  while (off + 2 <= size) {
    std::size_t n = data[off] | (data[off + 1] << 8);
    off += 2;
    if (n > size - off) n = size - off;
    if (n > kMaxPacket) n = kMaxPacket;  // the reader's buffer cuts longer datagrams
    (*dec)->Input({data + off, n}, feed);
    off += n;
    feed.now += 7;
    k.Flush(feed.now, (n & 1) != 0);
    k.Recv(rbuf);
  }
  return 0;
}
