#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Every byte string the program sends to the printer. Byte strings are std::string counted by
// size(): the drawer kick contains a 0x00 byte. T is the print text in the system's code set.

// The memo's text at start: one sentence, then CR LF.
std::string DefaultPrintText();

// ESC p 0 60 255: pulse on connector pin 2 for 120 ms, then off for 510 ms.
std::string DrawerKick();
// T, then LF.
std::string TextJob(std::string_view text);
// "NO" + i + ":" + T + LF, for entries i >= 2 of a batch or cycle.
std::string NumberedLine(std::int32_t i, std::string_view text);
// Appends the numbered line to `out`, so a batch can reuse one buffer per line.
void AppendNumberedLine(std::string& out, std::int32_t i, std::string_view text);

// The numbered line around T, for a batch that hands T over without copying it: Prefix() is
// "NO" + i + ":", and Next() counts i up in place, far cheaper than spelling each number anew.
class TLinePrefix {
 public:
  explicit TLinePrefix(std::int32_t i);
  std::string_view Prefix() const { return {room_ + start_, sizeof room_ - start_}; }
  void Next() {                        // i + 1, for i >= 0
    std::size_t p = sizeof room_ - 2;  // the last digit
    while (room_[p] == '9') room_[p--] = '0';
    if (room_[p] >= '0' && room_[p] <= '8') {
      ++room_[p];
    } else {  // all nines: one digit more, "NO" moves left
      room_[p] = '1';
      start_ = p - 2;
      room_[start_] = 'N';
      room_[start_ + 1] = 'O';
    }
  }
  static constexpr std::string_view kEnd = "\n";  // after T

 private:
  char room_[16];  // "NO", the digits and ":" end at the last byte
  std::size_t start_;
};
// "NO 1:----- LPT Print -----" + LF.
std::string LptBatchHeader();
// "第1行----- 串口打印 -----" + LF in code page 936, whatever the system's code set.
std::string ComBatchHeader();
// "NO 1:----- COM Print -----" + LF; the same for both continuous modes.
std::string CycleHeader();
