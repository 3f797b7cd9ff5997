// The buff player: the nine embedded clips loaded into the clip player, and
// the alert sequence of each tracked condition ("three", "two", "one", then
// the buff's own clip).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "internal/audio/files.h"
#include "internal/audio/player.h"

namespace tarvosel::buffmon {

// Load order of the clips.
inline constexpr std::string_view soundKeys[] = {"bfo", "fate", "hamster", "march", "powerpot",
                                                 "viv", "one",  "two",     "three"};
inline constexpr std::string_view countdownKeys[] = {"three", "two", "one"};
// A repeat of one buff's clip within this window stays silent.
inline constexpr std::chrono::seconds dedupeWindow{5};

// The clips compiled into the program, under "sounds/".
const audio::FileTree& SoundsFS();

class Player {
 public:
  explicit Player(std::unique_ptr<audio::Player> clips) : audio_(std::move(clips)) {}
  // Starts the condition's alert; nothing for a condition without a clip or
  // whose own clip did not load (the countdown never plays alone).
  void PlayAlert(std::int32_t conditionID) const;
  const audio::Player* Clips() const { return audio_.get(); }

 private:
  std::unique_ptr<audio::Player> audio_;
};

// Loads the embedded clips. log receives the "audio: ..." lines (default the
// process logger; the tray passes a HeldLog so that nothing is lost before
// its log file is open). The error is the clip player's, unchanged.
base::Result<std::shared_ptr<Player>> NewPlayer(std::function<void(std::string_view)> log = {});
// The same over another tree and with the clip player's seams chosen.
base::Result<std::shared_ptr<Player>> NewPlayerFrom(const audio::FileTree& fsys, audio::PlayerOptions opts);

}  // namespace tarvosel::buffmon
