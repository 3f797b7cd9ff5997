// The buff parameter texts and numbers as the game server could send them,
// and whole decoded trees through the condition-update reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/buffmon/events.h"

using namespace tarvosel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto params = buffmon::parseParamBlob(text);
  for (const auto& [k, v] : params) {
    if (auto n = buffmon::parseInt64(v)) buffmon::timeFromDotNetMs(*n);
  }
  std::uint64_t next = 0;
  auto nodes = mabimsg::DiscoverPacketNodes({data, size}, mabimsg::PeerToClient, {0, size}, 0, next);
  for (const auto& e : buffmon::Extract(base::WallTime{}, nodes)) buffmon::durationFor(e);
  return 0;
}
