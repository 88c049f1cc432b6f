#include "CodeSet.h"

#include <iconv.h>
#include <langinfo.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

// UTF-32 in host order on the Unicode side: one unit is one character, copied as char32_t.
constexpr const char* kUnicode =
    std::endian::native == std::endian::little ? "UTF-32LE" : "UTF-32BE";

class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {
    if (cd_ == reinterpret_cast<iconv_t>(-1))
      throw std::runtime_error(std::string("iconv_open: ") + std::strerror(errno));
  }
  ~Converter() { iconv_close(cd_); }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Converts all of `in`; where a unit cannot be converted, writes `bad` and skips `skip` bytes.
  std::string Run(std::string_view in, std::string_view bad, std::size_t skip) {
    std::string out(in.size() + 16, '\0');
    std::size_t done = 0;
    char* src = const_cast<char*>(in.data());  // iconv's signature; it does not write there
    std::size_t srcLeft = in.size();
    const auto convert = [&](char** from, std::size_t* fromLeft) {
      for (;;) {
        char* dst = out.data() + done;
        std::size_t dstLeft = out.size() - done;
        const std::size_t r = iconv(cd_, from, fromLeft, &dst, &dstLeft);
        const int err = errno;
        done = out.size() - dstLeft;
        if (r != static_cast<std::size_t>(-1)) return;
        if (err == E2BIG) {
          out.resize(out.size() * 2 + 16);
        } else if ((err == EILSEQ || err == EINVAL) && from != nullptr) {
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
    convert(nullptr, nullptr);  // any shift state back to the initial one
    out.resize(done);
    return out;
  }

 private:
  iconv_t cd_;
};

const char* CodeSet() { return nl_langinfo(CODESET); }

}  // namespace

std::string ToCodeSet(const QString& text) {
  const QList<uint> units = text.toUcs4();
  std::string in(static_cast<std::size_t>(units.size()) * 4, '\0');
  if (!units.isEmpty()) std::memcpy(in.data(), units.data(), in.size());
  Converter converter(CodeSet(), kUnicode);
  return converter.Run(in, "?", 4);
}

QString FromCodeSet(std::string_view bytes) {
  const char32_t question = U'?';
  Converter converter(kUnicode, CodeSet());
  const std::string out =
      converter.Run(bytes, std::string_view(reinterpret_cast<const char*>(&question), 4), 1);
  std::u32string units(out.size() / 4, U'\0');
  if (!units.empty()) std::memcpy(units.data(), out.data(), units.size() * 4);
  return QString::fromUcs4(units.data(), static_cast<qsizetype>(units.size()));
}
