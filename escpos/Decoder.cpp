#include "Decoder.h"

#include <iconv.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace escpos {

namespace {

constexpr std::uint8_t kHT = 0x09, kLF = 0x0A, kCR = 0x0D, kDLE = 0x10, kEOT = 0x04, kDC4 = 0x14,
                       kESC = 0x1B, kFS = 0x1C, kGS = 0x1D;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
// Image and code data kept for drawing; larger images are reported by size only.
constexpr std::uint64_t kMaxData = std::uint64_t{4} << 20;
// Function A barcodes end at NUL; no symbology holds more than this.
constexpr std::size_t kMaxNulData = 255;
// Of data too large to keep, the head that names what it is.
constexpr std::size_t kKeptHead = 16;
constexpr int kDefaultSpacing = 30;
// The page area's length before ESC W sets one, as common 80 mm printers have it.
constexpr int kDefaultPageHeight = 1662;
// Items a page keeps at most: lines of the smallest font over the longest area, and some.
constexpr std::size_t kMaxPageItems = 4096;

bool Is(std::uint8_t c, std::initializer_list<int> values) {
  return std::find(values.begin(), values.end(), c) != values.end();
}

// GS k: function A (m 0..6, data to NUL) and function B (m 65..79, a length byte).
const char* BarcodeName(int m) {
  static constexpr const char* kNames[] = {"UPC-A",
                                           "UPC-E",
                                           "EAN13",
                                           "EAN8",
                                           "CODE39",
                                           "ITF",
                                           "CODABAR",
                                           "CODE93",
                                           "CODE128",
                                           "GS1-128",
                                           "GS1-DATABAR",
                                           "GS1-DATABAR-TRUNCATED",
                                           "GS1-DATABAR-LIMITED",
                                           "GS1-DATABAR-EXPANDED",
                                           "CODE128-AUTO"};
  if (m >= 0 && m <= 6) return kNames[m];
  if (m >= 65 && m <= 79) return kNames[m - 65];
  return nullptr;
}

// Each dot of a row-major 1-bit image repeated sx times across and sy times down.
std::vector<std::uint8_t> Stretch(const std::vector<std::uint8_t>& bits, int width, int height,
                                  int sx, int sy) {
  const auto rowBytes = static_cast<std::size_t>((width + 7) / 8);
  const auto outRowBytes = static_cast<std::size_t>((width * sx + 7) / 8);
  std::vector<std::uint8_t> out(outRowBytes * static_cast<std::size_t>(height * sy), 0);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* in = bits.data() + static_cast<std::size_t>(y) * rowBytes;
    std::uint8_t* row = out.data() + static_cast<std::size_t>(y * sy) * outRowBytes;
    for (int x = 0; x < width; ++x) {
      if ((in[x / 8] & (0x80 >> (x % 8))) == 0) continue;
      for (int k = 0; k < sx; ++k) {
        const int ox = x * sx + k;
        row[ox / 8] |= static_cast<std::uint8_t>(0x80 >> (ox % 8));
      }
    }
    for (int k = 1; k < sy; ++k) std::copy_n(row, outRowBytes, row + k * outRowBytes);
  }
  return out;
}

}  // namespace

const char* ModelName(TModel model) {
  switch (model) {
    case TModel::International:
      return "international";
    case TModel::SimplifiedChinese:
      return "simplified-chinese";
    case TModel::Japanese:
      return "japanese";
    case TModel::Korean:
      return "korean";
    case TModel::TraditionalChinese:
      return "traditional-chinese";
  }
  return "international";
}

bool ParseModel(std::string_view name, TModel& model) {
  for (TModel m : {TModel::International, TModel::SimplifiedChinese, TModel::Japanese,
                   TModel::Korean, TModel::TraditionalChinese}) {
    if (name == ModelName(m)) {
      model = m;
      return true;
    }
  }
  return false;
}

namespace {
const char* ModelCharset(TModel model) {
  switch (model) {
    case TModel::SimplifiedChinese:
      return "GB18030";
    case TModel::Japanese:
      return "CP932";  // Shift JIS with the vendors' rows, as printers have them
    case TModel::Korean:
      return "EUC-KR";  // KS C 5601
    case TModel::TraditionalChinese:
      return "BIG5";
    case TModel::International:
      break;
  }
  return "";
}
}  // namespace

struct TDecoder::TIconv {
  explicit TIconv(const char* from) : cd(::iconv_open("UTF-8", from)) {}
  iconv_t cd;
  ~TIconv() {
    if (cd != reinterpret_cast<iconv_t>(-1)) ::iconv_close(cd);
  }
  // UTF-8 of one character, or empty when it is not one.
  std::string_view Convert(const std::uint8_t* in, std::size_t size) {
    if (cd == reinterpret_cast<iconv_t>(-1)) return {};
    char src[4];
    std::memcpy(src, in, size);
    char* inp = src;
    std::size_t inLeft = size;
    char* outp = out;
    std::size_t outLeft = sizeof out;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (::iconv(cd, &inp, &inLeft, &outp, &outLeft) == static_cast<std::size_t>(-1) ||
        inLeft != 0) {
      return {};
    }
    return {out, static_cast<std::size_t>(outp - out)};
  }
  char out[16];
};

std::string StatusReply(int n, const TPrinterState& s) {
  // Bits 1 and 4 are always set in every status byte.
  std::uint8_t b = 0x12;
  switch (n) {
    case 1:  // printer: drawer connector pin 3 high while the drawer is open; offline
      if (s.drawerOpen) b |= 0x04;
      if (s.offline || s.paperOut || s.coverOpen) b |= 0x08;
      break;
    case 2:  // offline cause: cover open, stopped at paper end
      if (s.coverOpen) b |= 0x04;
      if (s.paperOut) b |= 0x20;
      break;
    case 3:  // error cause: none that this printer can have
      break;
    case 4:  // paper roll sensor: near end and end
      if (s.paperOut || s.paperNearEnd) b |= 0x0C;
      if (s.paperOut) b |= 0x60;
      break;
    default:
      return {};
  }
  return std::string(1, static_cast<char>(b));
}

// Bit 4 is clear in these, set in automatic status back's first byte, so a host tells them
// apart; bits 1 and 4 set tell a DLE EOT answer.
std::string TransmitStatusReply(int n, const TPrinterState& s) {
  std::uint8_t b = 0;
  switch (n) {
    case 1:
    case 49:  // near-end sensor in bits 0-1, end sensor in bits 2-3
      if (s.paperOut || s.paperNearEnd) b |= 0x03;
      if (s.paperOut) b |= 0x0C;
      break;
    case 2:
    case 50:  // drawer connector pin 3, as in DLE EOT 1
      if (s.drawerOpen) b |= 0x01;
      break;
    case 4:
    case 52:  // ink near end and out, of both colours: a thermal head has none to run out of
      break;
    default:
      return {};
  }
  return std::string(1, static_cast<char>(b));
}

std::string InfoReply(int n, const TDecoderOptions& o) {
  // Text answers go between "_" and NUL, so a host tells them from status bytes.
  const auto text = [](const std::string& s) { return "_" + s + std::string(1, '\0'); };
  const auto byte = [](int b) { return std::string(1, static_cast<char>(b)); };
  switch (n) {
    case 1:
    case 49:  // model ID
      return byte(0x20);
    case 2:
    case 50: {  // type ID: bit 0 two-byte characters, bit 1 an autocutter
      int type = 0;
      if (o.model != TModel::International) type |= 0x01;
      if (o.features.fullCut || o.features.partialCut) type |= 0x02;
      return byte(type);
    }
    case 3:
    case 51:  // version ID
      return byte(0x01);
    case 65:  // firmware version
      return text(VP_ESCPOS_VERSION);
    case 66:  // maker
      return text("VANTREL");
    case 67:  // model name
      return text("VP-" + o.modelName);
    case 68:  // serial number
      return text("VP00000001");
    case 69:  // the two-byte font's language
      switch (o.model) {
        case TModel::SimplifiedChinese:
          return text("CHINA GB18030");
        case TModel::Japanese:
          return text("KANJI JAPANESE");
        case TModel::Korean:
          return text("KOREA C-5601C");
        case TModel::TraditionalChinese:
          return text("TAIWAN BIG-5");
        case TModel::International:
          break;
      }
      return text("");
    default:
      return {};
  }
}

std::string AutomaticStatus(const TPrinterState& s) {
  std::string out(4, '\0');
  std::uint8_t first = 0x10;
  if (s.drawerOpen) first |= 0x04;
  if (s.Stopped()) first |= 0x08;
  if (s.coverOpen) first |= 0x20;
  out[0] = static_cast<char>(first);
  // Second byte: errors, none that this printer can have; the fourth is reserved.
  if (s.paperOut || s.paperNearEnd) out[2] = static_cast<char>(out[2] | 0x03);
  if (s.paperOut) out[2] = static_cast<char>(out[2] | 0x0C);
  return out;
}

bool AutomaticStatusChanged(int mask, const TPrinterState& a, const TPrinterState& b) {
  // GS a n: bit 0 the drawer, bit 1 on line and the cover, bit 3 the paper sensors.
  return ((mask & 0x01) && a.drawerOpen != b.drawerOpen) ||
         ((mask & 0x02) && (a.Stopped() != b.Stopped() || a.coverOpen != b.coverOpen)) ||
         ((mask & 0x08) && (a.paperOut != b.paperOut || a.paperNearEnd != b.paperNearEnd));
}

TDecoder::TDecoder(TDecoderOptions options)
    : options_(std::move(options)),
      iconv_(std::make_unique<TIconv>(ModelCharset(options_.model))),
      jis_(std::make_unique<TIconv>("EUC-JP")) {
  options_.paperDots = std::max(options_.paperDots, 96);
  for (int n = 0; n < 256; ++n) {
    const auto page = options_.codePages.find(n);
    if (options_.codePages.empty()) {
      pageNames_[static_cast<std::size_t>(n)] = CodePageName(n);
    } else if (page == options_.codePages.end()) {
      pageLacked_[static_cast<std::size_t>(n)] = true;
    } else if (HasCodePage(page->second)) {
      pageNames_[static_cast<std::size_t>(n)] = page->second;
    }
  }
  line_.reserve(256);
  ev_.text.reserve(256);
  Reset();
}

TDecoder::~TDecoder() = default;

void TDecoder::ResetMode() {
  style_ = {};
  lineSpacing_ = kDefaultSpacing;
  // Chinese and Korean printers start in Kanji mode; a Japanese one in JIS without it.
  kanji_ = options_.model != TModel::International && options_.model != TModel::Japanese;
  shiftJis_ = false;
  asciiKanji_ = false;
  // Japanese printers print ¥ for 0x5C from the start.
  intl_ = options_.model == TModel::Japanese ? 8 : 0;
  SetTable(&pages_.Get(options_.codePage));
  barcodeHeight_ = 162;
  barcodeModule_ = 3;
  hri_ = 0;
  qrModule_ = 3;
  qrLevel_ = 'L';
  pdfColumns_ = pdfRows_ = 0;
  pdfModule_ = pdfRowHeight_ = 3;
  pdfLevel_ = -1;
  graphics_.clear();
  graphicsWidth_ = graphicsHeight_ = 0;
  marginLeft_ = 0;
  areaWidth_ = options_.paperDots;
  pageMode_ = false;
  pageCount_ = pageBits_ = 0;
  pageX_ = pageY_ = 0;
  pageWidth_ = options_.paperDots;
  pageHeight_ = kDefaultPageHeight;
  pageAreaSet_ = false;
  direction_ = 0;
  pageLine_ = 0;
  ApplyArea();
}

void TDecoder::Reset() {
  ResetMode();
  mode_ = TMode::Text;
  asbMask_ = 0;
  line_.clear();
  spans_.clear();
  lineDots_ = lineEnd_ = 0;
  newSpan_ = placed_ = overlap_ = false;
  cmdSize_ = 0;
  mbSize_ = 0;
  stripDots_ = 0;
  qrData_.clear();
  pdfData_.clear();
  unknownPages_.reset();
  jobBytes_ = at_ = cmdAt_ = 0;
}

// The page's table with the international set's twelve characters in it.
void TDecoder::SetTable(const TCodeTable* page) {
  codePage_ = page;
  for (int c = 0; c < 256; ++c) plain_[static_cast<std::size_t>(c)] = c >= 0x20 && c < 0x7F;
  if (intl_ == 0) {
    table_ = page;
    return;
  }
  intlTable_ = *page;
  const char* const* set = InternationalSet(intl_);
  for (std::size_t i = 0; i < 12; ++i) {
    const unsigned char at = kInternationalPositions[i];
    TCodeTable::TChar& ch = intlTable_.chars[at];
    ch.size = static_cast<std::uint8_t>(std::strlen(set[i]));
    std::memcpy(ch.utf8, set[i], ch.size);
    plain_[at] = ch.size == 1 && static_cast<unsigned char>(ch.utf8[0]) == at;
  }
  table_ = &intlTable_;
}

void TDecoder::Feed(std::string_view bytes, TSink& sink) {
  FeedBytes(bytes, sink, true);
  jobBytes_ += bytes.size();
}

// Bytes read again (`track` false) keep the offset of the byte that sent them back.
void TDecoder::FeedBytes(std::string_view bytes, TSink& sink, bool track) {
  const auto* const begin = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto* p = begin;
  const auto* const end = p + bytes.size();
  while (p < end) {
    switch (mode_) {
      case TMode::Text: {
        if (plain_[*p] && !asciiKanji_) {
          // Plain ASCII, the bulk of every receipt: straight into the line.
          const int dots = CellWidth(style_);
          do {
            if (lineDots_ + dots > lineWidth_ && lineDots_ > 0) PrintLine(sink);
            if (spans_.empty() || newSpan_ || !(spans_.back().style == style_)) {
              spans_.push_back({static_cast<std::uint32_t>(line_.size()), style_, lineDots_});
              newSpan_ = false;
            }
            // As many characters as still fit on this paper line.
            const auto room =
                static_cast<std::size_t>(std::max(1, (lineWidth_ - lineDots_) / dots));
            const auto* run = p;
            const auto* const stop = p + std::min(room, static_cast<std::size_t>(end - p));
            while (p < stop && plain_[*p]) ++p;
            line_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
            lineDots_ += static_cast<int>(p - run) * dots;
          } while (p < end && plain_[*p]);
        } else {
          if (track) at_ = jobBytes_ + static_cast<std::uint64_t>(p - begin);
          Text(*p++, sink);
        }
        break;
      }
      case TMode::Command:
        CommandByte(*p++, sink);
        break;
      case TMode::Payload:
        p += PayloadBytes(p, static_cast<std::size_t>(end - p), sink);
        break;
      case TMode::NulTerminated:
        if (track) at_ = jobBytes_ + static_cast<std::uint64_t>(p - begin);
        NulByte(*p++, sink);
        break;
      case TMode::MultiByte:
        MultiByte(*p++, sink);
        break;
    }
  }
}

void TDecoder::EndJob(TSink& sink) {
  switch (mode_) {
    case TMode::Command:
      Unknown({reinterpret_cast<const char*>(cmd_.data()), cmdSize_}, sink);
      break;
    case TMode::Payload:
    case TMode::NulTerminated:
      Unknown(unknown_, sink);
      break;
    case TMode::MultiByte:
      AppendChar(kReplacement, 1, sink);
      break;
    case TMode::Text:
      break;
  }
  mode_ = TMode::Text;
  cmdSize_ = 0;
  mbSize_ = 0;
  FlushLine(sink);
  unknownPages_.reset();
  jobBytes_ = at_ = cmdAt_ = 0;
}

void TDecoder::Text(std::uint8_t c, TSink& sink) {
  switch (c) {
    case kLF:
      PrintLine(sink);
      return;
    case kCR:
      return;
    case kHT:
      Tab(sink);
      return;
    case kESC:
    case kGS:
    case kFS:
    case kDLE:
      mode_ = TMode::Command;
      cmd_[0] = c;
      cmdSize_ = 1;
      cmdAt_ = at_;
      return;
    default:
      break;
  }
  if (pageMode_ && (c == 0x0C || c == 0x18)) {
    if (c == 0x0C) {  // FF: print the page and go back to standard mode
      FlushLine(sink);
      PrintPage(sink, false);
    } else {  // CAN: the page's contents are dropped, page mode stays
      line_.clear();
      spans_.clear();
      lineDots_ = lineEnd_ = 0;
      newSpan_ = placed_ = overlap_ = false;
      pageCount_ = pageBits_ = 0;
      pageLine_ = 0;
    }
    return;
  }
  if (c < 0x20) {
    const char byte = static_cast<char>(c);
    Unknown({&byte, 1}, sink);
  } else if (Lead(c)) {
    StartMultiByte(c);
  } else {
    const TCodeTable::TChar& ch = table_->chars[c];
    AppendChar({ch.utf8, ch.size}, 1, sink);
  }
}

void TDecoder::AppendChar(std::string_view utf8, int columns, TSink& sink) {
  const int dots = CellWidth(style_) * columns;
  if (lineDots_ + dots > lineWidth_ && lineDots_ > 0) PrintLine(sink);
  if (spans_.empty() || newSpan_ || !(spans_.back().style == style_)) {
    spans_.push_back({static_cast<std::uint32_t>(line_.size()), style_, lineDots_});
    newSpan_ = false;
  }
  line_.append(utf8);
  lineDots_ += dots;
}

void TDecoder::PrintLine(TSink& sink) {
  if (line_.empty() && stripDots_ > 0) {
    // The LF that ends a line of ESC * strips: the strip was the line, so that strips sent
    // with ESC 3 24 touch.
    const int dots = lineSpacing_ - stripDots_;
    stripDots_ = 0;
    if (dots > 0) {
      ev_.kind = TEventKind::Feed;
      ev_.dots = dots;
      Emit(sink);
    }
    return;
  }
  if (spans_.empty()) spans_.push_back({0, style_, 0});
  if (placed_) Layout();
  // The line as a whole is aligned in the print area, moves and all.
  const int used = std::max(lineDots_, lineEnd_);
  int offset = 0;
  switch (spans_.front().style.align) {
    case TAlign::Center:
      offset = std::max(0, (lineWidth_ - used) / 2);
      break;
    case TAlign::Right:
      offset = std::max(0, lineWidth_ - used);
      break;
    case TAlign::Left:
      break;
  }
  // A line is at least as high as its tallest character, whatever the line spacing.
  int height = 0;
  for (TSpan& span : spans_) {
    span.x += lineLeft_ + offset;
    if (!span.gap) height = std::max(height, CellHeight(span.style));
  }
  if (height == 0) height = CellHeight(style_);
  lineRight_ = lineLeft_ + offset + used;
  ev_.kind = TEventKind::Line;
  // Swapped, not copied: both buffers keep their capacity from line to line.
  std::swap(ev_.text, line_);
  std::swap(ev_.spans, spans_);
  ev_.lineSpacing = std::max(lineSpacing_, height);
  SetArea();
  Emit(sink);
  line_.clear();
  spans_.clear();
  lineDots_ = lineEnd_ = 0;
  newSpan_ = placed_ = overlap_ = false;
  ApplyArea();
}

void TDecoder::SetArea() {
  const bool whole = !pageMode_ && lineLeft_ == 0 && lineWidth_ == options_.paperDots;
  ev_.areaLeft = whole ? 0 : lineLeft_;
  ev_.areaWidth = whole ? 0 : lineWidth_;
}

// GS L and GS W take effect at the start of a line. The area keeps at least two cells of font A.
void TDecoder::ApplyArea() {
  if (pageMode_) {
    lineLeft_ = 0;
    lineWidth_ = std::max(PageLineWidth(), 24);
    return;
  }
  lineLeft_ = std::clamp(marginLeft_, 0, options_.paperDots - 24);
  lineWidth_ = std::clamp(areaWidth_, 24, options_.paperDots - lineLeft_);
}

// Puts the line's characters in the order they stand on paper. After a move to the left, a
// character printed over others takes their place; a plain space leaves what it would cover.
// The paper a move skipped is a gap span of spaces, so that the text reads as the paper does.
void TDecoder::Layout() {
  pieces_.clear();
  for (std::size_t i = 0; i < spans_.size(); ++i) {
    const TSpan& span = spans_[i];
    const std::size_t end = i + 1 < spans_.size() ? spans_[i + 1].begin : line_.size();
    const int cell = CellWidth(span.style);
    const bool inkedSpace = span.style.reverse || span.style.underline != 0;
    int x = span.x;
    for (std::size_t at = span.begin; at < end;) {
      const std::size_t from = at;
      const char32_t cp = NextCodePoint(line_, at);
      const TPiece piece{x, cell * (Wide(cp) ? 2 : 1), static_cast<std::uint32_t>(from),
                         static_cast<std::uint32_t>(at - from), static_cast<std::uint32_t>(i)};
      x += piece.width;
      if (span.gap) continue;
      if (overlap_) {
        const auto overlaps = [&](const TPiece& p) {
          return p.x < piece.x + piece.width && piece.x < p.x + p.width;
        };
        if (cp == ' ' && !inkedSpace && std::any_of(pieces_.begin(), pieces_.end(), overlaps)) {
          continue;
        }
        std::erase_if(pieces_, overlaps);
      }
      pieces_.push_back(piece);
    }
  }
  std::stable_sort(pieces_.begin(), pieces_.end(),
                   [](const TPiece& a, const TPiece& b) { return a.x < b.x; });
  laidOut_.clear();
  laidSpans_.clear();
  int cursor = 0;
  for (const TPiece& piece : pieces_) {
    const TStyle& style = spans_[piece.span].style;
    bool start = laidSpans_.empty() || laidSpans_.back().gap || piece.x != cursor ||
                 !(laidSpans_.back().style == style);
    if (piece.x > cursor) {
      // Both edges to the nearest cell of the grid from the area's edge, half a cell up: a
      // move reads as the same spaces at a line's start as in its middle, and a piece half a
      // cell off leaves the next one where the paper shows it.
      const int cell = CellWidth(style);
      const int spaces = (piece.x + cell / 2) / cell - (cursor + cell / 2) / cell;
      if (spaces > 0) {
        laidSpans_.push_back({static_cast<std::uint32_t>(laidOut_.size()), style, cursor, true});
        laidOut_.append(static_cast<std::size_t>(spaces), ' ');
      }
    }
    if (start) {
      laidSpans_.push_back({static_cast<std::uint32_t>(laidOut_.size()), style, piece.x, false});
    }
    laidOut_.append(line_, piece.at, piece.size);
    cursor = piece.x + piece.width;
  }
  if (laidSpans_.empty()) laidSpans_.push_back({0, spans_.front().style, 0, false});
  std::swap(line_, laidOut_);
  std::swap(spans_, laidSpans_);
  lineEnd_ = std::max(lineEnd_, cursor);
  overlap_ = false;
}

void TDecoder::FlushLine(TSink& sink) {
  if (!line_.empty()) PrintLine(sink);
}

void TDecoder::Tab(TSink& sink) {
  const int dots = CellWidth(style_);
  const int stop = (lineDots_ / dots / 8 + 1) * 8 * dots;
  if (stop > lineWidth_) {
    PrintLine(sink);
    return;
  }
  MoveTo(stop);
}

bool TDecoder::Lead(std::uint8_t c) const {
  switch (options_.model) {
    case TModel::SimplifiedChinese:
      return kanji_ && c >= 0x80;  // 0x80 and 0xFF lead nowhere: U+FFFD
    case TModel::TraditionalChinese:
      return kanji_ && c >= 0x81 && c <= 0xFE;
    case TModel::Korean:
      return kanji_ && c >= 0xA1 && c <= 0xFE;
    case TModel::Japanese:
      // Shift JIS is read whatever FS & and FS . say; JIS only in Kanji mode.
      if (shiftJis_) return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
      return asciiKanji_ && c >= 0x21 && c <= 0x7E;
    case TModel::International:
      break;
  }
  return false;
}

void TDecoder::StartMultiByte(std::uint8_t c) {
  mb_[0] = c;
  mbSize_ = 1;
  mode_ = TMode::MultiByte;
}

void TDecoder::MultiByte(std::uint8_t c, TSink& sink) {
  mb_[mbSize_++] = c;
  bool valid;
  bool complete = false;
  TIconv* converter = iconv_.get();
  if (options_.model == TModel::Japanese && !shiftJis_) {
    // JIS X 0208: two bytes of 0x21-0x7E, as EUC-JP has them with the top bit set.
    valid = c >= 0x21 && c <= 0x7E;
    complete = true;
    mb_[0] |= 0x80;
    mb_[1] |= 0x80;
    converter = jis_.get();
  } else if (options_.model != TModel::SimplifiedChinese) {
    switch (options_.model) {
      case TModel::Japanese:
        valid = (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFC);
        break;
      case TModel::Korean:
        valid = c >= 0xA1 && c <= 0xFE;
        break;
      default:  // Big5
        valid = (c >= 0x40 && c <= 0x7E) || (c >= 0xA1 && c <= 0xFE);
        break;
    }
    complete = true;
  } else {
    switch (mbSize_) {
      case 2:  // second byte of two, or the digit of a four-byte character
        valid = mb_[0] >= 0x81 && mb_[0] <= 0xFE &&
                ((c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFE) || (c >= 0x30 && c <= 0x39));
        complete = c >= 0x40;
        break;
      case 3:
        valid = c >= 0x81 && c <= 0xFE;
        break;
      default:
        valid = c >= 0x30 && c <= 0x39;
        complete = true;
        break;
    }
  }
  if (valid && !complete) return;
  mode_ = TMode::Text;
  std::string_view utf8;
  if (valid) utf8 = converter->Convert(mb_.data(), mbSize_);
  if (!utf8.empty()) {
    AppendChar(utf8, 2, sink);
    mbSize_ = 0;
    return;
  }
  // Not a character: the lead byte prints as U+FFFD and the bytes after it are read again.
  const std::size_t size = mbSize_;
  std::array<std::uint8_t, 4> rest = mb_;
  if (converter == jis_.get()) rest[1] = c;
  mbSize_ = 0;
  AppendChar(kReplacement, 1, sink);
  FeedBytes({reinterpret_cast<const char*>(rest.data()) + 1, size - 1}, sink, false);
}

void TDecoder::CommandByte(std::uint8_t c, TSink& sink) {
  cmd_[cmdSize_++] = c;
  const std::size_t need = CommandLength();
  if (need == 0) {
    // DLE with no real-time command after it: DLE alone is unknown, the next byte is read again.
    mode_ = TMode::Text;
    cmdSize_ = 0;
    const char dle = static_cast<char>(kDLE);
    Unknown({&dle, 1}, sink);
    Text(c, sink);
    return;
  }
  if (cmdSize_ >= need) {
    mode_ = TMode::Text;
    Execute(sink);
    cmdSize_ = 0;
  }
}

std::size_t TDecoder::CommandLength() const {
  if (cmdSize_ < 2) return 2;
  const std::uint8_t c0 = cmd_[0];
  const std::uint8_t c1 = cmd_[1];
  const auto third = [&](std::size_t fallback) { return cmdSize_ < 3 ? 3 : fallback; };
  switch (c0) {
    case kESC:
      switch (c1) {
        case '!':
        case '-':
        case '3':
        case 'E':
        case 'J':
        case 'M':
        case 'a':
        case 'd':
        case 't':
        case '4':  // not an ESC/POS command: some libraries send it for italic
        case ' ':
        case '%':
        case '?':
        case 'G':
        case 'R':
        case 'U':
        case 'V':
        case 'e':
        case 'r':
        case '{':
        case '=':
        case 'T':
        case 'z':
          return 3;
        case '$':
        case '\\':
        case 'c':
        case 'B':
          return 4;
        case 'p':
          return 5;
        case '*':
        case '(':
          return 5;
        case 'W':
          return 10;
        default:  // ESC @, ESC 2, ESC i, ESC m, ESC D (then NUL-terminated), unknown ESC x
          return 2;
      }
    case kGS:
      switch (c1) {
        case '!':
        case 'B':
        case 'H':
        case 'h':
        case 'w':
        case 'f':
        case 'a':
        case 'I':
        case 'r':
        case 'b':
        case 'E':
        case '/':
          return 3;
        case 'V':
          return third(Is(cmd_[2], {65, 66, 97, 98, 103, 104}) ? 4 : 3);
        case 'k':
          // Function B carries its length; an unknown type has none.
          return third(cmd_[2] <= 6 || BarcodeName(cmd_[2]) == nullptr ? 3 : 4);
        case 'L':
        case 'W':
        case '$':
        case '\\':
        case 'P':
        case '*':
          return 4;
        case '^':
        case '(':
          return 5;
        case '8':
          return 7;
        case 'v':
          return 8;
        default:  // GS : and unknown GS x
          return 2;
      }
    case kFS:
      switch (c1) {
        case '!':
        case '-':
        case 'C':
        case 'W':
          return 3;
        case 'S':
        case 'p':
          return 4;
        case '(':
          return 5;
        default:  // FS &, FS ., unknown FS x
          return 2;
      }
    default:  // DLE
      switch (c1) {
        case kEOT:
        case 0x05:  // ENQ
          return 3;
        case kDC4:
          if (cmdSize_ < 3) return 3;
          if (cmd_[2] >= 1 && cmd_[2] <= 3) return 5;
          if (cmd_[2] == 7) return 4;
          if (cmd_[2] == 8) return 10;
          return 3;
        default:
          return 0;
      }
  }
}

void TDecoder::Execute(TSink& sink) {
  const std::uint8_t c0 = cmd_[0];
  const std::uint8_t c1 = cmd_[1];
  const std::uint8_t n = cmdSize_ > 2 ? cmd_[2] : 0;
  const auto word = [&](std::size_t i) {
    return std::uint64_t{cmd_[i]} | std::uint64_t{cmd_[i + 1]} << 8;
  };
  const auto unknown = [&] {
    Unknown({reinterpret_cast<const char*>(cmd_.data()), cmdSize_}, sink);
  };

  if (c0 == kESC) {
    switch (c1) {
      case '@':  // the buffer is cleared, every mode back to its default
        line_.clear();
        spans_.clear();
        lineDots_ = lineEnd_ = 0;
        newSpan_ = placed_ = overlap_ = false;
        ResetMode();
        return;
      case '!':
        style_.fontB = n & 0x01;
        style_.bold = n & 0x08;
        style_.height = n & 0x10 ? 2 : 1;
        style_.width = n & 0x20 ? 2 : 1;
        style_.underline = n & 0x80 ? 1 : 0;
        return;
      case 'E':
        style_.bold = n & 1;
        return;
      case '-': {
        const int u = n >= '0' ? n - '0' : n;
        if (u <= 2) style_.underline = static_cast<std::uint8_t>(u);
        return;
      }
      case 'a': {
        const int a = n >= '0' ? n - '0' : n;
        if (a <= 2) style_.align = static_cast<TAlign>(a);
        return;
      }
      case 'M':
        style_.fontB = n == 1 || n == '1';
        return;
      case '2':
        lineSpacing_ = kDefaultSpacing;
        return;
      case '3':
        lineSpacing_ = n;
        return;
      case 'd':
      case 'J': {
        int dots = c1 == 'J' ? n : n * lineSpacing_;
        if (!line_.empty()) {
          PrintLine(sink);
          if (c1 == 'd') dots -= lineSpacing_;
        } else if (stripDots_ > 0) {
          dots -= std::exchange(stripDots_, 0);  // the feed counts from the strip's top
        }
        if (dots > 0) {
          ev_.kind = TEventKind::Feed;
          ev_.dots = dots;
          Emit(sink);
        }
        return;
      }
      case 'i':
      case 'm':
        FlushLine(sink);
        if (!(c1 == 'm' ? options_.features.partialCut : options_.features.fullCut)) {
          return Unsupported(c1 == 'm' ? "ESC m" : "ESC i",
                             c1 == 'm' ? "a partial cut" : "a full cut", sink);
        }
        ev_.kind = TEventKind::Cut;
        ev_.partial = c1 == 'm';
        Emit(sink);
        return;
      case 'p': {
        const int m = cmd_[2];
        if (!Is(cmd_[2], {0, 1, 48, 49})) return unknown();
        if (!options_.features.drawer) return Unsupported("ESC p", "a drawer kick", sink);
        ev_.kind = TEventKind::Drawer;
        ev_.pin = m == 0 || m == 48 ? 2 : 5;
        ev_.onMs = cmd_[3] * 2;
        ev_.offMs = cmd_[4] * 2;
        Emit(sink);
        return;
      }
      case 't':
        if (const std::string& name = pageNames_[n]; !name.empty()) {
          SetTable(&pages_.Get(name));
          return;
        }
        // A page with no table here prints as CP437; said once a job, not before every line.
        SetTable(&pages_.Get("CP437"));
        if (!unknownPages_[n]) {
          unknownPages_[n] = true;
          if (pageLacked_[n]) return Unsupported("ESC t", "code page " + std::to_string(n), sink);
          unknown();
        }
        return;
      case '*': {
        const std::uint64_t columns = word(3);
        if (!Is(n, {0, 1, 32, 33})) return unknown();
        const std::uint64_t bytes = Is(n, {32, 33}) ? columns * 3 : columns;
        if (!options_.features.columnImages) {
          Unsupported("ESC *", "column images", sink);
          return StartPayload(TPayload::Ignore, bytes, sink);
        }
        return StartPayload(TPayload::BitImage, bytes, sink);
      }
      case '(':
        return StartPayload(TPayload::Skip, word(3), sink);
      case '$':  // absolute and relative print position, in dots from the print area's edge
        return MoveTo(static_cast<int>(word(2)));
      case '\\':
        return MoveTo(lineDots_ + static_cast<std::int16_t>(word(2)));
      case 'L':
      case 'S':
      case 'W':
      case 'T':
      case 0x0C:
        return PageCommand(sink);
      case 'r':  // the second colour prints as the first where there is one
        if (!Is(n, {0, 1, 48, 49})) return unknown();
        if ((n == 1 || n == 49) && !options_.features.twoColours) {
          return Unsupported("ESC r", "a second colour", sink);
        }
        return;
      case 'R':  // international character set
        if (InternationalSet(n) == nullptr) return unknown();
        intl_ = n;
        SetTable(codePage_);
        return;
      case 'B':  // beeper
      case '{':  // upside-down printing
      case ' ':  // right-side character spacing
      case 'c':  // paper sensors and panel buttons
        return;
      case 'D':
        unknown_.assign(reinterpret_cast<const char*>(cmd_.data()), cmdSize_);
        payload_ = TPayload::Skip;
        data_.clear();
        mode_ = TMode::NulTerminated;
        return;
      default:
        return unknown();
    }
  }

  if (c0 == kGS) {
    switch (c1) {
      case '!':
        style_.width = static_cast<std::uint8_t>((n >> 4 & 7) + 1);
        style_.height = static_cast<std::uint8_t>((n & 7) + 1);
        return;
      case 'B':
        style_.reverse = n & 1;
        return;
      case 'V': {
        if (!Is(n, {0, 1, 48, 49, 65, 66, 97, 98, 103, 104})) return unknown();
        FlushLine(sink);
        if (cmdSize_ == 4 && cmd_[3] > 0) {
          ev_.kind = TEventKind::Feed;
          ev_.dots = cmd_[3];
          Emit(sink);
        }
        ev_.partial = Is(n, {1, 49, 66, 98, 104});
        if (!(ev_.partial ? options_.features.partialCut : options_.features.fullCut)) {
          return Unsupported("GS V", ev_.partial ? "a partial cut" : "a full cut", sink);
        }
        ev_.kind = TEventKind::Cut;
        Emit(sink);
        return;
      }
      case 'h':
        barcodeHeight_ = std::max<int>(n, 1);
        return;
      case 'w':
        barcodeModule_ = std::clamp<int>(n, 1, 6);
        return;
      case 'H': {
        const int position = n >= '0' ? n - '0' : n;
        if (position <= 3) hri_ = static_cast<std::uint8_t>(position);
        return;
      }
      case 'L':  // left margin and print area width, in dots; from the next line on
      case 'W':
        (c1 == 'L' ? marginLeft_ : areaWidth_) = static_cast<int>(word(2));
        if (line_.empty() && spans_.empty() && lineDots_ == 0) ApplyArea();
        return;
      case 'P':  // motion units
      case 'f':  // font of the human-readable text
        return;
      case '$':  // page mode: the position across the print direction
      case '\\':
        return PageCommand(sink);
      case 'k': {
        if (BarcodeName(n) == nullptr) return unknown();
        if (n <= 6) {
          unknown_.assign(reinterpret_cast<const char*>(cmd_.data()), cmdSize_);
          payload_ = TPayload::BarcodeData;
          imgMode_ = n;
          data_.clear();
          mode_ = TMode::NulTerminated;
          return;
        }
        imgMode_ = n;
        return StartPayload(TPayload::BarcodeData, cmd_[3], sink);
      }
      case '(':
        return StartPayload(n == 'k'   ? TPayload::Code2D
                            : n == 'L' ? TPayload::Graphics
                            : n == 'H' ? TPayload::Response
                                       : TPayload::Skip,
                            word(3), sink);
      case 'v': {
        if (n != '0' && n != 0) return unknown();
        imgWidthBytes_ = static_cast<int>(word(4));
        imgHeight_ = static_cast<int>(word(6));
        imgMode_ = cmd_[3];
        const std::uint64_t bytes = std::uint64_t(imgWidthBytes_) * std::uint64_t(imgHeight_);
        if (!options_.features.rasterImages) {
          Unsupported("GS v 0", "raster images", sink);
          return StartPayload(TPayload::Ignore, bytes, sink);
        }
        return StartPayload(TPayload::RasterImage, bytes, sink);
      }
      case '8': {
        if (n != 'L') return unknown();
        const std::uint64_t length = word(3) | word(5) << 16;
        return StartPayload(TPayload::Graphics, length, sink);
      }
      case '*':
        return StartPayload(TPayload::Skip, std::uint64_t{cmd_[2]} * cmd_[3] * 8, sink);
      case 'r':
        ev_.reply = TransmitStatusReply(n, sink.State());
        if (ev_.reply.empty()) return unknown();
        return Answer(TStatusCommand::Transmit, n, sink);
      case 'I':
        ev_.reply = InfoReply(n, options_);
        if (ev_.reply.empty()) return unknown();
        return Answer(TStatusCommand::Info, n, sink);
      case 'a':
        // Enabling sends the status at once, as the first of those that follow each change.
        asbMask_ = n;
        if (n == 0) return;
        ev_.reply = AutomaticStatus(sink.State());
        return Answer(TStatusCommand::Automatic, n, sink);
      default:
        return unknown();
    }
  }

  if (c0 == kFS) {
    switch (c1) {
      case '&':
      case '.':
        kanji_ = c1 == '&';
        asciiKanji_ = options_.model == TModel::Japanese && !shiftJis_ && kanji_;
        return;
      case 'C':  // the Japanese model's code system: 0 JIS, 1 Shift JIS; others have one
        if (options_.model == TModel::Japanese && Is(n, {0, 1, 48, 49})) {
          shiftJis_ = n == 1 || n == 49;
          asciiKanji_ = !shiftJis_ && kanji_;
        }
        return;
      case '!':  // Kanji print mode, underline, spacing and quadruple size: nothing to print
      case '-':
      case 'S':
      case 'W':
        return;
      case '(':
        // FS ( A: the Kanji font, all one here.
        return StartPayload(n == 'A' ? TPayload::Ignore : TPayload::Skip, word(3), sink);
      default:
        return unknown();
    }
  }

  // DLE
  if (c1 == kEOT) {
    ev_.reply = StatusReply(n, sink.State());
    if (ev_.reply.empty()) return unknown();
    return Answer(TStatusCommand::RealTime, n, sink);
  }
  if (c1 == kDC4 && n == 1 && cmdSize_ == 5 && cmd_[3] <= 1 && cmd_[4] >= 1 && cmd_[4] <= 8) {
    if (!options_.features.drawer) return Unsupported("DLE DC4 1", "a drawer kick", sink);
    ev_.kind = TEventKind::Drawer;
    ev_.pin = cmd_[3] == 0 ? 2 : 5;
    ev_.onMs = ev_.offMs = cmd_[4] * 100;
    Emit(sink);
    return;
  }
  unknown();
}

void TDecoder::Answer(TStatusCommand command, int n, TSink& sink) {
  ev_.kind = TEventKind::Status;
  ev_.command = command;
  ev_.n = n;
  Emit(sink);
}

void TDecoder::StartPayload(TPayload kind, std::uint64_t length, TSink& sink) {
  payload_ = kind;
  unknown_.assign(reinterpret_cast<const char*>(cmd_.data()), cmdSize_);
  data_.clear();
  dataTooLarge_ = length > kMaxData;
  remaining_ = length;
  mode_ = TMode::Payload;
  if (length == 0) EndPayload(sink);
}

std::size_t TDecoder::PayloadBytes(const std::uint8_t* p, std::size_t n, TSink& sink) {
  const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining_));
  if (payload_ == TPayload::Skip || payload_ == TPayload::Ignore) {
    if (unknown_.size() < TEvent::kMaxUnknownBytes) {
      unknown_.append(reinterpret_cast<const char*>(p),
                      std::min(take, TEvent::kMaxUnknownBytes - unknown_.size()));
    }
  } else if (!dataTooLarge_) {
    data_.insert(data_.end(), p, p + take);
  } else if (data_.size() < kKeptHead) {
    data_.insert(data_.end(), p, p + std::min(take, kKeptHead - data_.size()));
  }
  remaining_ -= take;
  if (remaining_ == 0) EndPayload(sink);
  return take;
}

void TDecoder::EndPayload(TSink& sink) {
  mode_ = TMode::Text;
  switch (payload_) {
    case TPayload::Skip:
      Unknown(unknown_, sink);
      return;
    case TPayload::Ignore:
      return;
    case TPayload::RasterImage: {
      // Modes 1 and 3 double the width, 2 and 3 the height.
      const int sx = imgMode_ & 1 ? 2 : 1;
      const int sy = imgMode_ & 2 ? 2 : 1;
      FlushLine(sink);
      ev_.kind = TEventKind::Image;
      ev_.width = imgWidthBytes_ * 8 * sx;
      ev_.height = imgHeight_ * sy;
      ev_.align = style_.align;
      SetArea();
      ev_.bits.clear();
      if (!dataTooLarge_ && sx * sy == 1) {
        std::swap(ev_.bits, data_);
      } else if (!dataTooLarge_) {
        ev_.bits = Stretch(data_, imgWidthBytes_ * 8, imgHeight_, sx, sy);
      }
      ClipImage("GS v 0", sink);
      Emit(sink);
      return;
    }
    case TPayload::BitImage: {
      // Columns of 8 or 24 dots, top bit first, turned into rows.
      FlushLine(sink);
      const int depth = Is(cmd_[2], {32, 33}) ? 3 : 1;
      const int width = static_cast<int>(cmd_[3] | cmd_[4] << 8);
      const int rowBytes = (width + 7) / 8;
      ev_.kind = TEventKind::Image;
      ev_.width = width;
      ev_.height = 8 * depth;
      ev_.align = style_.align;
      SetArea();
      ev_.bits.assign(static_cast<std::size_t>(rowBytes) * 8 * depth, 0);
      if (!dataTooLarge_) {
        for (int x = 0; x < width; ++x) {
          for (int k = 0; k < depth; ++k) {
            const std::uint8_t b = data_[static_cast<std::size_t>(x * depth + k)];
            for (int bit = 0; bit < 8; ++bit) {
              if (b & (0x80 >> bit)) {
                const int y = k * 8 + bit;
                ev_.bits[static_cast<std::size_t>(y * rowBytes + x / 8)] |=
                    static_cast<std::uint8_t>(0x80 >> (x % 8));
              }
            }
          }
        }
      }
      ClipImage("ESC *", sink);
      Emit(sink);
      stripDots_ = ev_.height;
      return;
    }
    case TPayload::BarcodeData:
      Barcode(imgMode_, {reinterpret_cast<const char*>(data_.data()), data_.size()}, sink);
      return;
    case TPayload::Code2D:
      return Code2D(sink);
    case TPayload::Response:
      // fn 48, m 48, then four ID bytes from '0' to '9': sent back as 37 22 ID NUL once the
      // bytes before it have printed.
      if (data_.size() == 6 && data_[0] == 48 && data_[1] == 48 &&
          std::all_of(data_.begin() + 2, data_.end(),
                      [](std::uint8_t c) { return c >= '0' && c <= '9'; })) {
        ev_.reply = "\x37\x22" + std::string(data_.begin() + 2, data_.end()) + std::string(1, '\0');
        return Answer(TStatusCommand::Process, 48, sink);
      }
      unknown_.append(reinterpret_cast<const char*>(data_.data()),
                      std::min(data_.size(), TEvent::kMaxUnknownBytes));
      return Unknown(unknown_, sink);
    case TPayload::Graphics:
      return Graphics(sink);
  }
}

// GS ( k: cn fn [parameters]; cn 48 is PDF417, cn 49 QR Code.
void TDecoder::Code2D(TSink& sink) {
  const auto byte = [&](std::size_t i) { return i < data_.size() ? int{data_[i]} : 0; };
  const auto stored = [&] {
    const std::size_t skip = std::min<std::size_t>(3, data_.size());
    return std::string(reinterpret_cast<const char*>(data_.data()) + skip, data_.size() - skip);
  };
  if (dataTooLarge_) {
    Unknown(unknown_, sink);
    return;
  }
  const auto print = [&](const char* type, const std::string& data) {
    FlushLine(sink);
    if (!(*type == 'Q' ? options_.features.qr : options_.features.pdf417)) {
      return Unsupported("GS ( k", *type == 'Q' ? "QR codes" : "PDF417 codes", sink);
    }
    ev_.kind = TEventKind::Barcode;
    ev_.type = type;
    ev_.text = data;
    ev_.align = style_.align;
    SetArea();
    ev_.qrModule = qrModule_;
    ev_.qrLevel = qrLevel_;
    ev_.width = pdfModule_;
    ev_.height = pdfRowHeight_ * pdfModule_;
    ev_.columns = pdfColumns_;
    ev_.rows = pdfRows_;
    ev_.pdfLevel = pdfLevel_;
    Emit(sink);
  };
  if (data_.size() >= 2 && byte(0) == 48) {
    switch (byte(1)) {
      case 65:
        pdfColumns_ = std::clamp(byte(2), 0, 30);
        return;
      case 66:
        pdfRows_ = byte(2) == 0 ? 0 : std::clamp(byte(2), 3, 90);
        return;
      case 67:
        pdfModule_ = std::clamp(byte(2), 2, 8);
        return;
      case 68:
        pdfRowHeight_ = std::clamp(byte(2), 2, 8);
        return;
      case 69:  // m 48: a level 0..8; m 49: a ratio, which zint's automatic level stands for
        pdfLevel_ = byte(2) == 48 ? std::clamp(byte(3) - 48, 0, 8) : -1;
        return;
      case 70:  // standard or truncated
      case 82:  // size of the stored symbol: not answered
        return;
      case 80:
        pdfData_ = stored();
        return;
      case 81:
        return print("PDF417", pdfData_);
      default:
        break;
    }
  } else if (data_.size() >= 2 && byte(0) == 49) {
    switch (byte(1)) {
      case 65:  // model
      case 82:  // size of the stored symbol: not answered
        return;
      case 67:
        qrModule_ = std::clamp(byte(2), 1, 16);
        return;
      case 69:
        qrLevel_ = "LMQH"[std::clamp(byte(2) - 48, 0, 3)];
        return;
      case 80:
        qrData_ = stored();
        return;
      case 81:
        return print("QR", qrData_);
      default:
        break;
    }
  }
  unknown_.append(reinterpret_cast<const char*>(data_.data()),
                  std::min(data_.size(), TEvent::kMaxUnknownBytes));
  Unknown(unknown_, sink);
}

// GS ( L and GS 8 L: m fn [parameters]. Function 112 stores a raster graphic in the print
// buffer, 50 (or 2) prints it; the rest, the NV and download graphics, is not kept.
void TDecoder::Graphics(TSink& sink) {
  const auto byte = [&](std::size_t i) { return i < data_.size() ? int{data_[i]} : 0; };
  const int fn = byte(1);
  if (data_.size() >= 2 && byte(0) == 48 && (fn == 50 || fn == 2)) {
    if (!options_.features.graphics)
      return Unsupported(unknown_[1] == '8' ? "GS 8 L" : "GS ( L", "graphics", sink);
    if (graphicsWidth_ == 0 || graphicsHeight_ == 0) return;  // nothing stored
    FlushLine(sink);
    ev_.kind = TEventKind::Image;
    ev_.width = graphicsWidth_;
    ev_.height = graphicsHeight_;
    ev_.align = style_.align;
    SetArea();
    std::swap(ev_.bits, graphics_);
    graphics_.clear();
    graphicsWidth_ = graphicsHeight_ = 0;
    ClipImage(unknown_[1] == '8' ? "GS 8 L" : "GS ( L", sink);
    Emit(sink);
    return;
  }
  if (data_.size() >= 10 && byte(0) == 48 && fn == 112) {
    // a bx by c xL xH yL yH, then rows of (x + 7) / 8 bytes; only the first colour is drawn.
    const int sx = std::clamp(byte(3), 1, 2), sy = std::clamp(byte(4), 1, 2);
    const int width = byte(6) | byte(7) << 8, height = byte(8) | byte(9) << 8;
    const auto size = static_cast<std::size_t>((width + 7) / 8) * static_cast<std::size_t>(height);
    if (byte(5) != 49) return;
    graphicsWidth_ = width * sx;
    graphicsHeight_ = height * sy;
    graphics_.clear();
    if (!dataTooLarge_ && data_.size() >= 10 + size) {
      data_.erase(data_.begin(), data_.begin() + 10);
      data_.resize(size);
      graphics_ = Stretch(data_, width, height, sx, sy);
    }
    return;
  }
  if (data_.size() >= 2 && byte(0) == 48 && fn == 49) return;  // dot density
  unknown_.append(reinterpret_cast<const char*>(data_.data()),
                  std::min(data_.size(), TEvent::kMaxUnknownBytes));
  Unknown(unknown_, sink);
}

void TDecoder::NulByte(std::uint8_t c, TSink& sink) {
  const bool barcode = payload_ == TPayload::BarcodeData;
  if (c == 0) {
    mode_ = TMode::Text;
    if (barcode) {
      Barcode(imgMode_, {reinterpret_cast<const char*>(data_.data()), data_.size()}, sink);
    } else {
      unknown_.push_back('\0');
      Unknown(unknown_, sink);
    }
    return;
  }
  // Function A barcodes hold printable characters only; anything else ends the command
  // unprinted and is read as what it is.
  if ((barcode && (c < 0x20 || c > 0x7E)) || data_.size() >= kMaxNulData) {
    mode_ = TMode::Text;
    unknown_.append(reinterpret_cast<const char*>(data_.data()), data_.size());
    Unknown(unknown_, sink);
    FeedBytes({reinterpret_cast<const char*>(&c), 1}, sink, false);
    return;
  }
  data_.push_back(c);
  if (!barcode && unknown_.size() < TEvent::kMaxUnknownBytes)
    unknown_.push_back(static_cast<char>(c));
}

void TDecoder::Barcode(int m, std::string_view data, TSink& sink) {
  FlushLine(sink);
  if (!options_.features.barcodes) return Unsupported("GS k", "barcodes", sink);
  ev_.kind = TEventKind::Barcode;
  ev_.type = BarcodeName(m);
  ev_.text.assign(data);
  ev_.width = barcodeModule_;
  ev_.height = barcodeHeight_;
  ev_.hri = hri_;
  ev_.align = style_.align;
  SetArea();
  Emit(sink);
}

// ESC $, ESC \ and HT: the print position anywhere in the print area; outside it, nothing.
void TDecoder::MoveTo(int dots) {
  if (dots < 0 || dots > lineWidth_ || dots == lineDots_) return;
  const int cell = CellWidth(style_);
  const int gap = dots - lineDots_;
  if (gap > 0 && gap % cell == 0 && !style_.reverse && style_.underline == 0 && !overlap_ &&
      lineDots_ >= lineEnd_) {
    // Whole cells to the right: spaces print the same.
    if (spans_.empty() || newSpan_ || !(spans_.back().style == style_)) {
      spans_.push_back({static_cast<std::uint32_t>(line_.size()), style_, lineDots_});
      newSpan_ = false;
    }
    line_.append(static_cast<std::size_t>(gap / cell), ' ');
    lineDots_ = dots;
    return;
  }
  if (gap < 0) {
    // Text sent again and again over the same place is sorted out now and then, not kept.
    if (line_.size() > 2048) Layout();
    lineEnd_ = std::max(lineEnd_, lineDots_);
    overlap_ = true;
  }
  lineDots_ = dots;
  newSpan_ = placed_ = true;
}

// ESC L, ESC S, ESC W, ESC T, ESC FF, GS $ and GS \: page mode's commands.
void TDecoder::PageCommand(TSink& sink) {
  const std::uint8_t c0 = cmd_[0], c1 = cmd_[1];
  const auto word = [&](std::size_t i) { return int{cmd_[i]} | int{cmd_[i + 1]} << 8; };
  const auto restart = [&] {
    line_.clear();
    spans_.clear();
    lineDots_ = lineEnd_ = 0;
    newSpan_ = placed_ = overlap_ = false;
    pageLine_ = 0;
    ApplyArea();
  };
  if (c0 == kESC && c1 == 'L') {
    if (!options_.features.pageMode) return Unsupported("ESC L", "page mode", sink);
    if (pageMode_) return;
    FlushLine(sink);
    pageMode_ = true;
    pageCount_ = pageBits_ = 0;
    return restart();
  }
  if (c0 == kESC && c1 == 'W') {
    // Kept in standard mode too, for the next page.
    pageX_ = std::clamp(word(2), 0, options_.paperDots - 1);
    pageY_ = std::clamp(word(4), 0, 4095);
    pageWidth_ = std::clamp(word(6), 1, options_.paperDots - pageX_);
    pageHeight_ = std::clamp(word(8), 1, 4096);
    pageAreaSet_ = true;
    if (pageMode_) restart();
    return;
  }
  if (c0 == kESC && c1 == 'T') {
    const int n = cmd_[2] >= '0' ? cmd_[2] - '0' : cmd_[2];
    if (n < 0 || n > 3)
      return Unknown({reinterpret_cast<const char*>(cmd_.data()), cmdSize_}, sink);
    direction_ = n;
    if (pageMode_) restart();
    return;
  }
  if (!pageMode_) {
    // ESC S in standard mode does nothing; the rest mean nothing there.
    if (c0 == kESC && c1 == 'S') return;
    return Unknown({reinterpret_cast<const char*>(cmd_.data()), cmdSize_}, sink);
  }
  if (c0 == kESC && c1 == 'S') {  // back to standard mode: the page is dropped
    pageMode_ = false;
    pageCount_ = pageBits_ = 0;
    return restart();
  }
  if (c0 == kESC) {  // ESC FF: the page prints and stays
    FlushLine(sink);
    return PrintPage(sink, true);
  }
  // GS $ and GS \: where the next line's top goes across the print direction.
  pageLine_ = c1 == '$' ? word(2) : std::max(0, pageLine_ + static_cast<std::int16_t>(word(2)));
}

// The event just built goes on the page instead of the paper: lines, images and codes one
// under the other from pageLine_, feeds move it on; answers and drawer pulses are no part of it.
void TDecoder::Place(TSink& sink) {
  struct {
    int x = 0, y = 0, width = 0, height = 0;
  } item;
  item.y = pageLine_;
  const int lineWidth = PageLineWidth();
  switch (ev_.kind) {
    case TEventKind::Feed:
      pageLine_ += ev_.dots;
      return;
    case TEventKind::Cut:  // not in page mode
      return;
    case TEventKind::Line: {
      // From the first printed run to where the line's text ends.
      int left = lineRight_;
      for (const TSpan& span : ev_.spans) {
        if (!span.gap) left = std::min(left, span.x);
      }
      item.x = std::min(left, lineRight_);
      item.width = lineRight_ - item.x;
      item.height = ev_.lineSpacing;
      break;
    }
    case TEventKind::Image: {
      const int width = std::min(ev_.width, lineWidth);
      item.x = ev_.align == TAlign::Center  ? (lineWidth - width) / 2
               : ev_.align == TAlign::Right ? lineWidth - width
                                            : 0;
      item.width = width;
      item.height = ev_.height;
      break;
    }
    case TEventKind::Barcode: {
      // The symbol's size comes with drawing it: as much as the data asks for, roughly.
      int height = ev_.height + 26 * ((ev_.hri & 1) + (ev_.hri >> 1));
      if (ev_.type == "QR") {
        const int version = std::clamp(1 + static_cast<int>(ev_.text.size()) / 14, 1, 40);
        height = (17 + 4 * version) * ev_.qrModule;
      } else if (ev_.type == "PDF417") {
        height = std::max(3, ev_.rows) * ev_.height;
      }
      item.x = 0;
      item.width = lineWidth;
      item.height = height + 8;
      break;
    }
    default:
      sink.OnEvent(ev_);
      return;
  }
  pageLine_ += item.height;
  // What starts past the area's far edge is not printed, as on a printer, and not kept; nor is
  // more than a page can hold, whatever GS $ moves back over.
  const int across = direction_ % 2 == 0 ? pageHeight_ : pageWidth_;
  if (item.y >= across || pageCount_ >= kMaxPageItems) return;
  const bool keepBits = ev_.kind == TEventKind::Image && pageBits_ + ev_.bits.size() <= kMaxData;
  if (keepBits) pageBits_ += ev_.bits.size();
  if (pageCount_ == pageItems_.size()) pageItems_.emplace_back();
  TPlaced& slot = pageItems_[pageCount_++];
  slot.x = item.x;
  slot.y = item.y;
  slot.width = item.width;
  slot.height = item.height;
  // Assigned, not built: the slot's strings and vectors keep their room from page to page. An
  // image's dots go only with an image.
  std::vector<std::uint8_t> bits;
  if (!keepBits) std::swap(bits, ev_.bits);
  slot.event = ev_;
  if (!keepBits) std::swap(bits, ev_.bits);
}

void TDecoder::PrintPage(TSink& sink, bool keep) {
  page_.kind = TEventKind::Page;
  page_.width = pageWidth_;
  page_.height = pageHeight_;
  if (!pageAreaSet_) {
    // No area given: the page is as long as what is on it.
    int used = 1;
    for (std::size_t i = 0; i < pageCount_; ++i) {
      const TPlaced& p = pageItems_[i];
      used = std::max(used, direction_ % 2 == 0 ? p.y + p.height : p.x + p.width);
    }
    page_.height = std::min(used, pageHeight_);
  }
  page_.areaLeft = pageX_;
  page_.pageTop = pageY_;
  page_.direction = direction_;
  // Lent to the event and taken back, buffers and all.
  pageItems_.resize(pageCount_);
  std::swap(page_.placed, pageItems_);
  sink.OnEvent(page_);
  std::swap(page_.placed, pageItems_);
  if (keep) return;
  pageMode_ = false;
  pageCount_ = pageBits_ = 0;
  pageLine_ = 0;
  ApplyArea();
}

void TDecoder::Unsupported(const char* command, std::string_view lacks, TSink& sink) {
  // An event of its own: ev_ may hold the image or code this one is about.
  note_.kind = TEventKind::Unsupported;
  note_.type = command;
  note_.text.assign(lacks);
  note_.offset = cmdAt_;
  sink.OnEvent(note_);
}

void TDecoder::ClipImage(const char* command, TSink& sink) {
  const int paper = options_.paperDots;
  if (ev_.width <= paper) return;
  Unsupported(command,
              "an image " + std::to_string(ev_.width) + " dots wide (paper " +
                  std::to_string(paper) + "): cut at the edge",
              sink);
  const auto rowBytes = static_cast<std::size_t>((ev_.width + 7) / 8);
  const auto keptBytes = static_cast<std::size_t>((paper + 7) / 8);
  if (ev_.bits.size() >= rowBytes * static_cast<std::size_t>(ev_.height)) {
    for (int y = 0; y < ev_.height; ++y) {
      std::copy_n(ev_.bits.begin() + static_cast<std::ptrdiff_t>(y * rowBytes), keptBytes,
                  ev_.bits.begin() + static_cast<std::ptrdiff_t>(y * keptBytes));
    }
    ev_.bits.resize(keptBytes * static_cast<std::size_t>(ev_.height));
    // Dots past the edge in the last byte kept.
    if (paper % 8 != 0) {
      const auto mask = static_cast<std::uint8_t>(0xFF << (8 - paper % 8));
      for (int y = 0; y < ev_.height; ++y) ev_.bits[y * keptBytes + keptBytes - 1] &= mask;
    }
  } else {
    ev_.bits.clear();
  }
  ev_.width = paper;
}

void TDecoder::Unknown(std::string_view bytes, TSink& sink) {
  ev_.kind = TEventKind::Unknown;
  ev_.bytes.assign(bytes.substr(0, TEvent::kMaxUnknownBytes));
  Emit(sink);
}

}  // namespace escpos
