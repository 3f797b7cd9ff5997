/*
 * Tests overlayFeatures through recordingTarget, which logs every controller call in order. Each
 * test runs a sequence of setter calls and then reads the last submit and SetEnabled pair.
 * expectPairs checks that every refresh was a submit followed by a switch.
 */
#include "cmd/tarvosel/features.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tarvosel::app {
namespace {

// Records the controller calls in order, so a test sees both what was shown
// and that the scene went in before the renderer was switched.
struct recordingTarget final : sceneTarget {
  // One recorded controller call; only the fields of its own kind are filled in.
  struct call {
    bool submit = false;          // else SetEnabled
    std::size_t hpCommands = 0;   // submit: commands other than the cursor
    bool cursorLast = false;      // submit: a RainbowCursor ends the list
    std::size_t cursors = 0;      // submit: how many RainbowCursor commands
    bool enabled = false;         // SetEnabled
  };
  std::vector<call> calls;

  void Submit(overlay::Scene scene) override {
    call c;
    c.submit = true;
    for (const auto& e : scene.Commands) {
      // A null command is counted as an HP command, so hpCommands is every command that is not a
      // cursor.
      if (e && std::holds_alternative<overlay::RainbowCursor>(*e)) {
        ++c.cursors;
      } else {
        ++c.hpCommands;
      }
    }
    // Only the last element is checked; an empty scene gives false.
    c.cursorLast = !scene.Commands.empty() && scene.Commands[scene.Commands.size() - 1] &&
                   std::holds_alternative<overlay::RainbowCursor>(*scene.Commands[scene.Commands.size() - 1]);
    calls.push_back(c);
  }
  void SetEnabled(bool enabled) override {
    call c;
    c.enabled = enabled;
    calls.push_back(c);
  }
  // Every refresh is one submit followed by one SetEnabled.
  void expectPairs() const {
    // An odd count means some refresh made only one of its two calls.
    ASSERT_EQ(calls.size() % 2, 0u);
    for (std::size_t i = 0; i < calls.size(); i += 2) {
      EXPECT_TRUE(calls[i].submit) << "call " << i << " submits";
      EXPECT_FALSE(calls[i + 1].submit) << "call " << i + 1 << " switches the renderer";
    }
  }
};

// A visible snapshot with fixed ids; only the two HP values change from test to test.
targethealth::Snapshot visible(double current, double maximum) {
  targethealth::Snapshot s;
  s.Visible = true;
  s.ConnectionID = 1;
  s.EntityID = 0x0010F00000000001ULL;
  s.CurrentHP = current;
  s.MaximumHP = maximum;
  return s;
}

// The constructor's refresh alone gives exactly two calls: a submit with no commands and
// SetEnabled(false).
TEST(OverlayFeatures, StartsWithAnEmptySceneAndTheRendererOff) {
  auto t = std::make_shared<recordingTarget>();
  overlayFeatures f(t);
  ASSERT_EQ(t->calls.size(), 2u);
  t->expectPairs();
  EXPECT_EQ(t->calls[0].hpCommands + t->calls[0].cursors, 0u);
  EXPECT_FALSE(t->calls[1].enabled);
  EXPECT_FALSE(f.targetHPEnabled());
  EXPECT_FALSE(f.rainbowCursorEnabled());
}

// Each of the four switch combinations is run with a target at 40 of 100 HP. The final pair must
// show the bar only with targetHP on and one cursor, placed last, only with cursor on. The
// renderer must be on when either switch is.
TEST(OverlayFeatures, FourStatesWithAVisibleTarget) {
  struct Case {
    bool targetHP, cursor;
    bool wantHP, wantCursor, wantRenderer;
  };
  const Case cases[] = {
      {false, false, false, false, false},
      {true, false, true, false, true},
      {false, true, false, true, true},
      {true, true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "targetHP=" << c.targetHP << " cursor=" << c.cursor);
    auto t = std::make_shared<recordingTarget>();
    overlayFeatures f(t);
    f.setHealth(visible(40, 100));
    f.setTargetHPEnabled(c.targetHP);
    f.setRainbowCursorEnabled(c.cursor);
    t->expectPairs();
    ASSERT_GE(t->calls.size(), 2u);
    // The next-to-last call is the final submit and the last is the final SetEnabled.
    const auto& scene = t->calls[t->calls.size() - 2];
    const auto& renderer = t->calls.back();
    EXPECT_EQ(scene.hpCommands > 0, c.wantHP);
    EXPECT_EQ(scene.cursors, c.wantCursor ? 1u : 0u);
    if (c.wantCursor) {
      EXPECT_TRUE(scene.cursorLast) << "the cursor is drawn over the HP bar";
    }
    EXPECT_EQ(renderer.enabled, c.wantRenderer);
    EXPECT_EQ(f.targetHPEnabled(), c.targetHP);
    EXPECT_EQ(f.rainbowCursorEnabled(), c.cursor);
  }
}

// Health stored while the switch is off is drawn as soon as the switch turns on, with no new
// snapshot needed.
TEST(OverlayFeatures, SwitchingTheHPOverlayOnShowsTheStoredSnapshotAtOnce) {
  auto t = std::make_shared<recordingTarget>();
  overlayFeatures f(t);
  f.setHealth(visible(75, 100));  // stored while the overlay is off
  EXPECT_EQ(t->calls[t->calls.size() - 2].hpCommands, 0u);
  EXPECT_FALSE(t->calls.back().enabled);
  f.setTargetHPEnabled(true);
  EXPECT_GT(t->calls[t->calls.size() - 2].hpCommands, 0u);
  EXPECT_TRUE(t->calls.back().enabled);
  // Both off again: the empty scene first, then the renderer off.
  f.setTargetHPEnabled(false);
  EXPECT_EQ(t->calls[t->calls.size() - 2].hpCommands + t->calls[t->calls.size() - 2].cursors, 0u);
  EXPECT_FALSE(t->calls.back().enabled);
  t->expectPairs();
}

// Repeating a value and setting an empty snapshot each still cost one pair: two setters times two
// calls gives before + 4.
TEST(OverlayFeatures, EveryCallSubmitsEvenWithoutAChange) {
  auto t = std::make_shared<recordingTarget>();
  overlayFeatures f(t);
  f.setRainbowCursorEnabled(true);
  const auto before = t->calls.size();
  f.setRainbowCursorEnabled(true);
  f.setHealth(targethealth::Snapshot{});
  EXPECT_EQ(t->calls.size(), before + 4);
  // The cursor survives the empty snapshot because the switch, not the health, decides it.
  EXPECT_EQ(t->calls[t->calls.size() - 2].cursors, 1u);
  t->expectPairs();
}

// A maximum of zero, a negative value, infinity or NaN gives no HP commands, even with the switch
// on and the target visible.
TEST(OverlayFeatures, UnusableMaximumShowsNoHPBar) {
  for (double maximum : {0.0, -5.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    auto t = std::make_shared<recordingTarget>();
    overlayFeatures f(t);
    f.setTargetHPEnabled(true);
    f.setHealth(visible(10, maximum));
    EXPECT_EQ(t->calls[t->calls.size() - 2].hpCommands, 0u) << maximum;
    EXPECT_TRUE(t->calls.back().enabled) << "the switch still runs the renderer";
  }
}

}  // namespace
}  // namespace tarvosel::app
