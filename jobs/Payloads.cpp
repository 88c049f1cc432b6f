#include "Payloads.h"

#include <algorithm>
#include <charconv>

std::string DefaultPrintText() {
  return "add printer at windows 9x\\me\\2000\\XP, just specify the drivers to the windows, Select "
         "the printer model you wish to install, and it is finish. under this mode, the fonts was "
         "changed to graphic by drivers of your O/S when printing.\r\n";
}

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

TLinePrefix::TLinePrefix(std::int32_t i) {
  char digits[12];
  const char* const end = std::to_chars(digits, digits + sizeof digits, i).ptr;
  const std::size_t size = static_cast<std::size_t>(end - digits);
  start_ = sizeof room_ - 1 - size - 2;
  room_[start_] = 'N';
  room_[start_ + 1] = 'O';
  std::copy(static_cast<const char*>(digits), end, room_ + start_ + 2);
  room_[sizeof room_ - 1] = ':';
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
