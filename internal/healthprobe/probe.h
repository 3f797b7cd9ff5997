// The diagnostic health probe: for every batch that holds a message of a
// selected opcode it writes a batch record and the selected messages (with
// all their descendants and elements) to the log as one-line JSON records,
// and a record at the end of each observed connection; at most 10000 records
// per run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/base/clock.h"
#include "internal/localplayer/tracker.h"
#include "internal/mabimsg/tap.h"

namespace tarvosel::healthprobe {

inline constexpr std::int64_t elementChunkSize = 64;
inline constexpr std::int64_t maxProbeRecords = 10000;
// Strings in element records are cut to this many bytes.
inline constexpr std::size_t maxStringValueBytes = 512;

// The opcodes whose messages (and their descendants) are written.
bool isCandidateOpcode(std::uint32_t opcode);

class Probe final : public mabimsg::Handler {
 public:
  // printf receives each whole log message (without the line prefix);
  // New binds it to the process log.
  Probe(std::shared_ptr<localplayer::Tracker> players, base::WallTime created,
        std::function<void(std::string_view)> printf);

  // The local time the probe was made, e.g. "20261213T154143.120".
  const std::string& Session() const { return session_; }

  void OnPackets(const mabimsg::ConnInfo& conn, base::WallTime observed,
                 const std::vector<mabimsg::PacketNode>& nodes) override;
  void OnConnClosed(const mabimsg::ConnInfo& conn) override;

  std::int64_t Emitted() const { return emitted_; }

 private:
  void emitNode(std::uint64_t connID, const mabimsg::PacketNode& node);
  void emit(const std::string& json);

  std::shared_ptr<localplayer::Tracker> players_;
  std::string session_;
  std::function<void(std::string_view)> printf_;
  // Touched only on the dispatch task, so unlocked.
  std::int64_t emitted_ = 0;
  bool limitLogged_ = false;
};

// A probe with the session of the clock's current local time, writing to the
// process log.
std::shared_ptr<Probe> New(std::shared_ptr<localplayer::Tracker> players,
                           const base::Clock& clock = base::SystemClock());

// Internal, declared for the tests.
std::unordered_set<std::uint64_t> selectedNodes(const std::vector<mabimsg::PacketNode>& nodes);
// "20261213T154143.120" in local time.
std::string sessionText(base::WallTime t);
// RFC 3339 in local time with up to nine fraction digits, trailing zeros
// dropped, "Z" for a zero offset.
std::string rfc3339Local(base::WallTime t);

}  // namespace tarvosel::healthprobe
