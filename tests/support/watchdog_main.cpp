// The main of every GoogleTest executable: GoogleTest's own, plus a watchdog
// that ends the executable when one test runs far longer than any test of
// ours should.
//
// Without it a hung test is silent until ctest's timeout for the whole
// executable (300 s, and under Wine every executable is one ctest test), and
// ctest then shows only that something timed out. With it the hang costs at
// most the limit and the output names the test that hung. The limit is
// TARVOSEL_TEST_WATCHDOG_SECONDS (default 120; 0 turns the watchdog off, for a
// debugger session). The Wine stage sets 60 and the sanitizer stage more.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

class Watchdog : public testing::EmptyTestEventListener {
 public:
  explicit Watchdog(std::chrono::seconds limit) : limit_(limit), thread_([this] { watch(); }) {}

  ~Watchdog() override {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void OnTestStart(const testing::TestInfo& info) override {
    std::lock_guard lock(mu_);
    current_ = std::string(info.test_suite_name()) + "." + info.name();
    started_ = Clock::now();
    cv_.notify_all();
  }

  void OnTestEnd(const testing::TestInfo&) override {
    std::lock_guard lock(mu_);
    current_.clear();
    cv_.notify_all();
  }

 private:
  void watch() {
    std::unique_lock lock(mu_);
    while (!done_) {
      if (current_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto deadline = started_ + limit_;
      const std::string name = current_;
      if (cv_.wait_until(lock, deadline, [&] { return done_ || current_ != name || started_ + limit_ != deadline; })) {
        continue;
      }
      std::fprintf(stderr, "\nwatchdog: %s has run for %lld s; ending the test executable\n", name.c_str(),
                   static_cast<long long>(limit_.count()));
      std::fflush(stdout);
      std::fflush(stderr);
      // No clean-up: the hung test holds whatever it holds.
      std::_Exit(3);
    }
  }

  const std::chrono::seconds limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::string current_;
  Clock::time_point started_{};
  std::thread thread_;
};

std::chrono::seconds limitFromEnvironment() {
  long seconds = 120;
  if (const char* v = std::getenv("TARVOSEL_TEST_WATCHDOG_SECONDS"); v && *v) {
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (end && *end == '\0' && n >= 0) seconds = n;
  }
  return std::chrono::seconds(seconds);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const auto limit = limitFromEnvironment();
  auto& listeners = testing::UnitTest::GetInstance()->listeners();
  Watchdog* watchdog = nullptr;
  if (limit.count() > 0) {
    watchdog = new Watchdog(limit);
    listeners.Append(watchdog);
  }
  const int rc = RUN_ALL_TESTS();
  // Taken back and deleted here, which joins the watchdog's thread before
  // static destruction begins.
  if (watchdog) delete listeners.Release(watchdog);
  return rc;
}
