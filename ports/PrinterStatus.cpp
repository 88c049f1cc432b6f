/*
 * Decodes what a printer reports into a TPrinterStatus from three sources: DLE EOT answer bytes,
 * GS a automatic status frames, and parallel port status lines. Word() and Reason() then reduce
 * the flags to one text each, checked in a fixed order of precedence, so the first condition that
 * holds decides the text.
 */
#include "PrinterStatus.h"

#include <cstdio>

namespace {

// Mask 0x93 keeps bits 0, 1, 4 and 7. For example, 0x16 & 0x93 = 0x12 counts as an answer, while
// 0x10 matches an automatic frame's first byte.
bool IsAnswer(unsigned char b) { return (b & 0x93) == 0x12; }
bool IsAutomaticStart(unsigned char b) { return (b & 0x93) == 0x10; }
bool Bit(unsigned char b, int n) { return (b >> n) & 1; }

// The status lines of a parallel port (linux/lp.h): LP_POUTPA, LP_PSELECD and LP_PERRORP, the
// last two active low.
constexpr int kPaperOut = 0x20;
constexpr int kSelected = 0x10;
constexpr int kNoError = 0x08;

}  // namespace

std::string TPrinterStatus::Word() const {
  if (link == TLink::None) return {};
  // An unanswered status whose printer still sent unrequested bytes reads "sent bytes", not "no
  // answer".
  if (!answered) return unasked.empty() ? "no answer" : "sent bytes";
  if (coverOpen) return "cover open";
  if (paperOut) return "paper out";
  if (offline || error) return "off line";
  if (paperNearEnd) return "paper near end";
  // An unset drawer bit counts as closed.
  if (drawerHigh.value_or(false)) return "drawer open";
  return "ready";
}

std::string TPrinterStatus::Reason() const {
  // Checked in the same order as Word(), but an error is told apart from off line.
  if (!Stopped()) return {};
  if (coverOpen) return "Cover open";
  if (paperOut) return "Paper out";
  if (error) return "The printer reports an error";
  return "The printer is off line";
}

std::string TPrinterStatus::RawHex() const { return HexBytes(raw); }

std::string HexBytes(std::string_view bytes) {
  std::string hex;
  for (const char c : bytes) {
    char two[4];
    std::snprintf(two, sizeof two, "%02X", static_cast<unsigned char>(c));
    if (!hex.empty()) hex += ' ';
    hex += two;
  }
  return hex;
}

std::size_t CountAnswers(std::string_view bytes) {
  std::size_t n = 0;
  for (const char c : bytes) n += IsAnswer(static_cast<unsigned char>(c)) ? 1 : 0;
  return n;
}

TPrinterStatus StatusFromAnswers(std::string_view bytes, TPrinterStatus::TLink link) {
  TPrinterStatus status;
  status.link = link;
  status.raw.assign(bytes);
  unsigned char answers[kStatusAnswerSize];
  std::size_t n = 0;
  for (const char c : bytes) {
    // Only the first four answer bytes are kept, taken in the order of requests 1 to 4, and any
    // later answers are dropped.
    if (n < kStatusAnswerSize && IsAnswer(static_cast<unsigned char>(c)))
      answers[n++] = static_cast<unsigned char>(c);
  }
  // With fewer than four answers the status stays unanswered but still carries the raw bytes.
  if (n < kStatusAnswerSize) return status;
  status.answered = true;
  const unsigned char printer = answers[0], offline = answers[1], error = answers[2],
                      paper = answers[3];
  status.drawerHigh = Bit(printer, 2);
  status.offline = Bit(printer, 3);
  status.coverOpen = Bit(offline, 2);
  status.paperOut = Bit(offline, 5) || (paper & 0x60) != 0;
  status.error = Bit(offline, 6) || Bit(error, 3) || Bit(error, 5) || Bit(error, 6);
  status.paperNearEnd = (paper & 0x0C) != 0;
  return status;
}

std::optional<TPrinterStatus> StatusFromAutomatic(std::string_view bytes) {
  // The four-byte window slides from the end toward the start, so the last frame wins. Input
  // shorter than four bytes skips the loop and gives nullopt.
  for (std::size_t i = bytes.size(); i >= 4; --i) {
    const auto* f = reinterpret_cast<const unsigned char*>(bytes.data() + i - 4);
    // The other three bytes have bit 4 clear, which tells a frame from a run of answers.
    if (!IsAutomaticStart(f[0]) || (f[1] & 0x90) != 0 || (f[2] & 0x90) != 0 || (f[3] & 0x90) != 0)
      continue;
    TPrinterStatus status;
    status.link = TPrinterStatus::TLink::Serial;
    status.answered = true;
    status.raw.assign(bytes.substr(i - 4, 4));
    status.drawerHigh = Bit(f[0], 2);
    status.offline = Bit(f[0], 3);
    status.coverOpen = Bit(f[0], 5);
    status.error = Bit(f[1], 3) || Bit(f[1], 5) || Bit(f[1], 6);
    status.paperNearEnd = (f[2] & 0x03) != 0;
    status.paperOut = (f[2] & 0x0C) != 0;
    return status;
  }
  return std::nullopt;
}

TPrinterStatus StatusFromPort(int lines) {
  TPrinterStatus status;
  status.link = TPrinterStatus::TLink::Parallel;
  status.answered = true;
  // The raw text is the low byte of the lines, as one char.
  status.raw.assign(1, static_cast<char>(lines & 0xff));
  status.paperOut = (lines & kPaperOut) != 0;
  status.offline = (lines & kSelected) == 0;
  status.error = (lines & kNoError) == 0 && !status.paperOut;
  return status;
}
