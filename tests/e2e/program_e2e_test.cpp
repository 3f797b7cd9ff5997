// The whole tray program on this machine, as the README's demo runs it:
// scripts/demo.sh with the programs of this build, then checks on what the
// run left behind (tray transcript, log, overlay frames, alert WAV,
// timeline). One more run (tray_error_run.sh) has its relay stop, for what
// the tray shows then.
//
// Needs root, /dev/net/tun, the Go relay peer and python3; skipped with the
// reason otherwise.
#include <cairo.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "tools/gametraffic/session.h"

namespace tarvosel {
namespace {

namespace fs = std::filesystem;

// The game server plays the timed session of tools/gametraffic: the buff's
// alert is due 30 s before the buff ends.
constexpr double kAlertDueAfterSessionStart =
    std::chrono::duration<double>(gametraffic::session::kBuffAt + gametraffic::session::kBuffDuration -
                                  std::chrono::seconds(30))
        .count();
// The monitor ticks once a second, and the capture's clock starts when the
// clip player opens its output, a little after the program starts: the
// alert may come up to 1.5 s late and 0.5 s early.
constexpr double kAlertEarly = 0.5, kAlertLate = 1.5;
// The dead target stays shown 2 s; frames are stamped by the file system
// and drawn within a frame period of the scene's arrival.
constexpr double kDeathHold = 2.0, kDeathHoldTolerance = 0.6;
// Quit: at most 3 s for the relay, then at most 3 s for the overlay.
constexpr double kQuitLimit = 6.5;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::map<std::string, std::string> readTimeline(const fs::path& p) {
  std::map<std::string, std::string> out;
  std::istringstream in(readFile(p));
  std::string k, v;
  while (in >> k >> v) out[k] = v;
  return out;
}

struct demoRun {
  int exitCode = -1;
  fs::path out;
  std::string tray, log, stdoutText;
  std::map<std::string, std::string> timeline;
  double at(const std::string& key) const {
    auto it = timeline.find(key);
    return it == timeline.end() ? NAN : std::stod(it->second);
  }
};

std::string skipReason() {
  if (::geteuid() != 0) return "needs root for network namespaces and the TUN device";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun";
  const std::string build = TARVOSEL_BINARY_DIR;
  for (const char* p : {"/relaypeer/relaypeer-server", "/bin/tarvosel", "/bin/tarvosel-overlay",
                        "/tools/gametraffic/gametraffic", "/tools/discoverysign/discoverysign"}) {
    if (::access((build + p).c_str(), X_OK) != 0) return build + p + " not built";
  }
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) return "needs python3";
  return "";
}

demoRun runDemo(const std::string& name, const std::string& args) {
  demoRun r;
  r.out = fs::path(TARVOSEL_BINARY_DIR) / "e2e-program" / name;
  fs::create_directories(r.out);
  const std::string cmd = "DEMO_BUILD='" + std::string(TARVOSEL_BINARY_DIR) + "' DEMO_OUT='" + r.out.string() +
                          "' DEMO_ARGS='" + args + "' bash '" + std::string(TARVOSEL_SOURCE_DIR) +
                          "/scripts/demo.sh' >'" + (r.out / "demo.out").string() + "' 2>&1";
  const int st = std::system(cmd.c_str());
  r.exitCode = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.stdoutText = readFile(r.out / "demo.out");
  r.tray = readFile(r.out / "tray.txt");
  r.log = readFile(r.out / "ostrevan.log");
  r.timeline = readTimeline(r.out / "timeline.txt");
  return r;
}

// One frame the stand-in renderer drew: its pixels and when it landed.
struct frame {
  fs::path path;
  double mtime = 0;
  int width = 0, height = 0;
  std::vector<std::uint32_t> argb;  // premultiplied, as Cairo keeps it
  std::uint32_t at(int x, int y) const { return argb[static_cast<std::size_t>(y) * width + x]; }
  int alpha(int x, int y) const { return static_cast<int>(at(x, y) >> 24); }
};

std::vector<frame> loadFrames(const fs::path& dir) {
  std::vector<frame> frames;
  if (!fs::exists(dir)) return frames;
  std::vector<fs::path> paths;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".png") paths.push_back(e.path());
  }
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    frame f;
    f.path = p;
    struct stat sb {};
    if (::stat(p.c_str(), &sb) == 0) f.mtime = sb.st_mtim.tv_sec + sb.st_mtim.tv_nsec / 1e9;
    cairo_surface_t* s = cairo_image_surface_create_from_png(p.c_str());
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
      cairo_surface_flush(s);
      f.width = cairo_image_surface_get_width(s);
      f.height = cairo_image_surface_get_height(s);
      const int stride = cairo_image_surface_get_stride(s);
      const unsigned char* data = cairo_image_surface_get_data(s);
      if (cairo_image_surface_get_format(s) == CAIRO_FORMAT_ARGB32) {
        for (int y = 0; y < f.height; ++y) {
          const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
          f.argb.insert(f.argb.end(), row, row + f.width);
        }
      }
    }
    cairo_surface_destroy(s);
    frames.push_back(std::move(f));
  }
  return frames;
}

// What the top strip of a frame shows, read at its left edge, below the
// label: nothing, the dark strip alone (a dead target), or the bar over it.
enum class strip { none, darkOnly, bar };
strip readStrip(const frame& f) {
  if (f.argb.empty() || f.height < 30 || f.width < 10) return strip::none;
  const std::uint32_t px = f.at(3, 2);  // above the label's glyphs
  const int a = static_cast<int>(px >> 24);
  if (a == 0) return strip::none;
  const int r = (px >> 16) & 0xFF, g = (px >> 8) & 0xFF, b = px & 0xFF;
  // The dark strip is black at alpha 144; the bar adds colour over it.
  if (r + g + b < 30) return strip::darkOnly;
  return strip::bar;
}

// The stretches of sound in a WAV capture, in seconds from its start: runs
// of samples louder than a threshold, split where 50 ms of quiet lie between.
struct stretch {
  double start = 0, end = 0;
};
std::vector<stretch> findSound(const fs::path& wav) {
  const std::string d = readFile(wav);
  std::vector<stretch> out;
  if (d.size() < 44 || d.compare(0, 4, "RIFF") != 0) return out;
  const auto* b = reinterpret_cast<const std::uint8_t*>(d.data());
  const int channels = base::LoadLE16(b + 22);
  const int rate = static_cast<int>(base::LoadLE32(b + 24));
  if (channels <= 0 || rate <= 0) return out;
  const std::size_t frames = (d.size() - 44) / 2 / static_cast<std::size_t>(channels);
  const std::size_t gap = static_cast<std::size_t>(rate) / 20;
  std::size_t runStart = 0, lastLoud = 0;
  bool inRun = false;
  for (std::size_t i = 0; i < frames; ++i) {
    bool loud = false;
    for (int c = 0; c < channels; ++c) {
      const auto v = static_cast<std::int16_t>(base::LoadLE16(b + 44 + 2 * (i * channels + c)));
      loud = loud || std::abs(v) > 1000;
    }
    if (!loud) continue;
    if (inRun && i - lastLoud > gap) {
      out.push_back({static_cast<double>(runStart) / rate, static_cast<double>(lastLoud) / rate});
      inRun = false;
    }
    if (!inRun) {
      runStart = i;
      inRun = true;
    }
    lastLoud = i;
  }
  if (inRun) out.push_back({static_cast<double>(runStart) / rate, static_cast<double>(lastLoud) / rate});
  return out;
}

class ProgramE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = skipReason(); !why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(ProgramE2ETest, WholePipelineFromDiscoveryToQuit) {
  const demoRun r = runDemo("plain", "");
  ASSERT_EQ(r.exitCode, 0) << r.stdoutText;

  // Every relayed byte arrived unchanged, both ways.
  EXPECT_EQ(r.timeline.at("bytes_identical"), "1");
  EXPECT_NE(readFile(r.out / "gameserver.txt").find("identical"), std::string::npos);
  EXPECT_NE(readFile(r.out / "gameclient.txt").find("identical"), std::string::npos);

  // The menu as the tray built it: every item's title and tooltip, the
  // switches in their order with their defaults (nothing is stored yet), and
  // the tooltip shown until the first refresh.
  const std::string menu =
      "tooltip \"ostrevan: starting\"\n"
      "add status \"windivert via 10.200.9.2:7000\" \"\"\n"
      "disabled status\n"
      "separator\n"
      "add view-log \"View log\" \"open the log file\"\n"
      "add copy-public-key \"Copy public key\" \"copy the client public key\"\n"
      "add hud-overlay-enabled \"Target HP overlay\" \"show the attacked target's packet-derived HP\" [ ]\n"
      "add rainbow-cursor-enabled \"Rainbow cursor\" \"draw an animated rainbow cursor inside Mabinogi\" [ ]\n"
      "add buff-monitor-alerts-enabled \"Buff monitor alerts\" \"play audio alerts before tracked buffs expire\" [x]\n"
      "add start-at-logon \"Start at logon\" \"run automatically (elevated) when you log in\" [ ]\n"
      "add quit \"Quit\" \"stop relaying and exit\"\n";
  EXPECT_NE(r.tray.find(menu), std::string::npos) << r.tray;

  // The tooltip names the local character while its connection runs.
  EXPECT_NE(r.tray.find("tooltip \"ostrevan: watching Milletian, 1 active, up "), std::string::npos) << r.tray;
  EXPECT_NE(r.tray.find("checked hud-overlay-enabled"), std::string::npos);
  EXPECT_NE(r.log.find("localplayer: "), std::string::npos) << r.log;

  // No health probe unless asked for.
  EXPECT_EQ(r.log.find("healthprobe"), std::string::npos);

  // The overlay followed the fight: the bar while the wolf lived, the dark
  // strip alone at its death, and an empty frame 2 s later.
  const auto frames = loadFrames(r.out / "frames");
  ASSERT_FALSE(frames.empty()) << "the renderer drew no frames";
  std::ptrdiff_t firstBar = -1, death = -1, hidden = -1;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const strip s = readStrip(frames[i]);
    if (s == strip::bar && firstBar < 0) firstBar = static_cast<std::ptrdiff_t>(i);
    if (s == strip::darkOnly && firstBar >= 0 && death < 0) death = static_cast<std::ptrdiff_t>(i);
    if (s == strip::none && death >= 0 && hidden < 0) hidden = static_cast<std::ptrdiff_t>(i);
  }
  ASSERT_GE(firstBar, 0) << "no frame shows the HP bar";
  ASSERT_GE(death, 0) << "no frame shows the dead target";
  ASSERT_GE(hidden, 0) << "the target was never hidden after its death";
  // The first bar is the full-health wolf: green.
  {
    const std::uint32_t px = frames[firstBar].at(3, 2);
    const int r8 = (px >> 16) & 0xFF, g8 = (px >> 8) & 0xFF, b8 = px & 0xFF;
    EXPECT_GT(g8, r8) << frames[firstBar].path;
    EXPECT_GT(g8, b8) << frames[firstBar].path;
  }
  const double hold = frames[hidden].mtime - frames[death].mtime;
  EXPECT_NEAR(hold, kDeathHold, kDeathHoldTolerance) << frames[death].path << " to " << frames[hidden].path;
  // Below the strip nothing is drawn.
  EXPECT_EQ(frames[firstBar].alpha(frames[firstBar].width / 2, 100), 0);

  // The buff alert: due 30 s before Vivace ends, captured in the WAV that
  // starts with the program: "three", "two", "one" and Vivace's own clip,
  // four sounds back to back.
  const auto sounds = findSound(r.out / "alert.wav");
  ASSERT_EQ(sounds.size(), 4u) << "the alert WAV holds " << sounds.size() << " sounds";
  const double due = r.at("session_start") - r.at("tarvosel_start") + kAlertDueAfterSessionStart;
  EXPECT_GE(sounds[0].start, due - kAlertEarly);
  EXPECT_LE(sounds[0].start, due + kAlertLate);
  for (std::size_t i = 1; i < sounds.size(); ++i) {
    EXPECT_LT(sounds[i].start - sounds[i - 1].end, 1.5) << "sound " << i << " follows the one before";
  }
  // The monitor looks once a second, so the alert's tick finds between 29
  // and 30 s left, which the log rounds to the second.
  EXPECT_TRUE(r.log.find("buffmon: Vivace expires in 30s") != std::string::npos ||
              r.log.find("buffmon: Vivace expires in 29s") != std::string::npos)
      << r.log;

  // Quit ends everything in time and leaves nothing behind.
  EXPECT_LE(r.at("exited") - r.at("quit"), kQuitLimit);
  EXPECT_EQ(r.timeline.at("processes_left"), "0");
  EXPECT_NE(r.log.find("tray exiting"), std::string::npos);
  // The overlay was stopped by the program itself: the controller closed the
  // renderer in time, rather than the renderer finding its parent gone.
  EXPECT_EQ(r.log.find("HUD overlay: shutdown did not complete"), std::string::npos) << r.log;
  const std::string rendererLog = readFile(r.out / "tarvosel-overlay.log");
  EXPECT_NE(rendererLog.find("renderer exiting"), std::string::npos) << rendererLog;
  EXPECT_EQ(rendererLog.find("parent exited"), std::string::npos) << rendererLog;
}

TEST_F(ProgramE2ETest, RelayThatStopsIsShownOnTheTray) {
  const fs::path out = fs::path(TARVOSEL_BINARY_DIR) / "e2e-program" / "relay-stops";
  fs::create_directories(out);
  const std::string cmd = "bash '" + std::string(TARVOSEL_SOURCE_DIR) + "/tests/e2e/tray_error_run.sh' '" +
                          std::string(TARVOSEL_BINARY_DIR) + "' '" + out.string() + "' >'" +
                          (out / "run.out").string() + "' 2>&1";
  const int st = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << readFile(out / "run.out");
  const std::string tray = readFile(out / "tray.txt");
  const std::string log = readFile(out / "ostrevan.log");
  EXPECT_NE(log.find("relay stopped: redirect: listen proxy: "), std::string::npos) << log;
  EXPECT_NE(tray.find("title status \"ERROR \u2014 see log\"\n"), std::string::npos) << tray;
  EXPECT_NE(tray.find("tooltip \"ostrevan: error, see log\"\n"), std::string::npos) << tray;
}

TEST_F(ProgramE2ETest, HealthProbeRecordsOnlyWithTheSwitch) {
  const demoRun r = runDemo("probe", "--health-probe");
  ASSERT_EQ(r.exitCode, 0) << r.stdoutText;
  EXPECT_NE(r.log.find("healthprobe: enabled session="), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("healthprobe-json {"), std::string::npos) << r.log;
  EXPECT_EQ(r.timeline.at("bytes_identical"), "1");
}

}  // namespace
}  // namespace tarvosel
