// The controller with real processes on Linux: a stand-in renderer receives
// frames through the control socket, and a renderer that is killed is
// started again.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "internal/base/log.h"
#include "internal/overlay/controller.h"
#include "internal/overlay/target_health_scene.h"
#include "tests/support/log_capture.h"

namespace tarvosel::overlay {
namespace {

using namespace std::chrono_literals;

// The frames the stand-in renderers noted, as (pid, sequence).
std::set<std::pair<long, unsigned long long>> framesIn(const std::string& path) {
  std::set<std::pair<long, unsigned long long>> out;
  std::ifstream in(path);
  long pid = 0;
  unsigned long long seq = 0;
  while (in >> pid >> seq) out.insert({pid, seq});
  return out;
}

// The renderer writes its note right after it answers, so the note may lag
// the controller's view by a moment; there is no signal across processes.
bool waitForFrame(const std::string& path, long pid, unsigned long long seq) {
  for (int i = 0; i < 400; ++i) {
    if (framesIn(path).contains({pid, seq})) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

long pidIn(const std::string& line) { return std::atol(line.substr(line.rfind(' ') + 1).c_str()); }

TEST(ControllerProcess, DeliversFramesAndRestartsAKilledRenderer) {
  const std::string out = ::testing::TempDir() + "overlay_frames_" + std::to_string(::getpid());
  std::remove(out.c_str());
  ::setenv("TARVOSEL_TEST_RENDERER_OUT", out.c_str(), 1);
  test::ScopedLogCapture lines;

  auto controller = std::make_unique<Controller>(TARVOSEL_TEST_RENDERER, ControllerEnv{});
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  controller->Submit(TargetHealthScene(true, 1500, 2000));
  std::thread run([&, c = ctx] { controller->Run(c); });
  controller->SetEnabled(true);

  auto connected =
      lines->WaitFor("HUD overlay: connected to renderer pid ", test::LogMatch::Prefix);
  ASSERT_TRUE(connected);
  const long first = pidIn(lines->At(*connected));
  // The first scene at connect, then once more for the scene queued before.
  EXPECT_TRUE(waitForFrame(out, first, 1));
  EXPECT_TRUE(waitForFrame(out, first, 2));

  ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
  auto stopped = lines->WaitFor(
      "HUD overlay: renderer stopped unexpectedly: ", test::LogMatch::Prefix, *connected);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(lines->At(*stopped), "HUD overlay: renderer stopped unexpectedly: signal: killed");
  auto again =
      lines->WaitFor("HUD overlay: connected to renderer pid ", test::LogMatch::Prefix, *stopped);
  ASSERT_TRUE(again);
  const long second = pidIn(lines->At(*again));
  EXPECT_NE(second, first);

  // The new renderer starts with the newest scene, and takes later ones.
  controller->Submit(TargetHealthScene(true, 900, 2000));
  EXPECT_TRUE(waitForFrame(out, second, 3));
  EXPECT_TRUE(waitForFrame(out, second, 4));

  // Switching off closes it through the socket's close message.
  controller->SetEnabled(false);
  auto closed = lines->WaitFor("HUD overlay: renderer stopped", test::LogMatch::Prefix, *again + 1);
  ASSERT_TRUE(closed);
  EXPECT_EQ(lines->At(*closed), "HUD overlay: renderer stopped");
  cancel();
  run.join();
  lines.Restore();
  std::remove(out.c_str());
}

}  // namespace
}  // namespace tarvosel::overlay
