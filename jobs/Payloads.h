#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

// Every byte string the program sends to the printer. Byte strings are std::string counted by
// size(): the drawer kick contains a 0x00 byte. T is the print text in the system's code set.

// Bytes written as hex pairs: "1B 40 0A" or "1b400a"; blanks (spaces, tabs, line ends) may
// stand between pairs, not inside one. Nullopt for a character that is no hex digit or a pair
// cut short, and `bad` (may be null) gets where: 1 for the first character, the length + 1 for
// a missing last digit.
std::optional<std::string> ParseHex(std::string_view text, std::size_t* bad = nullptr);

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
  explicit TLinePrefix(std::int32_t i) { Spell(i); }
  std::string_view Prefix() const { return {bytes_, size_}; }
  void Next() {  // i + 1, for i >= 0
    // Counted up in a register and stored whole: the copy of the prefix that follows then reads
    // it straight from that store. Storing a digit byte and then reading the prefix with wider
    // loads would hold the CPU until the byte reached the cache, a few nanoseconds a line.
    TWide v;
    std::memcpy(&v, bytes_, sizeof v);
    for (std::size_t d = size_ - 2;; --d) {  // from the last digit
      const TWide unit = TWide{1} << (8 * d);
      if (static_cast<char>(v >> (8 * d)) != '9') {
        v += unit;
        break;
      }
      v -= 9 * unit;  // '9' becomes '0', and the digit before counts up
      if (d == 2) {   // all nines: one digit more
        Spell(number_ + 1);
        return;
      }
    }
    ++number_;
    std::memcpy(bytes_, &v, sizeof v);
  }
  static constexpr std::string_view kEnd = "\n";  // after T

 private:
  __extension__ typedef unsigned __int128 TWide;
  void Spell(std::int64_t i);
  alignas(16) char bytes_[16];  // the prefix from the first byte, then unused bytes
  std::size_t size_;
  std::int64_t number_;
};
// "NO 1:----- LPT Print -----" + LF.
std::string LptBatchHeader();
// "第1行----- 串口打印 -----" + LF in code page 936, whatever the system's code set.
std::string ComBatchHeader();
// "NO 1:----- COM Print -----" + LF; the same for both continuous modes.
std::string CycleHeader();
