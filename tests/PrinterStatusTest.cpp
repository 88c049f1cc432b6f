#include "PrinterStatus.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using TLink = TPrinterStatus::TLink;

std::string Bytes(std::initializer_list<unsigned char> b) {
  return std::string(b.begin(), b.end());
}

// The answers to DLE EOT 1, 2, 3 and 4, as ESC/POS printers give them: bits 1 and 4 always set.
TEST(PrinterStatus, AnswersToTheFourRequestsBecomeOneWord) {
  const struct {
    const char* name;
    std::string answers;
    std::string word, reason;
  } cases[] = {
      {"ready", Bytes({0x12, 0x12, 0x12, 0x12}), "ready", ""},
      {"drawer pin 3 high", Bytes({0x16, 0x12, 0x12, 0x12}), "drawer open", ""},
      {"paper near end", Bytes({0x12, 0x12, 0x12, 0x1E}), "paper near end", ""},
      {"paper out", Bytes({0x1A, 0x32, 0x12, 0x72}), "paper out", "Paper out"},
      {"cover open", Bytes({0x1A, 0x16, 0x12, 0x12}), "cover open", "Cover open"},
      {"off line", Bytes({0x1A, 0x12, 0x12, 0x12}), "off line", "The printer is off line"},
      {"cutter error", Bytes({0x12, 0x12, 0x1A, 0x12}), "off line", "The printer reports an error"},
      {"three of four", Bytes({0x12, 0x12, 0x12}), "no answer", ""},
      {"nothing", "", "no answer", ""},
      // Automatic status and noise in between are passed over.
      {"noise between", Bytes({0x00, 0x12, 0x10, 0x00, 0x00, 0x0F, 0x12, 0x12, 0x72}), "paper out",
       "Paper out"},
  };
  for (const auto& c : cases) {
    const TPrinterStatus status = StatusFromAnswers(c.answers, TLink::Serial);
    EXPECT_EQ(status.Word(), c.word) << c.name;
    EXPECT_EQ(status.Reason(), c.reason) << c.name;
    EXPECT_EQ(status.Stopped(), !c.reason.empty()) << c.name;
  }
  EXPECT_EQ(StatusFromAnswers(Bytes({0x12, 0x12, 0x12, 0x12}), TLink::Serial).RawHex(),
            "12 12 12 12");
  EXPECT_EQ(TPrinterStatus{}.Word(), "");  // a link that cannot answer shows nothing
  TPrinterStatus unasked;
  unasked.link = TLink::Serial;
  unasked.unasked = "\x13";
  EXPECT_EQ(unasked.Word(), "sent bytes");  // it answered nothing, but it is there
}

TEST(PrinterStatus, AutomaticStatusIsReadFromItsLastWholeFrame) {
  const struct {
    const char* name;
    std::string bytes;
    std::string word;  // empty: no frame
  } cases[] = {
      {"ready", Bytes({0x10, 0x00, 0x00, 0x00}), "ready"},
      {"cover open", Bytes({0x38, 0x00, 0x00, 0x00}), "cover open"},
      {"paper out", Bytes({0x18, 0x00, 0x0C, 0x00}), "paper out"},
      {"near end", Bytes({0x10, 0x00, 0x03, 0x00}), "paper near end"},
      {"drawer", Bytes({0x14, 0x00, 0x00, 0x00}), "drawer open"},
      {"the newer of two", Bytes({0x18, 0x00, 0x0C, 0x00, 0x10, 0x00, 0x00, 0x00}), "ready"},
      {"cut short", Bytes({0x10, 0x00, 0x00}), ""},
      {"answers are no frame", Bytes({0x12, 0x12, 0x12, 0x12}), ""},
  };
  for (const auto& c : cases) {
    const std::optional<TPrinterStatus> status = StatusFromAutomatic(c.bytes);
    EXPECT_EQ(status ? status->Word() : "", c.word) << c.name;
  }
}

// LPGETSTATUS gives the IEEE 1284 status lines: paper out high, select and error active low.
TEST(PrinterStatus, PortStatusLinesBecomeOneWord) {
  const struct {
    int lines;
    std::string word;
  } cases[] = {
      {0xD8, "ready"},      // not busy, ack, selected, no error
      {0x38, "paper out"},  // paper out, selected, no error
      {0x08, "off line"},   // not selected
      {0x10, "off line"},   // error
  };
  for (const auto& c : cases) EXPECT_EQ(StatusFromPort(c.lines).Word(), c.word) << c.lines;
}

}  // namespace
