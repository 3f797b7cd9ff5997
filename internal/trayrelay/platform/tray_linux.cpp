#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/trayrelay/platform/tray.h"

namespace tarvosel::trayrelay {

namespace {

// The longest input line taken as a click. No key comes near it; a longer
// line is dropped whole, so the input buffer never grows past it.
constexpr std::size_t kMaxInputLine = 4096;

// The key of the item that ends the program, and how soon a "quit" that came
// while the event loop was busy is offered again.
constexpr std::string_view kQuitKey = "quit";
constexpr auto kQuitRetry = std::chrono::milliseconds(10);

// Splits the input into lines however it arrives in chunks. A line over
// kMaxInputLine bytes is dropped whole, through its newline, and reported
// once, so none of its tail is ever taken for a key.
class inputLines {
 public:
  template <typename OnLine, typename OnOverlong>
  void Feed(std::string_view chunk, OnLine onLine, OnOverlong onOverlong) {
    while (!chunk.empty()) {
      std::size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (skipping_) {
        // the rest of a line already reported
      } else if (part.size() > kMaxInputLine - buf_.size()) {
        buf_.clear();
        skipping_ = true;
        onOverlong();
      } else {
        buf_.append(part);
      }
      if (nl == std::string_view::npos) return;
      chunk.remove_prefix(nl + 1);
      if (!skipping_) {
        std::string line = buf_;
        buf_.clear();
        if (line.ends_with('\r')) line.pop_back();
        if (!line.empty()) onLine(line);
      }
      skipping_ = false;
    }
  }

 private:
  std::string buf_;  // the line so far, at most kMaxInputLine bytes
  bool skipping_ = false;
};

class consoleTray;

class consoleItem final : public trayMenuItem {
 public:
  consoleItem(consoleTray& tray, std::string key, bool checked)
      : tray_(tray), key_(std::move(key)), checked_(checked) {}
  void Disable() override;
  void SetTitle(std::string_view title) override;
  bool Checked() const override { return checked_.load(); }
  void Check() override;
  void Uncheck() override;
  void OnClick(std::function<bool()> fn) override {
    std::lock_guard lk(mu_);
    onClick_ = std::move(fn);
  }
  const std::string& Key() const { return key_; }
  // False when the program dropped the click; a disabled item has no click
  // to drop.
  bool Click() {
    std::function<bool()> fn;
    {
      std::lock_guard lk(mu_);
      if (disabled_) return true;
      fn = onClick_;
    }
    return !fn || fn();
  }

 private:
  consoleTray& tray_;
  const std::string key_;
  std::atomic<bool> checked_;
  std::mutex mu_;
  bool disabled_ = false;
  std::function<bool()> onClick_;
};

class consoleTray final : public trayFacility {
 public:
  consoleTray(int in, int out) : in_(in), out_(out) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == 0) {
      wakeRead_ = p[0];
      wakeWrite_ = p[1];
    }
  }
  ~consoleTray() override {
    if (wakeRead_ >= 0) ::close(wakeRead_);
    if (wakeWrite_ >= 0) ::close(wakeWrite_);
  }

  void Run(std::function<void()> onReady, std::function<void()> onExit) override {
    {
      std::lock_guard lk(mu_);
      onExit_ = std::move(onExit);
    }
    Print("ready");
    std::thread ready(std::move(onReady));
    serve();
    ready.join();
  }
  void SetIcon(base::ByteSpan ico) override { Print(base::Sprintf("icon %d bytes", ico.size())); }
  void SetTooltip(std::string_view text) override { Print(base::Sprintf("tooltip %q", text)); }
  std::shared_ptr<trayMenuItem> AddItem(std::string_view key, std::string_view title,
                                        std::string_view tooltip) override {
    return add(key, base::Sprintf("add %s %q %q", key, title, tooltip), false);
  }
  std::shared_ptr<trayMenuItem> AddCheckbox(std::string_view key, std::string_view title,
                                            std::string_view tooltip, bool checked) override {
    return add(key, base::Sprintf("add %s %q %q %s", key, title, tooltip, checked ? "[x]" : "[ ]"),
               checked);
  }
  void AddSeparator() override { Print("separator"); }
  void Quit() override { end(); }

  void Print(std::string_view line) {
    std::lock_guard lk(outMu_);
    std::string s(line);
    s += '\n';
    std::size_t done = 0;
    while (done < s.size()) {
      ssize_t n = ::write(out_, s.data() + done, s.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nobody reads the console any more
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  std::shared_ptr<trayMenuItem> add(std::string_view key, const std::string& line, bool checked) {
    auto item = std::make_shared<consoleItem>(*this, std::string(key), checked);
    {
      std::lock_guard lk(mu_);
      items_.push_back(item);
    }
    Print(line);
    return item;
  }

  // The tray's end, once, whether by Quit or because its input is gone.
  void end() {
    std::function<void()> onExit;
    {
      std::lock_guard lk(mu_);
      if (ended_) return;
      ended_ = true;
      onExit = std::exchange(onExit_, nullptr);
    }
    if (onExit) onExit();
    Print("exit");
    quit_.store(true);
    char b = 1;
    (void)!::write(wakeWrite_, &b, 1);
  }

  void serve() {
    inputLines lines;
    while (!quit_.load()) {
      pollfd fds[2] = {{wakeRead_, POLLIN, 0}, {in_, POLLIN, 0}};
      int n = ::poll(fds, 2, pollTimeout());
      if (n < 0) {
        if (errno == EINTR) continue;
        base::Logf("console tray: poll: %v", errno);
        end();
        return;
      }
      if (fds[0].revents) continue;  // quit_ is set
      if (fds[1].revents) {
        char chunk[512];
        ssize_t r = ::read(in_, chunk, sizeof chunk);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) {
          // The end of the input is this tray's closed window: nobody can
          // click any more, so the program ends as it does after "Quit".
          end();
          return;
        }
        lines.Feed(
            std::string_view(chunk, static_cast<std::size_t>(r)),
            [this](const std::string& line) { dispatch(line); },
            [this] { Print(base::Sprintf("ignored an input line over %d bytes", kMaxInputLine)); });
      }
      offerHeldQuit();
    }
  }

  void dispatch(const std::string& key) {
    std::shared_ptr<consoleItem> found;
    {
      std::lock_guard lk(mu_);
      for (auto& it : items_) {
        if (it->Key() == key) found = it;
      }
    }
    if (!found) {
      Print(base::Sprintf("unknown %q", key));
    } else if (key == kQuitKey) {
      // The program's end is never lost to a busy event loop: a script that
      // sent "quit" waits for the program to go. Held, it is offered now.
      heldQuit_ = found;
      quitRetryAt_ = {};
      offerHeldQuit();
    } else if (!found->Click()) {
      Print(base::Sprintf("dropped %s (busy)", key));
    }
  }

  // How long poll may wait: for ever, or until a held "quit" is due.
  int pollTimeout() const {
    if (!heldQuit_) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(quitRetryAt_ -
                                                             std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
  }

  // Offers a held "quit" when it is due; it stays held until taken.
  void offerHeldQuit() {
    if (!heldQuit_) return;
    auto now = std::chrono::steady_clock::now();
    if (now < quitRetryAt_) return;
    if (heldQuit_->Click()) {
      heldQuit_.reset();
    } else {
      quitRetryAt_ = now + kQuitRetry;
    }
  }

  const int in_;
  const int out_;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::atomic<bool> quit_{false};
  std::mutex mu_;
  bool ended_ = false;
  std::vector<std::shared_ptr<consoleItem>> items_;
  std::function<void()> onExit_;
  std::mutex outMu_;
  // A "quit" the event loop was too busy to take; only serve touches these.
  std::shared_ptr<consoleItem> heldQuit_;
  std::chrono::steady_clock::time_point quitRetryAt_;
};

void consoleItem::Disable() {
  {
    std::lock_guard lk(mu_);
    disabled_ = true;
  }
  tray_.Print("disabled " + key_);
}
void consoleItem::SetTitle(std::string_view title) {
  tray_.Print(base::Sprintf("title %s %q", key_, title));
}
void consoleItem::Check() {
  checked_.store(true);
  tray_.Print("checked " + key_);
}
void consoleItem::Uncheck() {
  checked_.store(false);
  tray_.Print("unchecked " + key_);
}

}  // namespace

std::unique_ptr<trayFacility> NewConsoleTray(int inFd, int outFd) {
  return std::make_unique<consoleTray>(inFd, outFd);
}

std::unique_ptr<trayFacility> NewPlatformTray() { return NewConsoleTray(0, 1); }

}  // namespace tarvosel::trayrelay
