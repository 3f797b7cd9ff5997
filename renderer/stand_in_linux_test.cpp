// The Linux tarvosel-overlay as the tray program sees it: started with a
// parent id, fed frames over the control socket, closed or orphaned; checked
// by its exit codes, its log and the pixels of the PNGs it writes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "internal/overlay/control_socket_linux.h"
#include "internal/overlay/frame_layout.h"
#include "renderer/cairo_test_util.h"
#include "renderer/log_test_util.h"

// The child gets a copy of this process's environment, with any extra variables appended after it.
extern char** environ;

namespace tarvosel::overlay {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Pixel;
using testing::PngImage;

// Spawns a process and keeps a pidfd for it, so that Wait can give up after a timeout. The
// destructor kills and reaps any child that Wait has not reaped, so an early return from a test
// leaves no process behind.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
    env_strings.insert(env_strings.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    // argv[0] is used as a path with no PATH search. pid_ is reset to -1 on failure, so the other
    // members treat the child as absent.
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    // A pidfd becomes readable when the process ends, which lets Wait use poll with a timeout
    // instead of blocking in waitpid.
    if (pid_ > 0) pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (pidfd_ >= 0) close(pidfd_);
  }
  pid_t pid() const { return pid_; }

  // The exit code, or -1 when the process did not end in time.
  int Wait(std::chrono::milliseconds timeout) {
    pollfd p{pidfd_, POLLIN, 0};
    // Zero ready descriptors means the timeout ran out. A pidfd_ of -1 is ignored by poll, so a
    // child that never started also gives -1.
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    // A death by signal maps to 128 plus the signal number; SIGKILL (9), for example, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
};

class StandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name and the pid in the path keep tests and concurrent runs apart. Leftovers from
    // an earlier run are removed before the directory is made.
    dir_ = fs::temp_directory_path() /
           ("renderer-stand-in-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
            "-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // A copy of its own, so that its log beside it belongs to this test.
    exe_ = dir_ / "tarvosel-overlay";
    fs::copy_file(TARVOSEL_OVERLAY_BIN, exe_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> LogMessages() {
    return testing::ReadLogMessages(dir_ / "logs" / "tarvosel-overlay.log");
  }

  // Waits until the renderer serves its control socket.
  static bool WaitServed(pid_t pid) {
    // Checks up to 500 times, 10 ms apart: about five seconds in all.
    for (int i = 0; i < 500; ++i) {
      if (ControlSocketServedBy(static_cast<std::uint32_t>(pid))) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  fs::path dir_;
  fs::path exe_;
};

using Bytes = std::vector<std::uint8_t>;

// Each command has an 8-byte header: the u16 opcode, the u16 flags, and a u32 length that counts
// the header itself. A FillRect with a 20-byte payload, for example, is stored with length 28.
void AddCommand(Bytes& out, std::uint16_t opcode, std::uint16_t flags, const Bytes& payload) {
  std::size_t at = out.size();
  out.resize(at + 8);
  frame::StoreU16(out.data() + at, opcode);
  frame::StoreU16(out.data() + at + 2, flags);
  frame::StoreU32(out.data() + at + 4, static_cast<std::uint32_t>(8 + payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
}

Bytes RectPayload(float l, float t, float r, float b, std::size_t extra) {
  // Four floats fill the first 16 bytes; `extra` zero bytes follow for the caller. HealthFrame
  // passes 4, so bytes 16 to 19 are R, G, B, A.
  Bytes p(16 + extra);
  frame::StoreF32(p.data(), l), frame::StoreF32(p.data() + 4, t);
  frame::StoreF32(p.data() + 8, r), frame::StoreF32(p.data() + 12, b);
  return p;
}

// The target-health strip and bar at ratio (no label), and the cursor.
Bytes HealthFrame(float ratio, Color bar, bool cursor) {
  // The 24-byte header is reserved first and filled in last, once the body length and command
  // count are known. The u64 at offset 8 also takes the count.
  Bytes f(24);
  std::uint32_t count = 0;
  Bytes strip = RectPayload(0, 0, 1, 30, 4);
  // The strip stays black, with only its alpha byte set.
  strip[19] = 144;
  AddCommand(f, OpFillRect, FlagNormalizedX, strip), ++count;
  Bytes b = RectPayload(0, 0, ratio, 30, 4);
  b[16] = bar.R, b[17] = bar.G, b[18] = bar.B, b[19] = bar.A;
  AddCommand(f, OpFillRect, FlagNormalizedX, b), ++count;
  if (cursor) AddCommand(f, OpRainbowCursor, 0, {}), ++count;
  std::memcpy(f.data(), "TVSC", 4);
  frame::StoreU16(f.data() + 4, 2);
  frame::StoreU16(f.data() + 6, TargetPrimary);
  frame::StoreU64(f.data() + 8, count);
  frame::StoreU32(f.data() + 16, static_cast<std::uint32_t>(f.size() - 24));
  frame::StoreU32(f.data() + 20, count);
  return f;
}

TEST_F(StandIn, ExitCodesBeforeTheControlSocket) {
  // With no parent id, or with 0, the renderer exits with 1 before it opens its log.
  EXPECT_EQ(Child({exe_.string()}).Wait(5s), 1);
  EXPECT_EQ(Child({exe_.string(), "--parent-pid", "0"}).Wait(5s), 1);
  EXPECT_FALSE(fs::exists(dir_ / "logs" / "tarvosel-overlay.log"));
  // A process id that no process has.
  EXPECT_EQ(Child({exe_.string(), "--parent-pid", "4000000000"}).Wait(5s), 2);
  EXPECT_EQ(LogMessages(),
            (std::vector<std::string>{"renderer starting", "could not open parent process"}));
}

TEST_F(StandIn, DrawsAcceptedScenesAndEndsWithItsParent) {
  Child parent({"/bin/sleep", "60"});
  ASSERT_GT(parent.pid(), 0);
  fs::path pngs = dir_ / "pngs";
  Child renderer({exe_.string(), "--parent-pid", std::to_string(parent.pid())},
                 {"TARVOSEL_OVERLAY_PNG_DIR=" + pngs.string(), "TARVOSEL_OVERLAY_MONITOR=1920x1080@96"});
  ASSERT_TRUE(WaitServed(renderer.pid()));
  const auto pid = static_cast<std::uint32_t>(renderer.pid());

  struct Level {
    float ratio;
    Color color;
    int width_px;
  };
  // width_px is the ratio times 1920: 0.5 gives 960 and 0.2 gives 384.
  const Level levels[] = {{1.0f, {46, 204, 113, 221}, 1920},
                          {0.5f, {241, 196, 15, 221}, 960},
                          {0.2f, {231, 76, 60, 221}, 384}};
  for (const auto& l : levels) {
    Bytes f = HealthFrame(l.ratio, l.color, false);
    auto r = SendControlData(pid, ProtocolMagic, f, 2s);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(*r);
  }
  Bytes bad = HealthFrame(0.5f, {}, false);
  // Overwriting a byte of the version field makes the renderer refuse the frame. It answers false,
  // logs the rejection and writes no picture.
  bad[4] = 3;
  auto r = SendControlData(pid, ProtocolMagic, bad, 2s);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  Bytes with_cursor = HealthFrame(0.5f, {241, 196, 15, 221}, true);
  r = SendControlData(pid, ProtocolMagic, with_cursor, 2s);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);

  // Ending the parent is what makes the renderer log "parent exited" and exit with 0.
  kill(parent.pid(), SIGTERM);
  EXPECT_GE(parent.Wait(5s), 0);
  EXPECT_EQ(renderer.Wait(5s), 0);

  auto log = LogMessages();
  ASSERT_GE(log.size(), 5u);
  EXPECT_EQ(log[0], "renderer starting");
  EXPECT_EQ(log[1], "created 1 monitor surface(s)");
  EXPECT_EQ(log[2], "rejected scene: incompatible protocol version");
  EXPECT_EQ(log[log.size() - 2], "parent exited");
  EXPECT_EQ(log.back(), "renderer exiting");

  // Each frame was drawn before the next was read, so there is one picture
  // per accepted frame.
  for (int i = 0; i < 4; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "scene-%06d.png", i + 1);
    PngImage img((pngs / name).string());
    ASSERT_TRUE(img.ok()) << name;
    ASSERT_EQ(img.width(), 1920);
    // The cursor frame (i == 3) was sent at the 0.5 level.
    const Level& l = levels[i < 3 ? i : 1];
    SCOPED_TRACE(name);
    // Row 15 is the middle of the 30-pixel strip, and x is the middle of the bar.
    Pixel bar = img.At(l.width_px / 2, 15);
    // The bar's colour over the dark strip: alpha 240, hue kept.
    EXPECT_NEAR(bar.a, 240, 2);
    // Source-over of alpha 221 on 144 gives about 240. Unpremultiplied, a channel becomes
    // c·221/240: green 204 gives 187.
    EXPECT_NEAR(bar.r, l.color.R * 221 / 240, 3);
    EXPECT_NEAR(bar.g, l.color.G * 221 / 240, 3);
    // The run of bar-coloured pixels along row 15 must stop exactly at the bar's right edge.
    int width = img.RunFromLeft(15, [&](const Pixel& p) {
      return p.a > 200 && std::abs(p.g - bar.g) < 4 && std::abs(p.r - bar.r) < 4;
    });
    EXPECT_EQ(width, l.width_px);
    // Row 30 lies just below the strip, whose bottom is at 30, so it must be transparent.
    EXPECT_EQ(img.At(10, 30).a, 0);
  }
  // The cursor arrow below the pointer at the centre: opaque, full value.
  PngImage cursor((pngs / "scene-000004.png").string());
  // This point, 15 px below the centre, falls inside the arrow; 5 px above the centre must stay
  // clear.
  Pixel arrow = cursor.At(960, 540 + 15);
  EXPECT_EQ(arrow.a, 255);
  EXPECT_EQ(std::max({arrow.r, arrow.g, arrow.b}), 255);
  EXPECT_EQ(cursor.At(960, 540 - 5).a, 0);
}

TEST_F(StandIn, CloseEndsWithZero) {
  Child parent({"/bin/sleep", "60"});
  Child renderer({exe_.string(), "--parent-pid", std::to_string(parent.pid())});
  ASSERT_TRUE(WaitServed(renderer.pid()));
  // A close request ends the renderer with 0 while its parent still runs, so the log holds no
  // "parent exited".
  PostControlClose(static_cast<std::uint32_t>(renderer.pid()));
  EXPECT_EQ(renderer.Wait(5s), 0);
  EXPECT_EQ(LogMessages(), (std::vector<std::string>{"renderer starting", "created 1 monitor surface(s)",
                                                     "renderer exiting"}));
}

}  // namespace
}  // namespace tarvosel::overlay
