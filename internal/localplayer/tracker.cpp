/*
 * Learns, for each observed connection, which entity is the player's own character and what it is
 * called, using only top-level messages sent by the server. OnPackets makes up to three passes
 * over one batch. The first stores entity/name pairs from login answers in names_, a table kept
 * across connections and never cleared. The second identifies the connection's character from the
 * first qualifying channel login answer. The third names it from a character info message or from
 * that table. All members lock the same mutex; OnConnClosed drops the connection's entry, but
 * learned names stay.
 */
#include "internal/localplayer/tracker.h"

#include "internal/base/log.h"

namespace tarvosel::localplayer {

using mabimsg::PacketNode;

// The mask keeps the top 24 bits: 0x0010000000ABCDEF gives 0x0010000000000000, a character; a pet
// id differs in those bits, so no id is both.
bool IsCharacter(std::uint64_t id) { return (id & entityRangeMask) == characterIDRange; }
bool IsPet(std::uint64_t id) { return (id & entityRangeMask) == petIDRange; }

namespace {

// Only what the server sends, at the top of its frame, says who we are.
bool fromServerTop(const PacketNode& n) {
  // Client-sent bytes and messages nested in a bin are skipped, so neither can set who the player
  // is.
  return !n.HasParent && n.StreamDirection == mabimsg::PeerToClient;
}

// Qualifies only when element 0 is a byte equal to 1 and element 1 is a long in the character
// range; an int there, or fewer than two elements, gives nullopt.
std::optional<std::uint64_t> channelLoginCharacter(const PacketNode& n) {
  const auto& e = n.Elements;
  if (e.size() < 2) return std::nullopt;
  auto ok = mabimsg::AsByte(e[0]);
  auto id = mabimsg::AsLong(e[1]);
  if (!ok || *ok != 1 || !id || !IsCharacter(static_cast<std::uint64_t>(*id))) return std::nullopt;
  return static_cast<std::uint64_t>(*id);
}

// The view points into n's elements, so it is valid only while the batch is; the caller copies it.
std::optional<std::string_view> characterInfoName(const PacketNode& n, std::uint64_t entity) {
  const auto& e = n.Elements;
  if (e.size() < 4) return std::nullopt;
  auto id = mabimsg::AsLong(e[1]);
  auto name = mabimsg::AsString(e[3]);
  if (!id || static_cast<std::uint64_t>(*id) != entity || !name || name->empty()) {
    return std::nullopt;
  }
  return name;
}

}  // namespace

void Tracker::OnPackets(const mabimsg::ConnInfo& conn, base::WallTime,
                        const std::vector<PacketNode>& nodes) {
  std::lock_guard lk(mu_);

  for (const auto& n : nodes) {
    if (!fromServerTop(n) || n.Opcode != opLoginR) continue;
    const auto& e = n.Elements;
    // Any adjacent long/string pair counts, at any position; j + 1 < size also makes an empty list
    // run no iterations.
    for (std::size_t j = 0; j + 1 < e.size(); ++j) {
      auto id = mabimsg::AsLong(e[j]);
      if (!id) continue;
      const auto uid = static_cast<std::uint64_t>(*id);
      if (!IsCharacter(uid) && !IsPet(uid)) continue;
      auto name = mabimsg::AsString(e[j + 1]);
      if (!name || name->empty()) continue;
      names_.try_emplace(uid, *name);  // the first name from a login answer stays
    }
  }

  // A connection is identified once: later channel login answers on it are ignored.
  auto it = byConn_.find(conn.ID);
  if (it == byConn_.end()) {
    std::optional<std::uint64_t> found;
    for (const auto& n : nodes) {
      if (!fromServerTop(n) || n.Opcode != opChannelLoginR) continue;
      // The first qualifying node wins; non-qualifying ones before it are passed over.
      if ((found = channelLoginCharacter(n))) break;
    }
    if (!found) return;
    it = byConn_.emplace(conn.ID, Info{*found, ""}).first;
    base::Logf("localplayer: character %x identified on %s", *found, conn.Dest);
  }

  Info& info = it->second;
  // A named connection keeps its name for good.
  if (!info.Name.empty()) return;
  for (const auto& n : nodes) {
    if (!fromServerTop(n) || n.Opcode != opCharacterInfoR) continue;
    if (auto name = characterInfoName(n, info.EntityID)) {
      // Plain assignment, so character info replaces a name a login answer stored.
      names_[info.EntityID] = std::string(*name);
      break;
    }
  }
  // Falls back to a name learned earlier, possibly on another connection.
  auto named = names_.find(info.EntityID);
  if (named != names_.end() && !named->second.empty()) {
    info.Name = named->second;
    // The name is the game server's text: quoted, so that control bytes in it
    // cannot forge or garble log lines.
    base::Logf("localplayer: watching %q (%x)", info.Name, info.EntityID);
  }
}

void Tracker::OnConnClosed(const mabimsg::ConnInfo& conn) {
  std::lock_guard lk(mu_);
  // names_ is left untouched, so a later connection for the same entity is named at once.
  byConn_.erase(conn.ID);
}

std::optional<Info> Tracker::Local(std::uint64_t connID) const {
  std::lock_guard lk(mu_);
  auto it = byConn_.find(connID);
  if (it == byConn_.end()) return std::nullopt;
  return it->second;
}

std::optional<Info> Tracker::Current() const {
  std::lock_guard lk(mu_);
  if (byConn_.empty()) return std::nullopt;
  // The map is ordered, so this is the highest connection ID, not the most recently identified
  // one.
  return byConn_.rbegin()->second;
}

}  // namespace tarvosel::localplayer
