/*
 * Converts between Qt's Unicode strings and 8-bit bytes in a chosen code page through iconv, and
 * picks a default page from a locale name. Text goes out as host-order UTF-32 converted to the
 * page, and bytes come back through the same UTF-32 form. Each call opens its own Converter, which
 * writes a replacement for units it cannot convert instead of failing. The page in use is a
 * function-local static: it is set from LC_ALL, LC_CTYPE or LANG on first use, and SetCodePage
 * replaces it.
 */
#include "CodeSet.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

namespace {

// UTF-32 in host order on the Unicode side: one unit is one character, copied as char32_t.
constexpr const char* kUnicode =
    std::endian::native == std::endian::little ? "UTF-32LE" : "UTF-32BE";

class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {
    // iconv_open signals failure with (iconv_t)-1 and errno. Throwing here means a live Converter
    // always holds an open descriptor, which the destructor closes once; copying is deleted so it
    // cannot be closed twice.
    if (cd_ == reinterpret_cast<iconv_t>(-1))
      throw std::runtime_error(std::string("iconv_open: ") + std::strerror(errno));
  }
  ~Converter() { iconv_close(cd_); }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Converts all of `in`; where a unit cannot be converted, writes `bad` and skips `skip` bytes.
  std::string Run(std::string_view in, std::string_view bad, std::size_t skip) {
    // A starting size only: from a single-byte page to UTF-32 the output needs four bytes per
    // input byte, so E2BIG grows the buffer.
    std::string out(in.size() + 16, '\0');
    std::size_t done = 0;
    char* src = const_cast<char*>(in.data());  // iconv's signature; it does not write there
    std::size_t srcLeft = in.size();
    const auto convert = [&](char** from, std::size_t* fromLeft) {
      for (;;) {
        // Rebuilt from out.data() on every pass because resize may move the buffer; `done` is the
        // only position kept across passes.
        char* dst = out.data() + done;
        std::size_t dstLeft = out.size() - done;
        const std::size_t r = iconv(cd_, from, fromLeft, &dst, &dstLeft);
        // errno is saved at once, before anything else can change it.
        const int err = errno;
        done = out.size() - dstLeft;
        if (r != static_cast<std::size_t>(-1)) return;
        if (err == E2BIG) {
          out.resize(out.size() * 2 + 16);
        } else if ((err == EILSEQ || err == EINVAL) && from != nullptr) {
          // EILSEQ is an invalid unit and EINVAL an incomplete one at the end of the input. `skip`
          // is 1 for bytes from a page and 4 for one UTF-32 unit, clamped so a short tail ends the
          // input. The flush call (null `from`) has no input to skip, so these errors throw there
          // instead.
          const std::size_t n = std::min(skip, *fromLeft);
          *from += n;
          *fromLeft -= n;
          if (out.size() - done < bad.size()) out.resize(out.size() * 2 + bad.size());
          std::memcpy(out.data() + done, bad.data(), bad.size());
          done += bad.size();
          if (*fromLeft == 0) return;
        } else {
          throw std::runtime_error(std::string("iconv: ") + std::strerror(err));
        }
      }
    };
    convert(&src, &srcLeft);
    // With null input, iconv writes whatever the target needs to return to its initial shift
    // state; this matters only for stateful pages.
    convert(nullptr, nullptr);  // any shift state back to the initial one
    out.resize(done);
    return out;
  }

 private:
  iconv_t cd_;
};

// Languages whose Windows locales have an ANSI code page other than 1252; the territory decides
// only for Chinese, and the script modifier only for Serbian.
struct TLanguagePage {
  std::string_view language;
  std::string_view page;
};
constexpr std::array kLanguagePages{
    TLanguagePage{"ja", "CP932"},  TLanguagePage{"ko", "CP949"},  TLanguagePage{"th", "CP874"},
    TLanguagePage{"vi", "CP1258"}, TLanguagePage{"pl", "CP1250"}, TLanguagePage{"cs", "CP1250"},
    TLanguagePage{"sk", "CP1250"}, TLanguagePage{"hu", "CP1250"}, TLanguagePage{"ro", "CP1250"},
    TLanguagePage{"sl", "CP1250"}, TLanguagePage{"hr", "CP1250"}, TLanguagePage{"sq", "CP1250"},
    TLanguagePage{"bs", "CP1250"}, TLanguagePage{"ru", "CP1251"}, TLanguagePage{"uk", "CP1251"},
    TLanguagePage{"be", "CP1251"}, TLanguagePage{"bg", "CP1251"}, TLanguagePage{"mk", "CP1251"},
    TLanguagePage{"sr", "CP1251"}, TLanguagePage{"kk", "CP1251"}, TLanguagePage{"ky", "CP1251"},
    TLanguagePage{"tt", "CP1251"}, TLanguagePage{"mn", "CP1251"}, TLanguagePage{"el", "CP1253"},
    TLanguagePage{"tr", "CP1254"}, TLanguagePage{"az", "CP1254"}, TLanguagePage{"he", "CP1255"},
    TLanguagePage{"ar", "CP1256"}, TLanguagePage{"fa", "CP1256"}, TLanguagePage{"ur", "CP1256"},
    TLanguagePage{"et", "CP1257"}, TLanguagePage{"lv", "CP1257"}, TLanguagePage{"lt", "CP1257"},
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string& CurrentPage() {
  // Computed on the first call only; later calls return the same string, which SetCodePage
  // overwrites.
  static std::string page = AnsiCodePageOf(LocaleNameFromEnvironment());
  return page;
}

}  // namespace

std::string AnsiCodePageOf(std::string_view localeName) {
  // For example, "sr_RS.UTF-8@latin" gives modifier "latin", name "sr_RS", language "sr" and
  // territory "rs", so the result is CP1250. "zh_TW.Big5" gives CP950, and "C" gives language "c"
  // and so CP1252.
  const std::size_t at = localeName.find('@');
  const std::string modifier =
      at == std::string_view::npos ? std::string() : Lower(localeName.substr(at + 1));
  // With no '.' or '@', find_first_of returns npos and substr keeps the whole name.
  const std::string_view name = localeName.substr(0, localeName.find_first_of(".@"));
  const std::size_t underscore = name.find('_');
  const std::string language = Lower(name.substr(0, underscore));
  const std::string territory =
      underscore == std::string_view::npos ? std::string() : Lower(name.substr(underscore + 1));

  if (language == "zh") {
    return territory == "tw" || territory == "hk" || territory == "mo" ? "CP950" : "CP936";
  }
  // Serbian in Latin letters is a Central European language on Windows.
  if (language == "sr" && modifier == "latin") return "CP1250";
  for (const TLanguagePage& entry : kLanguagePages) {
    if (entry.language == language) return std::string(entry.page);
  }
  return "CP1252";
}

std::string LocaleNameOf(const char* lcAll, const char* lcCtype, const char* lang) {
  // Order decides: LC_ALL wins over LC_CTYPE, which wins over LANG; a set but empty variable is
  // passed over.
  for (const char* value : {lcAll, lcCtype, lang}) {
    if (value != nullptr && *value != '\0') return value;
  }
  return "C";
}

std::string LocaleNameFromEnvironment() {
  return LocaleNameOf(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG"));
}

bool IsKnownCodePage(const std::string& name) {
  // An empty name returns false without iconv being tried.
  if (name.empty()) return false;
  for (const auto& [to, from] :
       {std::pair(name.c_str(), kUnicode), std::pair(kUnicode, name.c_str())}) {
    const iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    iconv_close(cd);
  }
  return true;
}

// The reference stays valid, and after SetCodePage it reads the new name.
const std::string& CodePage() { return CurrentPage(); }

void SetCodePage(std::string name) { CurrentPage() = std::move(name); }

std::string ToCodeSet(const QString& text) {
  const QList<uint> units = text.toUcs4();
  // toUcs4 gives one 4-byte value per code point, copied in host byte order to match kUnicode.
  std::string in(static_cast<std::size_t>(units.size()) * 4, '\0');
  if (!units.isEmpty()) std::memcpy(in.data(), units.data(), in.size());
  Converter converter(CodePage().c_str(), kUnicode);
  // A skip of 4 drops one whole UTF-32 unit per unconvertible character and writes "?" in its
  // place.
  return converter.Run(in, "?", 4);
}

QString FromCodeSet(std::string_view bytes) {
  // The replacement is '?' as one host-order UTF-32 unit, four bytes. Invalid input skips one byte
  // at a time and retries, so a bad multi-byte sequence may give more than one '?'.
  const char32_t question = U'?';
  Converter converter(kUnicode, CodePage().c_str());
  const std::string out =
      converter.Run(bytes, std::string_view(reinterpret_cast<const char*>(&question), 4), 1);
  // The output is whole 4-byte units, so dividing by 4 gives the character count.
  std::u32string units(out.size() / 4, U'\0');
  if (!units.empty()) std::memcpy(units.data(), out.data(), units.size() * 4);
  return QString::fromUcs4(units.data(), static_cast<qsizetype>(units.size()));
}
