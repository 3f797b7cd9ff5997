/*
 * Builds the buff player over a tree of clips loaded under "sounds" and plays a condition's alert
 * as the three countdown clips followed by that condition's own clip. NewPlayer is NewPlayerFrom
 * over the embedded tree.
 */
#include "internal/buffmon/player.h"

#include "internal/buffmon/conditions.h"

namespace tarvosel::buffmon {

// The generated table of the embedded clips (sounds_embedded.cpp).
extern const audio::EmbeddedFile kSoundFiles[];
extern const std::size_t kSoundFilesCount;

const audio::FileTree& SoundsFS() {
  // A function-local static, so the tree is built on the first call and every later call returns
  // the same one.
  static const audio::EmbeddedFiles fs({kSoundFiles, kSoundFilesCount});
  return fs;
}

void Player::PlayAlert(std::int32_t conditionID) const {
  const std::string_view key = soundFor(conditionID);
  // The key comes first, so a condition without a clip, a missing clip player or an unloaded own
  // clip all return before anything is queued.
  if (key.empty() || !audio_ || !audio_->Has(key)) return;
  const std::string_view seq[] = {countdownKeys[0], countdownKeys[1], countdownKeys[2], key};
  // Deduplication is by the buff's clip key, not the condition ID, so conditions sharing one clip
  // within dedupeWindow play only once.
  audio_->PlaySeqDedupe(key, dedupeWindow, seq);
}

base::Result<std::shared_ptr<Player>> NewPlayerFrom(const audio::FileTree& fsys, audio::PlayerOptions opts) {
  auto clips = audio::NewPlayer(fsys, "sounds", soundKeys, std::move(opts));
  if (!clips) return base::Fail(clips.error());
  return std::make_shared<Player>(std::move(*clips));
}

base::Result<std::shared_ptr<Player>> NewPlayer(std::function<void(std::string_view)> log) {
  audio::PlayerOptions opts;
  opts.log = std::move(log);
  return NewPlayerFrom(SoundsFS(), std::move(opts));
}

}  // namespace tarvosel::buffmon
