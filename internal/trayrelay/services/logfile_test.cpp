/*
 * Exercises the rotating log in a temporary folder: appending across reopenings, counting the
 * bytes of a write cut short, the exact cap, oversize records, failed renames and failed
 * reopenings, and its use as the logger's sink. The write helper also requires every successful
 * Write to report the full length.
 */
#include "internal/trayrelay/services/logfile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>

#include "internal/trayrelay/services/testutil_test.h"

namespace tarvosel::trayrelay {
namespace {

base::Status write(rotatingFile& f, const std::string& s) {
  auto r = f.Write(base::ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  if (!r) return base::Fail(r.error());
  EXPECT_EQ(*r, s.size());
  return {};
}

TEST(RotatingLog, CreatesFolderAndAppends) {
  TempDir dir;
  std::string path = dir.Path("logs/ostrevan.log");
  {
    auto f = openRotatingLog(path);
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(ReadFile(path), "");
    ASSERT_TRUE(write(**f, "one\n").has_value());
  }
  // A new run appends to what the last one left.
  auto f = openRotatingLog(path);
  ASSERT_TRUE(f.has_value());
  // Size starts from the existing file's length, the 4 bytes left by the first run.
  EXPECT_EQ((*f)->Size(), 4);
  ASSERT_TRUE(write(**f, "two\n").has_value());
  EXPECT_EQ(ReadFile(path), "one\ntwo\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".old"));
}

// The file system cuts a write short (here the file size limit): the bytes
// that made it count towards the size, so the cap still holds.
TEST(RotatingLog, BytesOfAWriteThatFailsPartWayAreCounted) {
  TempDir dir;
  std::string path = dir.Path("ostrevan.log");
  auto f = openRotatingLog(path);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  ASSERT_TRUE(write(**f, "0123456789").has_value());
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit lim = old;
  // With a 16-byte file-size limit, only 6 of the 20 bytes fit after the 10 already there; SIGXFSZ
  // is ignored so the write returns an error rather than ending the process.
  lim.rlim_cur = 16;
  auto oldSignal = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  const std::string more(20, 'x');
  auto r = (*f)->Write(base::ByteSpan(reinterpret_cast<const std::uint8_t*>(more.data()), more.size()));
  // The limit and the signal handler are restored before any check runs.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldSignal);
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(ReadFile(path).size(), 16u);
  EXPECT_EQ((*f)->Size(), 16);
}

TEST(RotatingLog, CapIsExactAndRotationKeepsOneGeneration) {
  TempDir dir;
  std::string path = dir.Path("ostrevan.log");
  WriteFile(path + ".old", "ancient");
  WriteFile(path, std::string(90, 'a'));
  auto f = openRotatingLog(path, 100);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ((*f)->Size(), 90);
  ASSERT_TRUE(write(**f, std::string(10, 'b')).has_value());  // exactly 100: stays
  EXPECT_EQ(ReadFile(path).size(), 100u);
  ASSERT_TRUE(write(**f, "c").has_value());  // would pass the cap: rotates first
  EXPECT_EQ(ReadFile(path), "c");
  EXPECT_EQ(ReadFile(path + ".old"), std::string(90, 'a') + std::string(10, 'b'));
  // After rotation the count covers only the new file's single byte.
  EXPECT_EQ((*f)->Size(), 1);
}

TEST(RotatingLog, OversizeRecordIsWrittenWholeAndEmptyFileNeverRotates) {
  TempDir dir;
  std::string path = dir.Path("ostrevan.log");
  WriteFile(path + ".old", "keep me");
  auto f = openRotatingLog(path, 100);
  ASSERT_TRUE(f.has_value());
  std::string big(250, 'x');
  ASSERT_TRUE(write(**f, big).has_value());
  // The empty current file took the record; the old generation survives.
  EXPECT_EQ(ReadFile(path), big);
  EXPECT_EQ(ReadFile(path + ".old"), "keep me");
  // The file now holds 250 bytes, and 250 + 1 > 100, so it rotates before this write.
  ASSERT_TRUE(write(**f, "y").has_value());
  EXPECT_EQ(ReadFile(path), "y");
  EXPECT_EQ(ReadFile(path + ".old"), big);
}

TEST(RotatingLog, FailedRenameKeepsOldGenerationAndRetries) {
  TempDir dir;
  std::string path = dir.Path("ostrevan.log");
  WriteFile(path + ".old", "previous generation");
  bool fail = true;
  int calls = 0;
  // The replace function is injected so rotation can fail on demand; calls counts the attempts.
  auto f = openRotatingLog(path, 10, [&](const std::string& from, const std::string& to) {
    ++calls;
    if (fail) return base::Status(base::Fail(base::Error::New("rename: sharing violation")));
    return logfs::Replace(from, to);
  });
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(write(**f, "12345678").has_value());
  ASSERT_TRUE(write(**f, "abcd").has_value());  // rotation fails: appended past the cap
  ASSERT_TRUE(write(**f, "efgh").has_value());  // tried again
  // Two attempts: 8 + 4 > 10 at the second write and 12 + 4 > 10 at the third; the first write
  // went into an empty file, which never rotates.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(ReadFile(path), "12345678abcdefgh");
  EXPECT_EQ(ReadFile(path + ".old"), "previous generation");
  EXPECT_EQ((*f)->Size(), 16);
  fail = false;
  // 16 + 1 > 10 and the rename now succeeds, so the 16 bytes become the old generation.
  ASSERT_TRUE(write(**f, "z").has_value());
  EXPECT_EQ(ReadFile(path), "z");
  EXPECT_EQ(ReadFile(path + ".old"), "12345678abcdefgh");
}

TEST(RotatingLog, FailedReopenLosesOneRecordAndRecovers) {
  TempDir dir;
  std::string path = dir.Path("logs/ostrevan.log");
  auto f = openRotatingLog(path, 4);
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(write(**f, "abcd").has_value());
  // The rename succeeds but the folder is gone, so the reopen fails.
  std::filesystem::remove_all(dir.Path("logs"));
  // 4 + 4 > 4 starts a rotation whose result is ignored; the reopen then fails because the folder
  // is gone, and this record is lost with an error.
  auto r = (*f)->Write(base::ToBytes("lost"));
  EXPECT_FALSE(r.has_value());
  std::filesystem::create_directories(dir.Path("logs"));
  // The handle stayed closed after the failed open, so this write opens the file afresh in the
  // recreated folder; it starts empty, so no rotation.
  ASSERT_TRUE(write(**f, "back").has_value());
  EXPECT_EQ(ReadFile(path), "back");
}

TEST(RotatingLog, IsTheLoggersSink) {
  TempDir dir;
  std::string path = dir.Path("ostrevan.log");
  auto f = openRotatingLog(path);
  ASSERT_TRUE(f.has_value());
  // SetLogSink returns the previous sink, which is put back after one record.
  auto old = base::SetLogSink(*f);
  base::Logf("hello %d", 5);
  base::SetLogSink(old);
  std::string got = ReadFile(path);
  // "YYYY/MM/DD hh:mm:ss hello 5\n"
  ASSERT_EQ(got.size(), 28u) << got;
  // The timestamp is 19 characters plus a blank, so the message starts at offset 20; offsets 4 and
  // 13 are the first date slash and the first time colon.
  EXPECT_EQ(got.substr(20), "hello 5\n");
  EXPECT_EQ(got[4], '/');
  EXPECT_EQ(got[13], ':');
}

}  // namespace
}  // namespace tarvosel::trayrelay
