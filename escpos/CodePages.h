#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace escpos {

// UTF-8 for each byte of a single-byte code page.
struct TCodeTable {
  struct TChar {
    char utf8[4];
    std::uint8_t size;
  };
  std::array<TChar, 256> chars{};
};

// The iconv name of the page that ESC t n selects; empty for pages not kept.
const char* CodePageName(int n);

// Tables built on first use and kept; an unknown name gives ASCII with U+FFFD above 0x7F.
class TCodePages {
 public:
  const TCodeTable& Get(const std::string& name);

 private:
  std::map<std::string, std::unique_ptr<TCodeTable>> tables_;
};

// The twelve characters that ESC R n puts at 0x23, 0x24, 0x40, 0x5B-0x5E, 0x60 and 0x7B-0x7E,
// as UTF-8; null for an n with no set of its own. n 0 is USA (ASCII).
const char* const* InternationalSet(int n);
// The ASCII positions ESC R replaces.
inline constexpr unsigned char kInternationalPositions[12] = {0x23, 0x24, 0x40, 0x5B, 0x5C, 0x5D,
                                                              0x5E, 0x60, 0x7B, 0x7C, 0x7D, 0x7E};

// True when glibc's iconv knows the page.
bool HasCodePage(const std::string& name);

}  // namespace escpos
