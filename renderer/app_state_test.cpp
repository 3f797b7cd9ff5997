#include "renderer/app_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "renderer/log_test_util.h"
#include "renderer/process.h"

namespace tarvosel::overlay {
namespace {
namespace fs = std::filesystem;

// A frame of n RainbowCursor / FillRect commands with the given sequence,
// written out by hand.
std::vector<std::uint8_t> Frame(std::uint8_t sequence, bool cursor, bool fill = true) {
  std::vector<std::uint8_t> b = {'T', 'V', 'S', 'C', 2, 0, 1, 0, sequence, 0, 0, 0, 0, 0, 0, 0,
                                 0,   0,   0,   0,   0, 0, 0, 0};
  std::uint8_t count = 0;
  if (fill) {
    b.insert(b.end(), {1, 0, 0, 0, 28, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0x41, 0, 0,
                       0x20, 0x41, 1, 2, 3, 4});
    ++count;
  }
  if (cursor) {
    b.insert(b.end(), {5, 0, 0, 0, 8, 0, 0, 0});
    ++count;
  }
  b[16] = static_cast<std::uint8_t>(b.size() - 24);
  b[20] = count;
  return b;
}

class FakeHost : public AppHost {
 public:
  void PostRender() override { ++render_posts; }
  void PostRebuild() override { ++rebuild_posts; }
  void SetCursorTimer(bool running) override { cursor_timer = running; }
  bool ControlWindowPresent() const override { return control; }
  void DestroyControlWindow() override { control = false; }
  bool Rebuild() override {
    ++rebuilds;
    return true;
  }
  std::int32_t RenderSurfaces(const decoded::Scene& scene) override {
    rendered.push_back(scene.Sequence);
    // Two monitors; the second one's Present fails with status.
    return FoldSurfaces(
        2,
        [&](std::size_t i) {
          presented.push_back(i);
          return i == 1 ? second_present : 0;
        },
        [&] {
          ++commits;
          return 0;
        });
  }
  void SetExitCode(int code) override { exit_code = code; }

  int render_posts = 0, rebuild_posts = 0, rebuilds = 0, commits = 0, exit_code = 0;
  bool cursor_timer = false, control = true;
  std::int32_t second_present = 0;
  std::vector<std::uint64_t> rendered;
  std::vector<std::size_t> presented;
};

class AppStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = fs::temp_directory_path() /
            ("renderer-app-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".log");
    fs::remove(file_);
    log_.OpenFile(file_);
  }
  void TearDown() override {
    log_.Close();
    fs::remove(file_);
  }
  std::vector<std::string> Lines() { return testing::ReadLogMessages(file_); }

  fs::path file_;
  Log log_{[] { return LocalTime{2026, 12, 14, 12, 0, 0}; }};
  FakeHost host_;
  AppState app_{log_, host_};
};

TEST_F(AppStateTest, SilentRefusals) {
  auto frame = Frame(1, false);
  const std::uint64_t high_bits = (std::uint64_t{1} << 32) | ProtocolMagic;
  std::vector<std::uint8_t> huge(MaxSceneSize + 1);
  EXPECT_FALSE(app_.OnCopyData(false, ProtocolMagic, frame.data(), frame.size()));
  EXPECT_FALSE(app_.OnCopyData(true, high_bits, frame.data(), frame.size()));
  EXPECT_FALSE(app_.OnCopyData(true, ProtocolMagic, nullptr, frame.size()));
  EXPECT_FALSE(app_.OnCopyData(true, ProtocolMagic, huge.data(), huge.size()));
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(host_.render_posts, 0);
  // Exactly 1 MiB goes to the decoder, which has its own say.
  std::vector<std::uint8_t> max(MaxSceneSize);
  EXPECT_FALSE(app_.OnCopyData(true, ProtocolMagic, max.data(), max.size()));
  EXPECT_EQ(Lines(), std::vector<std::string>{"rejected scene: invalid frame magic"});
}

TEST_F(AppStateTest, LatestFrameWinsAndOneRenderShowsIt) {
  auto first = Frame(1, false), second = Frame(2, true);
  EXPECT_TRUE(app_.OnCopyData(true, ProtocolMagic, first.data(), first.size()));
  EXPECT_TRUE(app_.OnCopyData(true, ProtocolMagic, second.data(), second.size()));
  EXPECT_EQ(host_.render_posts, 1);
  auto bad = Frame(3, false);
  bad[4] = 1;
  EXPECT_FALSE(app_.OnCopyData(true, ProtocolMagic, bad.data(), bad.size()));
  app_.OnRenderMessage();
  EXPECT_EQ(host_.rendered, std::vector<std::uint64_t>{2});
  EXPECT_EQ(app_.scene().Sequence, 2u);
  EXPECT_TRUE(host_.cursor_timer);
  EXPECT_EQ(Lines(), std::vector<std::string>{"rejected scene: incompatible protocol version"});

  // A render message with nothing pending does nothing; ticks render while
  // the scene has a cursor.
  app_.OnRenderMessage();
  app_.OnCursorTick();
  EXPECT_EQ(host_.rendered.size(), 2u);

  auto plain = Frame(4, false);
  EXPECT_TRUE(app_.OnCopyData(true, ProtocolMagic, plain.data(), plain.size()));
  app_.OnRenderMessage();
  EXPECT_FALSE(host_.cursor_timer);
  app_.OnCursorTick();
  EXPECT_EQ(host_.rendered.size(), 3u);
}

TEST_F(AppStateTest, PresentFailureOnSecondMonitor) {
  host_.second_present = static_cast<std::int32_t>(0x887A0005);  // device removed
  auto frame = Frame(1, false);
  ASSERT_TRUE(app_.OnCopyData(true, ProtocolMagic, frame.data(), frame.size()));
  app_.OnRenderMessage();
  EXPECT_EQ(host_.presented, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(host_.commits, 0);
  EXPECT_EQ(Lines(), std::vector<std::string>{"render failed (0x887a0005)"});
  EXPECT_EQ(host_.rebuild_posts, 1);
  // More failures before the rebuild ran are folded into that one request.
  app_.OnCursorTick();
  app_.RequestRebuild();
  EXPECT_EQ(host_.rebuild_posts, 1);
  app_.OnRebuildMessage();
  EXPECT_EQ(host_.rebuilds, 1);
  app_.RequestRebuild();
  EXPECT_EQ(host_.rebuild_posts, 2);
}

TEST_F(AppStateTest, RebuildMessageRebuildsOnlyWhenAskedFor) {
  // Anyone on the desktop can post the message: unasked, it does nothing.
  for (int i = 0; i < 3; ++i) app_.OnRebuildMessage();
  EXPECT_EQ(host_.rebuilds, 0);
  // Asked for: one rebuild, and a stray copy behind it changes nothing.
  app_.RequestRebuild();
  app_.OnRebuildMessage();
  app_.OnRebuildMessage();
  EXPECT_EQ(host_.rebuilds, 1);
  EXPECT_EQ(host_.rebuild_posts, 1);
}

TEST_F(AppStateTest, StartUpRenderFailurePostsItsRebuildOnceTheControlWindowExists) {
  // The start-up rebuild runs before the control window is made; its render
  // fails on the second monitor.
  host_.control = false;
  host_.second_present = -1;
  app_.RenderAfterRebuild();
  EXPECT_EQ(host_.rebuild_posts, 0);
  host_.control = true;
  app_.OnControlWindowCreated();
  EXPECT_EQ(host_.rebuild_posts, 1);
  app_.OnRebuildMessage();
  EXPECT_EQ(host_.rebuilds, 1);

  // A start-up render that succeeded leaves nothing to post.
  FakeHost host;
  host.control = false;
  AppState app(log_, host);
  app.RenderAfterRebuild();
  host.control = true;
  app.OnControlWindowCreated();
  EXPECT_EQ(host.rebuild_posts, 0);
}

TEST_F(AppStateTest, PersistentRenderFailureEndsWithGraphicsCode) {
  host_.second_present = -1;
  for (int i = 0; i < AppState::kMaxFailedRenders - 1; ++i) {
    app_.RenderAfterRebuild();  // empty scene: no line, still a rebuild
    app_.OnRebuildMessage();
  }
  EXPECT_TRUE(Lines().empty());
  EXPECT_TRUE(host_.control);
  app_.RenderAfterRebuild();
  EXPECT_FALSE(host_.control);
  EXPECT_EQ(host_.exit_code, kExitGraphics);
  EXPECT_EQ(Lines(), std::vector<std::string>{"rendering keeps failing; giving up"});

  // A success in between starts the count again.
  FakeHost host;
  host.second_present = -1;
  AppState app(log_, host);
  for (int i = 0; i < 2 * AppState::kMaxFailedRenders; ++i) {
    host.second_present = (i % 2) ? 0 : -1;
    app.RenderAfterRebuild();
    app.OnRebuildMessage();
  }
  EXPECT_TRUE(host.control);
}

TEST_F(AppStateTest, ParentCheckAndClosedControlWindow) {
  app_.OnParentCheck(false);
  EXPECT_TRUE(host_.control);
  app_.OnParentCheck(true);
  EXPECT_FALSE(host_.control);
  EXPECT_EQ(Lines(), std::vector<std::string>{"parent exited"});
  app_.RequestRebuild();  // nothing is posted to a window that is gone
  EXPECT_EQ(host_.rebuild_posts, 0);
}

}  // namespace
}  // namespace tarvosel::overlay
