#include "CodePages.h"

#include <iconv.h>
#include <strings.h>

#include <cstring>

#include "CodePageTables.h"
#include "Events.h"

namespace escpos {

namespace {

// Pages of the common ESC t table that glibc converts.
struct TPage {
  int n;
  const char* name;
};
constexpr TPage kPages[] = {
    {0, "CP437"},
    {2, "CP850"},
    {3, "CP860"},
    {4, "CP863"},
    {5, "CP865"},
    {11, "CP851"},
    {13, "CP857"},
    {14, "CP737"},
    {15, "ISO-8859-7"},
    {16, "CP1252"},
    {17, "CP866"},
    {18, "CP852"},
    {19, "CP858"},
    {33, "CP775"},
    {34, "CP855"},
    {35, "CP861"},
    {36, "CP862"},
    {37, "CP864"},
    {38, "CP869"},
    {39, "ISO-8859-2"},
    {40, "ISO-8859-15"},
    {44, "CP1125"},
    {45, "CP1250"},
    {46, "CP1251"},
    {47, "CP1253"},
    {48, "CP1254"},
    {49, "CP1255"},
    {50, "CP1256"},
    {51, "CP1257"},
    {52, "CP1258"},
    {53, "RK1048"},  // KZ-1048
    {21, "CP874"},   // Thai character code 11, as the open printer database names it
    // TCVN 5712:1993 VN3 (TCVN-3): the lower-case letters, and the same places in capitals.
    {30, "TCVN-3-1"},
    {31, "TCVN-3-2"},
    // Written here: glibc has no table for them.
    {1, "KATAKANA"},
    {12, "PC853"},
    {32, "PC720"},
    {41, "PC1098"},
    {42, "PC1118"},
    {43, "PC1119"},
};

struct THandTable {
  const char* name;
  const char16_t* chars;  // 0x80..0xFF
};
constexpr THandTable kHandTables[] = {
    {"KATAKANA", tables::kKatakana}, {"PC853", tables::kPc853},   {"PC720", tables::kPc720},
    {"PC1098", tables::kPc1098},     {"PC1118", tables::kPc1118}, {"PC1119", tables::kPc1119},
};

// TCVN-3's letters stand where TCVN 5712:1993 VN1 (glibc's TCVN5712-1) has them; VN3 leaves
// out VN1's capitals and combining marks elsewhere.
bool Vn3Letter(int b) {
  return (b >= 0xA1 && b <= 0xAE) || (b >= 0xB5 && b <= 0xB9) || (b >= 0xBB && b <= 0xBE) ||
         (b >= 0xC6 && b <= 0xCC) || (b >= 0xCE && b <= 0xD8) || (b >= 0xDC && b <= 0xDF) ||
         (b >= 0xE1 && b <= 0xEF) || (b >= 0xF1 && b <= 0xFE);
}

// The capital of a Vietnamese small letter: Latin-1's 0x20 below it, the others one below.
char32_t VietnameseCapital(char32_t c) {
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  const bool pairedOdd = (c >= 0x100 && c <= 0x1B0) || (c >= 0x1EA0 && c <= 0x1EF9);
  return pairedOdd && (c & 1) != 0 ? c - 1 : c;
}

const char16_t* HandTable(const std::string& name) {
  for (const THandTable& table : kHandTables) {
    if (::strcasecmp(name.c_str(), table.name) == 0) return table.chars;
  }
  return nullptr;
}

void PutUtf8(TCodeTable::TChar& ch, char16_t cp) {
  if (cp < 0x80) {
    ch.utf8[0] = static_cast<char>(cp);
    ch.size = 1;
  } else if (cp < 0x800) {
    ch.utf8[0] = static_cast<char>(0xC0 | cp >> 6);
    ch.utf8[1] = static_cast<char>(0x80 | (cp & 0x3F));
    ch.size = 2;
  } else {
    ch.utf8[0] = static_cast<char>(0xE0 | cp >> 12);
    ch.utf8[1] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    ch.utf8[2] = static_cast<char>(0x80 | (cp & 0x3F));
    ch.size = 3;
  }
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Where the printers' own tables differ from glibc's: the euro sign the printers added.
struct TPatch {
  const char* page;
  std::uint8_t byte;
  const char* utf8;
};
constexpr TPatch kPatches[] = {
    {"CP857", 0xD5, "\xE2\x82\xAC"},  // glibc leaves 0xD5 undefined
    {"CP858", 0xD5, "\xE2\x82\xAC"},  // glibc agrees; kept so that the rule is seen whole
};

class TIconvHandle {
 public:
  explicit TIconvHandle(const std::string& from) : cd_(::iconv_open("UTF-8", from.c_str())) {}
  ~TIconvHandle() {
    if (ok()) ::iconv_close(cd_);
  }
  TIconvHandle(const TIconvHandle&) = delete;
  TIconvHandle& operator=(const TIconvHandle&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

}  // namespace

const char* const* InternationalSet(int n) {
  // The command reference's table of ESC R n, position by position.
  static constexpr const char* kSets[][12] = {
      {"#", "$", "@", "[", "\\", "]", "^", "`", "{", "|", "}", "~"},  // 0 USA
      {"#", "$", "à", "°", "ç", "§", "^", "`", "é", "ù", "è", "¨"},   // 1 France
      {"#", "$", "§", "Ä", "Ö", "Ü", "^", "`", "ä", "ö", "ü", "ß"},   // 2 Germany
      {"£", "$", "@", "[", "\\", "]", "^", "`", "{", "|", "}", "~"},  // 3 UK
      {"#", "$", "@", "Æ", "Ø", "Å", "^", "`", "æ", "ø", "å", "~"},   // 4 Denmark I
      {"#", "¤", "É", "Ä", "Ö", "Å", "Ü", "é", "ä", "ö", "å", "ü"},   // 5 Sweden
      {"#", "$", "@", "°", "\\", "é", "^", "ù", "à", "ò", "è", "ì"},  // 6 Italy
      {"₧", "$", "@", "¡", "Ñ", "¿", "^", "`", "¨", "ñ", "}", "~"},   // 7 Spain I
      {"#", "$", "@", "[", "¥", "]", "^", "`", "{", "|", "}", "~"},   // 8 Japan
      {"#", "¤", "É", "Æ", "Ø", "Å", "Ü", "é", "æ", "ø", "å", "ü"},   // 9 Norway
      {"#", "$", "É", "Æ", "Ø", "Å", "Ü", "é", "æ", "ø", "å", "ü"},   // 10 Denmark II
      {"#", "$", "á", "¡", "Ñ", "¿", "é", "`", "í", "ñ", "ó", "ú"},   // 11 Spain II
      {"#", "$", "á", "¡", "Ñ", "¿", "é", "ü", "í", "ñ", "ó", "ú"},   // 12 Latin America
      {"#", "$", "@", "[", "₩", "]", "^", "`", "{", "|", "}", "~"},   // 13 Korea
      {"#", "$", "Ž", "Š", "Đ", "Ć", "Č", "ž", "š", "đ", "ć", "č"},   // 14 Slovenia/Croatia
      {"#", "¥", "@", "[", "\\", "]", "^", "`", "{", "|", "}", "~"},  // 15 China
      {"#", "₫", "@", "[", "\\", "]", "^", "`", "{", "|", "}", "~"},  // 16 Vietnam
      {"#", "$", "@", "[", "\\", "]", "^", "`", "{", "|", "}", "~"},  // 17 Arabia
  };
  if (n >= 0 && n < static_cast<int>(std::size(kSets))) return kSets[n];
  // India (66 to 82, the pages of the same numbers): ASCII in these positions.
  if (n >= 66 && n <= 82) return kSets[0];
  return nullptr;
}

const char* CodePageName(int n) {
  for (const TPage& page : kPages) {
    if (page.n == n) return page.name;
  }
  return "";
}

bool IsTcvn3(const std::string& name) {
  return ::strcasecmp(name.c_str(), "TCVN-3-1") == 0 || ::strcasecmp(name.c_str(), "TCVN-3-2") == 0;
}

bool HasCodePage(const std::string& name) {
  return HandTable(name) != nullptr || IsTcvn3(name) || TIconvHandle(name).ok();
}

const TCodeTable& TCodePages::Get(const std::string& name) {
  auto& slot = tables_[name];
  if (slot) return *slot;
  slot = std::make_unique<TCodeTable>();
  if (const char16_t* hand = HandTable(name)) {
    for (int b = 0; b < 256; ++b) {
      PutUtf8(slot->chars[static_cast<std::size_t>(b)],
              b < 0x80 ? static_cast<char16_t>(b) : hand[b - 0x80]);
    }
    return *slot;
  }
  const bool tcvn3 = IsTcvn3(name);
  TIconvHandle cd(tcvn3 ? std::string("TCVN5712-1") : name);
  for (int b = 0; b < 256; ++b) {
    TCodeTable::TChar& ch = slot->chars[static_cast<std::size_t>(b)];
    if (b < 0x80 || !cd.ok()) {
      if (b < 0x80) {
        ch.utf8[0] = static_cast<char>(b);
        ch.size = 1;
      } else {
        std::memcpy(ch.utf8, kReplacement, 3);
        ch.size = 3;
      }
      continue;
    }
    if (tcvn3 && !Vn3Letter(b)) {
      std::memcpy(ch.utf8, kReplacement, 3);
      ch.size = 3;
      continue;
    }
    char in[1] = {static_cast<char>(b)};
    char* inp = in;
    std::size_t inLeft = 1;
    char out[8];
    char* outp = out;
    std::size_t outLeft = sizeof out;
    ::iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
    // CP1255 and CP1258 hold a letter back for a combining mark that may follow: the flush
    // gives it out.
    if (::iconv(cd.get(), &inp, &inLeft, &outp, &outLeft) == static_cast<std::size_t>(-1) ||
        ::iconv(cd.get(), nullptr, nullptr, &outp, &outLeft) == static_cast<std::size_t>(-1) ||
        outp - out > 4 || outp == out) {
      std::memcpy(ch.utf8, kReplacement, 3);
      ch.size = 3;
    } else {
      ch.size = static_cast<std::uint8_t>(outp - out);
      std::memcpy(ch.utf8, out, ch.size);
    }
  }
  if (tcvn3 && (name.back() == '2')) {
    for (int b = 0x80; b < 256; ++b) {
      TCodeTable::TChar& ch = slot->chars[static_cast<std::size_t>(b)];
      std::size_t at = 0;
      const char32_t capital =
          VietnameseCapital(NextCodePoint(std::string_view(ch.utf8, ch.size), at));
      PutUtf8(ch, static_cast<char16_t>(capital));
    }
  }
  for (const TPatch& patch : kPatches) {
    if (::strcasecmp(name.c_str(), patch.page) != 0) continue;
    TCodeTable::TChar& ch = slot->chars[patch.byte];
    ch.size = static_cast<std::uint8_t>(std::strlen(patch.utf8));
    std::memcpy(ch.utf8, patch.utf8, ch.size);
  }
  return *slot;
}

}  // namespace escpos
