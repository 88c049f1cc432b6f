#include "Payloads.h"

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

std::string_view NumberedLinePrefix(std::int32_t i, TLinePrefixRoom& room) {
  room[0] = 'N';
  room[1] = 'O';
  char* const end = std::to_chars(room.data() + 2, room.data() + room.size() - 1, i).ptr;
  *end = ':';  // 2 + 11 digits and sign + 1 fit in 16
  return {room.data(), static_cast<std::size_t>(end + 1 - room.data())};
}

void AppendNumberedLine(std::string& out, std::int32_t i, std::string_view text) {
  TLinePrefixRoom room;
  out.append(NumberedLinePrefix(i, room));
  out.append(text);
  out.append(kNumberedLineEnd);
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
