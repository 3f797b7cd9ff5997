// Which entity is the player's own character on each observed connection,
// and its name, learned from what the game server sends. First handler of
// the observer, so later handlers of the same batch can ask Local.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/mabimsg/tap.h"

namespace tarvosel::localplayer {

struct Info {
  std::uint64_t EntityID = 0;
  std::string Name;  // empty until known
  bool operator==(const Info&) const = default;
};

// Wire: entity id ranges of the game.
inline constexpr std::uint64_t entityRangeMask = 0xFFFFFF0000000000ULL;
inline constexpr std::uint64_t characterIDRange = 0x0010000000000000ULL;
inline constexpr std::uint64_t petIDRange = 0x0010010000000000ULL;

// Wire: opcodes read.
inline constexpr std::uint32_t opLoginR = 35;
inline constexpr std::uint32_t opChannelLoginR = 20003;
inline constexpr std::uint32_t opCharacterInfoR = 21001;

bool IsCharacter(std::uint64_t id);
bool IsPet(std::uint64_t id);

class Tracker final : public mabimsg::Handler {
 public:
  Tracker() = default;

  void OnPackets(const mabimsg::ConnInfo& conn, base::WallTime observed,
                 const std::vector<mabimsg::PacketNode>& nodes) override;
  void OnConnClosed(const mabimsg::ConnInfo& conn) override;

  // The connection's local character, nullopt when not identified.
  std::optional<Info> Local(std::uint64_t connID) const;
  // The local character of the identified connection with the highest ID
  // (its Name may still be empty); nullopt when none is identified.
  std::optional<Info> Current() const;

 private:
  mutable std::mutex mu_;
  std::map<std::uint64_t, Info> byConn_;  // ordered: Current takes the last
  std::unordered_map<std::uint64_t, std::string> names_;
};

// One tracker per run, shared by the observer, the later handlers and the
// tray tooltip.
inline std::shared_ptr<Tracker> New() { return std::make_shared<Tracker>(); }

}  // namespace tarvosel::localplayer
