/*
 * Builds the byte strings sent to the printer: the default text, the drawer kick, text and
 * numbered lines, the batch headers, and bytes parsed from hex text. TLinePrefix::Spell writes a
 * line prefix from scratch, and the inline Next relies on its layout of zeroed bytes after the
 * colon.
 */
#include "Payloads.h"

#include <algorithm>
#include <charconv>
#include <cstring>

std::string DefaultPrintText() {
  return "add printer at windows 9x\\me\\2000\\XP, just specify the drivers to the windows, Select "
         "the printer model you wish to install, and it is finish. under this mode, the fonts was "
         "changed to graphic by drivers of your O/S when printing.\r\n";
}

// The length is passed explicitly because the embedded 0x00 would end a C string early.
std::string DrawerKick() { return std::string("\x1b\x70\x00\x3c\xff", 5); }

std::string TextJob(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  out.append(text);
  out.push_back('\n');
  return out;
}

void AppendNumberedLine(std::string& out, std::int32_t i, std::string_view text) {
  char digits[16];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, i);
  (void)ec;  // 16 bytes hold any 32-bit number
  out.append("NO");
  out.append(digits, end);
  out.push_back(':');
  out.append(text);
  out.push_back('\n');
}

void TLinePrefix::Spell(std::int64_t i) {
  // Zeroing makes the bytes after the prefix known values, since Next loads all 16 bytes at once.
  std::memset(bytes_, 0, sizeof bytes_);
  bytes_[0] = 'N';
  bytes_[1] = 'O';
  // The digits may run at most to byte 14, which leaves byte 15 for ':'. For example, i = 7 gives
  // "NO7:" with size_ 4.
  char* const end = std::to_chars(bytes_ + 2, bytes_ + sizeof bytes_ - 1, i).ptr;
  *end = ':';
  size_ = static_cast<std::size_t>(end + 1 - bytes_);
  number_ = i;
}

std::string NumberedLine(std::int32_t i, std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  AppendNumberedLine(out, i, text);
  return out;
}

std::string LptBatchHeader() { return "NO 1:----- LPT Print -----\n"; }

std::string ComBatchHeader() {
  // The code page 936 bytes of the header, spelled out so no source or locale encoding applies.
  static constexpr unsigned char kBytes[] = {0xB5, 0xDA, 0x31, 0xD0, 0xD0, 0x2D, 0x2D, 0x2D, 0x2D,
                                             0x2D, 0x20, 0xB4, 0xAE, 0xBF, 0xDA, 0xB4, 0xF2, 0xD3,
                                             0xA1, 0x20, 0x2D, 0x2D, 0x2D, 0x2D, 0x2D, 0x0A};
  return std::string(reinterpret_cast<const char*>(kBytes), sizeof kBytes);
}

std::string CycleHeader() { return "NO 1:----- COM Print -----\n"; }

std::optional<std::string> ParseHex(std::string_view text, std::size_t* bad) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::string bytes;
  bytes.reserve(text.size() / 2);
  // Pairs are read two characters at a time. For "1B 4", i = 3 reads 4, finds no second digit and
  // reports bad = 5, the length + 1. For "1 B", the blank cuts the pair and bad = 2.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (blank(text[i])) continue;
    const int high = digit(text[i]);
    const int low = i + 1 < text.size() ? digit(text[i + 1]) : -1;
    if (high < 0 || low < 0) {
      if (bad != nullptr) *bad = high < 0 ? i + 1 : i + 2;
      return std::nullopt;
    }
    bytes.push_back(static_cast<char>(high * 16 + low));
    // The extra step skips the low digit just consumed.
    ++i;
  }
  return bytes;
}
