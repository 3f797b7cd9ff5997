/*
 * Checks the log's stamp and status formatting, then its files: each LogFiles test works in a
 * fresh temporary folder named after the test, with a fixed clock so every expected line is known
 * ahead. Cases cover placement beside the executable with CR LF endings, rotation at open only
 * above the cap, rotation when a write would pass it, and silent failure.
 */
#include "renderer/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tarvosel::overlay {
namespace {
namespace fs = std::filesystem;

class LogFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder per test keeps tests apart; it is removed first in case an earlier run left it
    // behind.
    dir_ = fs::temp_directory_path() /
           ("renderer-log-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void Fill(const fs::path& p, std::uintmax_t size) {
    std::ofstream out(p, std::ios::binary);
    out << std::string(size, 'o');
  }
  static LocalTime Fixed() { return LocalTime{2026, 3, 5, 7, 4, 9}; }

  fs::path dir_;
};

TEST(LogFormat, StampAndStatus) {
  EXPECT_EQ(LogStamp(LocalTime{2026, 3, 5, 7, 4, 9}), "2026-3-5 7:4:9");
  EXPECT_EQ(LogStamp(LocalTime{2026, 12, 13, 9, 5, 3}), "2026-12-13 9:5:3");
  // The negative int32 prints as its unsigned 32-bit pattern.
  EXPECT_EQ(HResult("render", static_cast<std::int32_t>(0x80070057)), "render failed (0x80070057)");
  EXPECT_EQ(HResult("create monitor surface", 1), "create monitor surface failed (0x1)");
  EXPECT_EQ(HResult("DirectComposition commit", 255), "DirectComposition commit failed (0xff)");
}

TEST_F(LogFiles, LinesBesideTheExecutableWithCrLf) {
  Log log(Fixed);
  log.OpenBeside(dir_ / "bin" / "tarvosel-overlay.exe");
  log.Write("renderer starting");
  log.Write("rejected scene: invalid frame magic");
  // Each line is on disk before Write returns.
  EXPECT_EQ(Read(dir_ / "bin" / "logs" / "tarvosel-overlay.log"),
            "2026-3-5 7:4:9 renderer starting\r\n"
            "2026-3-5 7:4:9 rejected scene: invalid frame magic\r\n");
  log.Close();
}

TEST_F(LogFiles, StartUpRotatesOnlyAboveTheCap) {
  fs::path file = dir_ / "tarvosel-overlay.log";
  // Exactly at the cap: OpenFile rotates only when the size is greater, so nothing moves; the
  // braces close this log before the file is refilled.
  Fill(file, Log::kRotateBytes);
  {
    Log log(Fixed);
    log.OpenFile(file);
  }
  EXPECT_FALSE(fs::exists(dir_ / "tarvosel-overlay.log.old"));
  EXPECT_EQ(fs::file_size(file), Log::kRotateBytes);

  // One byte over: opening replaces the existing ".old" with the full file, and the new log starts
  // empty.
  Fill(file, Log::kRotateBytes + 1);
  std::ofstream(dir_ / "tarvosel-overlay.log.old") << "older";
  Log log(Fixed);
  log.OpenFile(file);
  log.Write("fresh");
  EXPECT_EQ(fs::file_size(dir_ / "tarvosel-overlay.log.old"), Log::kRotateBytes + 1);
  EXPECT_EQ(Read(file), "2026-3-5 7:4:9 fresh\r\n");
}

TEST_F(LogFiles, WriteRotatesWhenTheLineWouldPassTheCap) {
  fs::path file = dir_ / "tarvosel-overlay.log";
  const std::string message(100, 'm');
  // size + 100 + 32 == cap: stays.
  Fill(file, Log::kRotateBytes - 132);
  Log log(Fixed);
  log.OpenFile(file);
  log.Write(message);
  EXPECT_FALSE(fs::exists(dir_ / "tarvosel-overlay.log.old"));
  // Now far enough past that the next line goes into a new file.
  std::uintmax_t before = fs::file_size(file);
  // The first line was 117 bytes (15 of stamp and space, 100, CR LF), leaving the file at cap
  // minus 15; now cap minus 15 plus 132 passes the cap, so this write rotates first.
  log.Write(message);
  EXPECT_EQ(fs::file_size(dir_ / "tarvosel-overlay.log.old"), before);
  EXPECT_EQ(Read(file), "2026-3-5 7:4:9 " + message + "\r\n");
}

TEST_F(LogFiles, FailuresAreSilent) {
  // "logs" cannot be created: a file is in its way.
  std::ofstream(dir_ / "logs") << "not a folder";
  Log log(Fixed);
  log.OpenBeside(dir_ / "tarvosel-overlay.exe");
  log.Write("renderer starting");
  // The blocking file stays untouched, and a Log that was never opened drops its line; neither
  // throws.
  EXPECT_EQ(Read(dir_ / "logs"), "not a folder");
  Log never_opened(Fixed);
  never_opened.Write("dropped");
}

}  // namespace
}  // namespace tarvosel::overlay
