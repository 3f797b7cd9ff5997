#include "internal/tunnel/proxy.h"

#include <thread>
#include <vector>

namespace tarvosel::tunnel {
namespace {

void copyUntilEnd(base::Reader& src, base::Writer& dst) {
  std::vector<std::uint8_t> buf(kProxyBuffer);
  for (;;) {
    auto n = src.Read(buf);
    if (!n) return;
    if (*n == 0) continue;
    if (!dst.Write(std::span<const std::uint8_t>(buf.data(), *n))) return;
  }
}

}  // namespace

void Proxy(base::ReadWriteCloser& a, base::ReadWriteCloser& b) {
  std::thread back([&] {
    copyUntilEnd(b, a);
    (void)a.Close();
    (void)b.Close();
  });
  copyUntilEnd(a, b);
  (void)a.Close();
  (void)b.Close();
  back.join();
}

}  // namespace tarvosel::tunnel
