/*
 * Tests the capture-list parser three ways: whole answers fed through a reader that hands out at
 * most 1000 bytes per read, single entries given straight to parseCaptureEntry, and the log lines
 * written for a parsed list. Because reads are that small, long lines and the size limits are
 * always crossed between reads, so LineReader's carried partial line and running totals are
 * exercised. Each answer case is checked against one string, either the prefixes joined by spaces
 * or the error text, so success and failure are compared the same way.
 */
#include "internal/relay/capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "internal/base/log.h"
#include "tests/support/log_capture.h"

namespace tarvosel::relay {
namespace {

// Hands out an answer in small pieces, then EOF (or a given error).
class TextReader final : public base::Reader {
 public:
  // end, when given, is returned in place of ErrEOF once the text is used up, so a test can end
  // the stream with a read failure instead of a clean end.
  explicit TextReader(std::string s, std::optional<base::Error> end = std::nullopt)
      : s_(std::move(s)), end_(std::move(end)) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t> p) override {
    // Every read after the last byte fails the same way, so the stream stays ended however often
    // LineReader asks.
    if (pos_ == s_.size()) return base::Fail(end_ ? *end_ : base::ErrEOF);
    // At most 1000 bytes per read even when LineReader offers its 4096-byte buffer; the 65535-byte
    // line below therefore arrives over many reads.
    std::size_t n = std::min({p.size(), s_.size() - pos_, std::size_t{1000}});
    std::memcpy(p.data(), s_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  std::size_t pos_ = 0;
  std::optional<base::Error> end_;
};

// Joins with single spaces; an empty list gives "", which no successful case expects.
std::string Join(const std::vector<base::IpPrefix>& ps) {
  std::string out;
  for (const auto& p : ps) out += (out.empty() ? "" : " ") + p.String();
  return out;
}

TEST(CaptureList, Answers) {
  const std::string ok = "OK tarvosel-capture-list-v1";
  struct Case {
    const char* name;
    std::string answer;
    // ok tells which of the two texts want holds.
    std::string want;  // prefixes joined by spaces, or the error text
    bool ok;
  } cases[] = {
      {"comments and CRLF",
       ok + "\r\n192.0.2.0/24\r\n192.0.2.7 # game\r\n\r\n# only a comment\r\n",
       "192.0.2.0/24 192.0.2.7/32", true},
      {"OK between spaces, last line without LF", "  " + ok + " \t\n10.1.2.3/8", "10.1.2.3/8", true},
      {"duplicates and order kept", ok + "\n10.0.0.1\n10.0.0.1\n10.0.0.0/8\n",
       "10.0.0.1/32 10.0.0.1/32 10.0.0.0/8", true},
      {"ERR with reason", "ERR    down for maintenance  \r\n",
       "server rejected capture-list request: \"down for maintenance\"", false},
      // The relay's reason is outside text: a NUL, an escape sequence or a
      // bare CR must neither cut the message nor reach the terminal raw.
      {"ERR reason quoted", std::string("ERR cut\0here \x1b[2J\rX\n", 20),
       "server rejected capture-list request: \"cut\\x00here \\x1b[2J\\rX\"", false},
      {"ERR alone", "ERR\n", "server rejected capture-list request", false},
      {"ERR followed by a letter", "ERRx\n", "unexpected capture-list response \"ERRx\"", false},
      {"lower case OK", "ok tarvosel-capture-list-v1\n",
       "unexpected capture-list response \"ok tarvosel-capture-list-v1\"", false},
      {"other version", "OK tarvosel-capture-list-v2\n",
       "unexpected capture-list response \"OK tarvosel-capture-list-v2\"", false},
      {"control bytes quoted", "HELLO\t\x01world\n",
       "unexpected capture-list response \"HELLO\\t\\x01world\"", false},
      {"empty stream", "", "empty capture-list response", false},
      {"empty list", ok + "\n", "capture list is empty", false},
      {"only comments", ok + "\n# a\n\n   \n", "capture list is empty", false},
      {"bad entry fails the whole list", ok + "\n192.0.2.0/24\nnot-an-address\n",
       "ParseAddr(\"not-an-address\"): invalid IP address", false},
      {"line of 65535 bytes is read", ok + "\n10.0.0.1" + std::string(65535 - 8, ' ') + "\n",
       "10.0.0.1/32", true},
      {"line of 65536 bytes fails", ok + "\n10.0.0.1" + std::string(65536 - 8, ' ') + "\n",
       "capture-list line longer than 65535 bytes", false},
      {"first line of 65536 bytes fails", std::string(65536, 'A'),
       "capture-list line longer than 65535 bytes", false},
      {"answer over 1 MiB fails", ok + "\n" + std::string(20, '\n' ) + [] {
         // Each piece is 8 + 1 + 1000 + 1 = 1010 bytes, well under the line limit, and pieces are
         // added until more than 1 MiB, so only the whole-answer limit can fire, on the read that
         // pushes the running total past 1048576.
         std::string s;
         while (s.size() <= (1u << 20)) s += "10.0.0.1 " + std::string(1000, '#') + "\n";
         return s;
       }(),
       "capture-list response longer than 1048576 bytes", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextReader r(c.answer);
    auto got = ParseCaptureListResponse(r);
    // On a wrong outcome the assertion prints what did come back, the prefixes or the error text,
    // before stopping this case.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? Join(*got) : got.error().Message());
    EXPECT_EQ(got ? Join(*got) : got.error().Message(), c.want);
  }
}

// A failure after the entries must not pass as the end of the stream, which would have returned
// the one prefix; a failure on the very first read must not become "empty capture-list response".
// Both must keep the reader's own error.
TEST(CaptureList, ReadErrorIsReturned) {
  auto boom = base::Error::New("boom");
  TextReader mid("OK tarvosel-capture-list-v1\n10.0.0.1\n", boom);
  auto got = ParseCaptureListResponse(mid);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(boom));
  TextReader none("", boom);
  got = ParseCaptureListResponse(none);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(boom));
}

// Single entries; "!" cases check only that parsing fails, not the error text.
TEST(CaptureList, Entries) {
  struct Case {
    const char* entry;
    const char* want;  // prefix text, "" for none, "!" for an error
  } cases[] = {
      {"10.1.2.3/8", "10.1.2.3/8"},   // host bits stay
      {"  192.0.2.7  ", "192.0.2.7/32"},
      {"\u00a0192.0.2.7\u3000", "192.0.2.7/32"},  // Unicode white space, as everywhere else
      {"\u0085192.0.2.0/24\u2028", "192.0.2.0/24"},
      {"10.0.0.0/-0", "!"},
      {"fe80::1%eth0", "fe80::1/128"},  // zone dropped
      {"fe80::1%eth0/64", "!"},         // no zone in a prefix
      {"fe80::1%", "!"},
      {"192.0.2.7%eth0", "!"},
      {"2001:db8::/32", "2001:db8::/32"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1/128"},  // stays IPv6
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"10.0.0.0/33", "!"},
      {"10.0.0.0/08", "!"},
      {"010.0.0.1", "!"},
      {"256.0.0.1", "!"},
      {"# comment", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto got = parseCaptureEntry(c.entry);
    if (std::string(c.want) == "!") {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    // A blank or comment-only entry yields no prefix, shown as "" to match the table.
    EXPECT_EQ(*got ? (*got)->String() : "", c.want);
  }
}

// "2001:db8:0:0::1" is logged as "2001:db8::1/128": a bare address becomes a /128 prefix and is
// printed in its short form.
TEST(CaptureList, Log) {
  tarvosel::test::ScopedLogCapture sink;
  auto ps = ParseCaptureList({"10.1.2.3/8", "2001:db8:0:0::1"});
  ASSERT_TRUE(ps);
  logCapturePrefixes(*ps);
  sink.Restore();
  EXPECT_EQ(sink->Lines(),
            (std::vector<std::string>{"capture list received: 2 destination prefixes",
                                      "capture list: divert 10.1.2.3/8",
                                      "capture list: divert 2001:db8::1/128"}));
}

}  // namespace
}  // namespace tarvosel::relay
