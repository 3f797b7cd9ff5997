// tarvosel-overlay on Linux: a stand-in with the renderer's process rules
// (parent id, parent check, exit codes, log) that takes frames on the
// overlay client's control socket instead of a control window and draws each
// accepted scene with Cairo into numbered PNG files.
//
//   TARVOSEL_OVERLAY_PNG_DIR   folder for scene-000001.png, ... (no files
//                              when unset)
//   TARVOSEL_OVERLAY_MONITOR   the one monitor, "WIDTHxHEIGHT@DPI"
//                              (default 1920x1080@96)
//
// There is no game window here: the pointer is taken to rest at the centre of
// the monitor, over the game, so the rainbow cursor shows there.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <signal.h>
#include <string>

#include "internal/base/fd_waiter_linux.h"
#include "internal/overlay/control_socket_linux.h"
#include "renderer/app_state.h"
#include "renderer/drawing.h"
#include "renderer/log.h"
#include "renderer/offscreen.h"
#include "renderer/painter_cairo.h"
#include "renderer/process.h"

namespace tarvosel::overlay {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kParentCheckPeriod = std::chrono::milliseconds(500);
constexpr auto kCursorPeriod = std::chrono::milliseconds(16);
// Stands for a failed status from the graphics stack (E_FAIL).
constexpr std::int32_t kPngWriteFailed = static_cast<std::int32_t>(0x80004005);

// The parent, watched through a pidfd (which becomes readable when the
// process ends), or with kill(pid, 0) on kernels without pidfds.
class ParentWatch {
 public:
  bool Open(std::uint32_t pid) {
    pid_ = static_cast<pid_t>(pid);
    if (pid > 0x7FFFFFFFu) return false;
    fd_.reset(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
    if (fd_) return true;
    if (errno != ENOSYS) return false;
    return kill(pid_, 0) == 0 || errno == EPERM;
  }
  bool Ended() const {
    if (fd_) {
      pollfd p{fd_.get(), POLLIN, 0};
      return poll(&p, 1, 0) == 1;
    }
    return kill(pid_, 0) != 0 && errno == ESRCH;
  }

 private:
  pid_t pid_ = 0;
  base::UniqueFd fd_;
};

class CentrePointer : public PointerProbe {
 public:
  explicit CentrePointer(const OffscreenMonitor& m) : m_(m) {}
  std::optional<PointF> PointerOn(const SurfaceInfo&) override {
    return PointF{static_cast<float>(m_.width / 2), static_cast<float>(m_.height / 2)};
  }

 private:
  OffscreenMonitor m_;
};

// The highest number of a scene picture already in dir (0 when none): a
// renderer that the tray program restarts goes on from there, so the
// pictures of one run stay in order and none is overwritten.
unsigned LastSceneNumber(const std::filesystem::path& dir) {
  unsigned last = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    unsigned n = 0;
    if (std::sscanf(it->path().filename().string().c_str(), "scene-%u.png", &n) == 1 && n > last) last = n;
  }
  return last;
}

class LinuxHost : public AppHost {
 public:
  enum class Message { kRender, kRebuild };

  LinuxHost(Log& log, std::filesystem::path png_dir)
      : log_(log), png_dir_(std::move(png_dir)), monitor_(OffscreenMonitorFromEnv()), pointer_(monitor_),
        start_(Clock::now()) {
    if (!png_dir_.empty()) png_count_ = LastSceneNumber(png_dir_);
  }

  void Attach(AppState& app) { app_ = &app; }

  void PostRender() override { posted_.push_back(Message::kRender); }
  void PostRebuild() override { posted_.push_back(Message::kRebuild); }
  void SetCursorTimer(bool running) override {
    cursor_next_ = running ? std::optional(Clock::now() + kCursorPeriod) : std::nullopt;
  }
  bool ControlWindowPresent() const override { return control_present_; }
  void DestroyControlWindow() override {
    control_present_ = false;
    cursor_next_.reset();
  }
  void SetExitCode(int code) override { exit_code_ = code; }

  bool Rebuild() override {
    painter_.reset();
    painter_ = std::make_unique<CairoPainter>(monitor_.width, monitor_.height, monitor_.dpi);
    log_.Write("created 1 monitor surface(s)");
    app_->RenderAfterRebuild();
    return true;
  }

  std::int32_t RenderSurfaces(const decoded::Scene& scene) override {
    if (!painter_) return 0;
    painter_->Clear();
    double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    DrawScene(scene, SurfaceInfo{monitor_.width, monitor_.dpi, true}, *painter_, pointer_, seconds);
    // One picture per scene taken in; the cursor's ticks only animate.
    if (!writing_scene_ || png_dir_.empty()) return 0;
    char name[32];
    std::snprintf(name, sizeof name, "scene-%06u.png", ++png_count_);
    return painter_->WritePng((png_dir_ / name).string()) ? 0 : kPngWriteFailed;
  }

  // The message loop: posted messages first, then the control socket until
  // the next timer is due. Returns the exit code.
  int Run(ControlSocketServer& server, const ParentWatch& parent) {
    auto parent_next = Clock::now() + kParentCheckPeriod;
    auto handle = [&](const ControlMessage& m) {
      if (m.kind == ControlMessage::Kind::kClose) {
        DestroyControlWindow();
        return false;
      }
      return app_->OnCopyData(true, m.data_id, m.data.data(), m.data.size());
    };
    while (control_present_) {
      if (!posted_.empty()) {
        Message m = posted_.front();
        posted_.pop_front();
        if (m == Message::kRender) {
          writing_scene_ = true;
          app_->OnRenderMessage();
          writing_scene_ = false;
        } else {
          app_->OnRebuildMessage();
        }
        continue;
      }
      auto now = Clock::now();
      if (now >= parent_next) {
        parent_next = now + kParentCheckPeriod;
        app_->OnParentCheck(parent.Ended());
        continue;
      }
      if (cursor_next_ && now >= *cursor_next_) {
        *cursor_next_ = now + kCursorPeriod;
        app_->OnCursorTick();
        continue;
      }
      auto due = parent_next;
      if (cursor_next_ && *cursor_next_ < due) due = *cursor_next_;
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now);
      if (!server.ServeOne(wait, handle)) return kExitMessageLoop;
    }
    return exit_code_;
  }

 private:
  Log& log_;
  std::filesystem::path png_dir_;
  OffscreenMonitor monitor_;
  CentrePointer pointer_;
  Clock::time_point start_;
  AppState* app_ = nullptr;
  std::unique_ptr<CairoPainter> painter_;
  std::deque<Message> posted_;
  std::optional<Clock::time_point> cursor_next_;
  bool control_present_ = true;
  bool writing_scene_ = false;
  unsigned png_count_ = 0;
  int exit_code_ = kExitNormal;
};

int Main(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    line += ' ';
    line += argv[i];
  }
  std::uint32_t parent_pid = ParseParentPid(line);
  if (parent_pid == 0) return kExitNoParent;

  Log log;
  log.OpenBeside(ExecutablePath());
  log.Write("renderer starting");
  ParentWatch parent;
  if (!parent.Open(parent_pid)) {
    log.Write("could not open parent process");
    return kExitParentUnavailable;
  }
  auto server = ControlSocketServer::Listen();
  if (!server) {
    log.Write("could not create control window");
    return kExitControlWindow;
  }
  std::filesystem::path png_dir;
  if (const char* dir = std::getenv("TARVOSEL_OVERLAY_PNG_DIR"); dir != nullptr && *dir != '\0') {
    png_dir = dir;
    std::error_code ec;
    std::filesystem::create_directories(png_dir, ec);
  }
  LinuxHost host(log, png_dir);
  AppState app(log, host);
  host.Attach(app);
  if (!host.Rebuild()) return kExitGraphics;
  int code = host.Run(**server, parent);
  log.Write("renderer exiting");
  return code;
}

}  // namespace
}  // namespace tarvosel::overlay

int main(int argc, char** argv) {
  // A tray program that goes away mid-send must not end the renderer.
  signal(SIGPIPE, SIG_IGN);
  return tarvosel::overlay::Main(argc, argv);
}
