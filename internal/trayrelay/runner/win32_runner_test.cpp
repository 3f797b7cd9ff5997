// The tray runner on the real Win32 tray, mutex, probe and registry, with a
// fake relay (Windows build; run under Wine with a virtual display).
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <thread>

#include "internal/trayrelay/runner/fakes_test.h"

namespace tarvosel::trayrelay {
namespace {

constexpr wchar_t kTrayWindowClass[] = L"tarvoselTrayWindow";
// Menu command ids: the items' positions from 1, the separator included.
constexpr WPARAM kToggleCommand = 5;
constexpr WPARAM kQuitCommand = 7;

std::string uniqueName(const char* base) {
  return base::Sprintf("%s-%d", base, static_cast<int>(GetCurrentProcessId()));
}

// A one-image ICO file: 16x16, 32 bits per pixel, uncompressed.
base::Bytes smallICO() {
  base::Bytes b;
  auto put16 = [&](unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  auto put32 = [&](std::uint32_t v) {
    put16(v & 0xFFFF);
    put16(v >> 16);
  };
  const std::uint32_t pixels = 16 * 16 * 4, mask = 16 * 4, image = 40 + pixels + mask;
  put16(0), put16(1), put16(1);                   // icon directory, one image
  b.push_back(16), b.push_back(16), b.push_back(0), b.push_back(0);
  put16(1), put16(32), put32(image), put32(6 + 16);
  put32(40), put32(16), put32(32), put16(1), put16(32);  // header: XOR and AND halves
  for (int i = 0; i < 6; ++i) put32(0);
  for (std::uint32_t i = 0; i < pixels / 4; ++i) put32(0xFF3080E0);
  b.insert(b.end(), mask, 0);
  return b;
}

// Whether the shell takes a test icon (it does under Wine with a display).
bool notificationAreaPresent() {
  auto probe = NewPlatformProbe(uniqueName("tarvoselProbeTest"));
  if (!probe->Setup()) return false;
  bool added = probe->TryAdd();
  probe->Teardown();
  return added;
}

TEST(Win32Tray, ProbeMenuToggleAndQuitOnTheRealTray) {
  if (!notificationAreaPresent()) GTEST_SKIP() << "no notification area on this display";

  const std::string toggleName = uniqueName("tarvosel-wine-toggle");
  WindowsRegistryStore reg;
  ASSERT_TRUE(reg.SetDWORDValue(toggleName, 0));

  test::fakeWorld w;
  test::fakeSwitch sw;
  Options o = test::validOptions();
  o.IconICO = smallICO();
  o.MutexName = uniqueName("Global\\tarvosel-wine-test");
  o.ProbeClassName = uniqueName("tarvoselProbe");
  o.FeatureToggles = {sw.Toggle(toggleName, "Wine switch")};
  o.FeatureToggles[0].OnChange = [&](bool v) {
    sw.on = v;
    ++sw.changes;
    w.sig.Notify();
  };
  auto [release, stop] = base::Context::WithCancel(base::Context::Background());
  auto d = w.Deps();
  d.clock = &base::SystemClock();
  d.acquireLock = acquireSingleInstance;
  d.registry = NewUserRegistryStore;
  d.probe = NewPlatformProbe;
  d.tray = NewPlatformTray;
  // A relay that never ends, so Quit has to give up on it.
  d.runRelay = [rel = release](const base::Context&, const relay::Config&, tunnel::Stats&) {
    auto held = rel;  // it outlives this closure: it is left running at the end
    held.Wait();
    return base::Status{};
  };

  std::thread run([&] { EXPECT_EQ(runWith(std::move(o), d), 0); });
  ASSERT_TRUE(w.sig.WaitFor([&] { return w.loopWaiting.load(); }, std::chrono::seconds(60)))
      << "the tray never became ready";
  HWND hwnd = FindWindowW(kTrayWindowClass, nullptr);
  ASSERT_NE(hwnd, nullptr);

  ASSERT_TRUE(PostMessageW(hwnd, WM_COMMAND, kToggleCommand, 0));
  ASSERT_TRUE(w.sig.WaitFor([&] { return sw.changes.load() == 2; }));
  EXPECT_TRUE(sw.on);
  auto stored = reg.DWORDValue(toggleName);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, 1) << "the click went through the real registry";

  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(w.sig.WaitFor([&] { return w.loopWaiting.load(); }));
  ASSERT_TRUE(PostMessageW(hwnd, WM_COMMAND, kQuitCommand, 0));
  run.join();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, quitRelayWait - std::chrono::milliseconds(100));
  // Removing the icon costs Wine's shell about 2 s on top of the wait.
  EXPECT_LT(took, quitRelayWait + std::chrono::seconds(3));
  EXPECT_TRUE(w.log->Has("tray exiting"));
  for (const auto& line : w.log->Lines()) {
    EXPECT_FALSE(line.starts_with("tray: ")) << "the icon, tooltip or menu failed: " << line;
  }
  stop();
  base::SetLogSink(nullptr);
}

// The tray's hidden window closed from outside, as taskkill without /f or
// a logoff does: no "Quit", yet the relay is cancelled and Run returns.
TEST(Win32Tray, ClosedWindowEndsTheProgramAsQuitDoes) {
  if (!notificationAreaPresent()) GTEST_SKIP() << "no notification area on this display";

  test::fakeWorld w;
  Options o = test::validOptions();
  o.IconICO = smallICO();
  o.MutexName = uniqueName("Global\\tarvosel-wine-close");
  o.ProbeClassName = uniqueName("tarvoselProbe");
  std::atomic<bool> cancelled{false};
  auto d = w.Deps();
  d.clock = &base::SystemClock();
  d.acquireLock = acquireSingleInstance;
  d.probe = NewPlatformProbe;
  d.tray = NewPlatformTray;
  d.runRelay = [&](const base::Context& ctx, const relay::Config&, tunnel::Stats&) {
    ctx.Wait();
    cancelled = true;
    return base::Status(base::Fail(*ctx.Err()));
  };

  std::atomic<bool> ended{false};
  std::thread run([&] {
    EXPECT_EQ(runWith(std::move(o), d), 0);
    ended = true;
    w.sig.Notify();
  });
  ASSERT_TRUE(w.sig.WaitFor([&] { return w.loopWaiting.load(); }, std::chrono::seconds(60)))
      << "the tray never became ready";
  HWND hwnd = FindWindowW(kTrayWindowClass, nullptr);
  ASSERT_NE(hwnd, nullptr);

  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(PostMessageW(hwnd, WM_CLOSE, 0, 0));
  // Removing the icon costs Wine's shell about 2 s; the relay ends at once.
  ASSERT_TRUE(w.sig.WaitFor([&] { return ended.load(); }, quitRelayWait + std::chrono::seconds(3)))
      << "Run did not return after the tray's window was closed";
  run.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, quitRelayWait + std::chrono::seconds(3));
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(w.log->Has("tray exiting"));
  for (const auto& line : w.log->Lines()) {
    EXPECT_FALSE(line.starts_with("relay stopped")) << "a cancelled relay is not reported";
  }
  base::SetLogSink(nullptr);
}

TEST(Win32Tray, SecondCopyIsRefusedByTheNamedMutex) {
  const std::string name = uniqueName("Global\\tarvosel-wine-mutex");
  auto first = acquireSingleInstance(name);
  ASSERT_TRUE(first) << first.error().Message();

  test::fakeWorld w;
  Options o = test::validOptions();
  o.MutexName = name;
  auto d = w.Deps();
  d.acquireLock = acquireSingleInstance;
  EXPECT_EQ(runWith(std::move(o), d), 1);
  ASSERT_TRUE(w.box);
  EXPECT_EQ(w.box->first, "ostrevan");
  EXPECT_EQ(w.box->second, "ostrevan is already running (check the tray).");
  EXPECT_TRUE(w.calls.empty()) << "refused before anything else";

  (*first)->Release();
  auto again = acquireSingleInstance(name);
  EXPECT_TRUE(again) << "the name is free once the first copy lets go";
}

}  // namespace
}  // namespace tarvosel::trayrelay
