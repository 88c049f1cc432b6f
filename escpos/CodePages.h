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

// True when glibc's iconv knows the page.
bool HasCodePage(const std::string& name);

}  // namespace escpos
