// The relay's capture-list answer as arbitrary bytes, read in uneven pieces.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "internal/relay/capture.h"

namespace {

using namespace tarvosel;

class BytesReader final : public base::Reader {
 public:
  BytesReader(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t> p) override {
    if (pos_ == n_) return base::Fail(base::ErrEOF);
    std::size_t k = std::min({p.size(), n_ - pos_, std::size_t{1} + (pos_ * 7) % 301});
    std::memcpy(p.data(), d_ + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  const std::uint8_t* d_;
  std::size_t n_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  BytesReader r(data, size);
  auto got = relay::ParseCaptureListResponse(r);
  if (got) {
    for (const auto& p : *got) (void)p.String();
  }
  // Each line on its own as an entry too.
  std::string_view all(reinterpret_cast<const char*>(data), size);
  (void)relay::parseCaptureEntry(all.substr(0, all.find('\n')));
  return 0;
}
