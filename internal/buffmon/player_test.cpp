#include "internal/buffmon/player.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/audio/output.h"

namespace tarvosel::buffmon {
namespace {

using namespace std::chrono_literals;

// Every embedded clip, decoded by the platform's MP3 decoder.
TEST(BuffmonSoundsFS, EveryEmbeddedClipDecodes) {
  for (auto key : soundKeys) {
    SCOPED_TRACE(key);
    auto bytes = SoundsFS().ReadFile(std::string("sounds/") + std::string(key) + ".mp3");
    ASSERT_TRUE(bytes.has_value());
    auto pcm = audio::DecodeMp3(*bytes);
    ASSERT_TRUE(pcm.has_value()) << pcm.error().Message();
    EXPECT_EQ(pcm->sampleRate, 44100);
    EXPECT_EQ(pcm->channels, 1);
    EXPECT_GT(pcm->Frames(), 4410u);
    EXPECT_LT(pcm->Frames(), 44100u * 11 / 10);  // under 1.1 s
    float peak = 0;
    for (float v : pcm->samples) peak = std::max(peak, std::abs(v));
    EXPECT_GT(peak, 0.1f);  // a spoken word, not silence
  }
  EXPECT_FALSE(SoundsFS().ReadFile("sounds/nope.mp3").has_value());
}

class BuffmonBuffPlayerTest : public testing::Test {
 protected:
  std::shared_ptr<Player> load(const audio::FileTree& fs) {
    audio::PlayerOptions o;
    o.openOutput = cap_->Opener();
    o.clock = &clock_;
    o.log = [this](std::string_view l) { lines_.emplace_back(l); };
    auto p = NewPlayerFrom(fs, std::move(o));
    EXPECT_TRUE(p.has_value());
    return p ? *p : nullptr;
  }
  // Everything the player has made the output play so far.
  std::vector<float> drain() {
    for (int i = 0; i < 100; ++i) cap_->Pull(4410);
    return cap_->Samples();
  }
  std::vector<float> concat(const Player& p, std::initializer_list<std::string_view> keys) {
    std::vector<float> out;
    for (auto k : keys) {
      auto c = p.Clips()->Clip(k);
      if (!c) {  // a clip that failed to load must fail the test, not crash it
        ADD_FAILURE() << "clip " << k << " is not loaded";
        continue;
      }
      out.insert(out.end(), c->samples.begin(), c->samples.end());
    }
    return out;
  }
  static std::size_t soundEnd(const std::vector<float>& s) {
    std::size_t n = s.size();
    while (n > 0 && s[n - 1] == 0.0f) --n;
    return n;
  }

  base::FakeClock clock_;
  std::shared_ptr<audio::WavCapture> cap_ = audio::WavCapture::Make(1);
  std::vector<std::string> lines_;
};

TEST_F(BuffmonBuffPlayerTest, AlertPlaysCountdownThenTheBuffGapFree) {
  auto p = load(SoundsFS());
  ASSERT_TRUE(p);
  ASSERT_THAT(lines_, testing::IsEmpty());  // every clip decoded
  EXPECT_EQ(cap_->SampleRate(), 44100);
  p->PlayAlert(192);
  auto got = drain();
  auto want = concat(*p, {"three", "two", "one", "viv"});
  ASSERT_GE(got.size(), want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
  for (std::size_t i = want.size(); i < got.size(); ++i) ASSERT_EQ(got[i], 0.0f) << i;
}

TEST_F(BuffmonBuffPlayerTest, SharedClipKeyIsSuppressedWithinFiveSeconds) {
  auto p = load(SoundsFS());
  ASSERT_TRUE(p);
  ASSERT_THAT(lines_, testing::IsEmpty());  // every clip decoded
  const auto one = concat(*p, {"three", "two", "one", "fate"}).size();
  p->PlayAlert(511);
  clock_.Advance(4s);
  p->PlayAlert(513);  // same clip key "fate": silent
  p->PlayAlert(1124);  // no clip key
  p->PlayAlert(514);   // not in the table
  EXPECT_EQ(soundEnd(drain()), soundEnd(concat(*p, {"three", "two", "one", "fate"})));
  EXPECT_LE(soundEnd(cap_->Samples()), one);
  clock_.Advance(1s);  // 5 s after the first start
  const auto before = cap_->Samples().size();
  p->PlayAlert(512);
  auto after = drain();
  EXPECT_GT(soundEnd(after), before);
}

TEST_F(BuffmonBuffPlayerTest, MissingClips) {
  audio::MemoryFiles fs;
  for (auto key : soundKeys) {
    const std::string path = std::string("sounds/") + std::string(key) + ".mp3";
    if (key == "two" || key == "fate") continue;
    auto b = SoundsFS().ReadFile(path);
    ASSERT_TRUE(b);
    fs.Put(path, std::vector<std::uint8_t>(b->begin(), b->end()));
  }
  auto p = load(fs);
  ASSERT_TRUE(p);
  EXPECT_THAT(lines_, testing::ElementsAre("audio: asset fate: open sounds/fate.mp3: file does not exist",
                                           "audio: asset two: open sounds/two.mp3: file does not exist"));
  p->PlayAlert(511);  // its own clip is missing: not even the countdown
  EXPECT_EQ(soundEnd(drain()), 0u);
  const auto start = cap_->Samples().size();
  p->PlayAlert(680);
  auto got = drain();
  auto want = concat(*p, {"three", "one", "bfo"});
  ASSERT_GE(got.size(), start + want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin() + static_cast<std::ptrdiff_t>(start)));
  EXPECT_EQ(soundEnd(got), start + soundEnd(want));
}

// Every condition with a clip key, and some without.
constexpr std::int32_t kConditions[] = {63, 192, 193, 511, 512, 513, 515, 680, 1124, 1186, 514};

TEST_F(BuffmonBuffPlayerTest, AbsentClipPlayerDoesNothing) {
  // No clip player at all.
  Player none(nullptr);
  EXPECT_EQ(none.Clips(), nullptr);
  for (auto id : kConditions) none.PlayAlert(id);

  // A clip player with the countdown but none of the buffs' own clips: the
  // countdown must not play alone, for any condition.
  audio::MemoryFiles fs;
  for (auto key : countdownKeys) {
    const std::string path = std::string("sounds/") + std::string(key) + ".mp3";
    auto b = SoundsFS().ReadFile(path);
    ASSERT_TRUE(b);
    fs.Put(path, std::vector<std::uint8_t>(b->begin(), b->end()));
  }
  auto p = load(fs);
  ASSERT_TRUE(p);
  ASSERT_GT(cap_->SampleRate(), 0);  // the output is open: silence is what was played
  for (auto id : kConditions) p->PlayAlert(id);
  const auto got = drain();
  EXPECT_FALSE(got.empty());
  EXPECT_EQ(soundEnd(got), 0u);
}

}  // namespace
}  // namespace tarvosel::buffmon
