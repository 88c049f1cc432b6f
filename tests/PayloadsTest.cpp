/*
 * Checks that the payload builders return exact bytes, and that the prefix counter TLinePrefix
 * matches NumberedLine. The expected bytes sit in a table that one loop compares, and each failure
 * is tagged with its case name. Batch puts a header before the numbered lines, starting at 2, in
 * the same order as a batch job.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "Payloads.h"

namespace {

// Builds the string from unsigned char values, so bytes above 0x7F and zero bytes, like the drawer
// kick's 0x00, go in whole; a string literal would end at the zero.
std::string Bytes(std::initializer_list<unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A batch as the jobs send it: the header counts as entry 1, then lines 2..N.
std::string Batch(const std::string& header, int n, const std::string& text) {
  std::string out = header;
  // For n of 1 or less the loop never runs, so only the header is left, as the N = 1, 0 and -5
  // cases expect.
  for (int i = 2; i <= n; ++i) out += NumberedLine(i, text);
  return out;
}

struct PayloadCase {
  const char* name;
  std::string actual;
  std::string expected;
};

TEST(Payloads, BuildTheExactBytes) {
  const std::string abc = "abc\r\n";
  const PayloadCase cases[] = {
      {"drawer kick, with its zero byte", DrawerKick(), Bytes({0x1B, 0x70, 0x00, 0x3C, 0xFF})},
      {"text job appends LF", TextJob(abc), "abc\r\n\n"},
      {"text job of an empty text", TextJob(""), "\n"},
      {"entry 12 of an empty text", NumberedLine(12, ""), "NO12:\n"},
      {"entry 2 of abc", NumberedLine(2, abc),
       Bytes({0x4E, 0x4F, 0x32, 0x3A, 0x61, 0x62, 0x63, 0x0D, 0x0A, 0x0A})},
      {"large entry numbers have no separators", NumberedLine(999999, "x"), "NO999999:x\n"},
      {"parallel batch of abc, N = 3", Batch(LptBatchHeader(), 3, abc),
       "NO 1:----- LPT Print -----\nNO2:abc\r\n\nNO3:abc\r\n\n"},
      {"N = 1 gives the header alone", Batch(LptBatchHeader(), 1, abc), LptBatchHeader()},
      {"N = 0 gives the header alone", Batch(CycleHeader(), 0, abc), CycleHeader()},
      {"negative N gives the header alone", Batch(ComBatchHeader(), -5, abc), ComBatchHeader()},
      {"cycle header", CycleHeader(), "NO 1:----- COM Print -----\n"},
      {"serial batch header in code page 936", ComBatchHeader(),
       Bytes({0xB5, 0xDA, 0x31, 0xD0, 0xD0, 0x2D, 0x2D, 0x2D, 0x2D, 0x2D, 0x20, 0xB4, 0xAE,
              0xBF, 0xDA, 0xB4, 0xF2, 0xD3, 0xA1, 0x20, 0x2D, 0x2D, 0x2D, 0x2D, 0x2D, 0x0A})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
  // Both headers are 27 bytes: "NO 1:" (5) + "----- " (6) + "LPT Print" (9) + " -----" (6) + "\n"
  // (1).
  EXPECT_EQ(LptBatchHeader().size(), 27u);
  EXPECT_EQ(CycleHeader().size(), 27u);
}

TEST(Payloads, AppendReusesTheBufferWithoutLeftovers) {
  std::string out = "stale";
  // The buffer keeps its capacity but has no content, so the result shows that appending starts at
  // the current end and leaves nothing behind.
  out.clear();
  AppendNumberedLine(out, 3, "a");
  AppendNumberedLine(out, 10, "");
  EXPECT_EQ(out, "NO3:a\nNO10:\n");
}

// Counting up in place gives the same prefix as spelling the number, across every carry.
TEST(Payloads, LinePrefixCountsUpLikeTheNumberedLine) {
  // The start values cross each carry: 9 to 10, 99 to 100, 999 to 1000, 99'999 to 100'000. The
  // last one reaches INT32_MAX after 47 steps.
  for (const std::int32_t first : {-12, 0, 2, 9, 98, 999, 99'999, 2'147'483'600}) {
    TLinePrefix prefix(first);
    // The counter is 64-bit, so the bound i <= INT32_MAX can stop the loop without overflowing it.
    for (std::int64_t i = first; i < std::int64_t{first} + 120 && i <= INT32_MAX; ++i) {
      if (i < 0) {
        EXPECT_EQ(prefix.Prefix(), "NO" + std::to_string(i) + ":");
        prefix = TLinePrefix(static_cast<std::int32_t>(i + 1));  // counting up is for i >= 0
        continue;
      }
      const std::string line = NumberedLine(static_cast<std::int32_t>(i), "T");
      // ASSERT stops at the first wrong prefix, so one bad carry does not report up to 120
      // failures.
      ASSERT_EQ(std::string(prefix.Prefix()) + "T" + std::string(TLinePrefix::kEnd), line) << i;
      prefix.Next();
    }
  }
}

TEST(Payloads, DefaultTextIsTheSentenceThenCrLf) {
  const std::string t = DefaultPrintText();
  // rfind with position 0 only matches at the start, so this tests a prefix.
  EXPECT_EQ(t.rfind("add printer at windows 9x\\me\\2000\\XP, just", 0), 0u);
  EXPECT_EQ(t.substr(t.size() - 11), "printing.\r\n");
  // The first '\r' sits at size - 2, so the closing CRLF holds the only carriage return.
  EXPECT_EQ(t.find('\r'), t.size() - 2);  // one line, no break inside
}

}  // namespace
