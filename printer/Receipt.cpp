/*
 * Turns decoded printer events into roll items and paints them as a picture of the paper.
 * MakeRollItem converts each escpos::TEvent into a TRollItem holding its text, styled runs, image
 * and height in dots. Code 39, ITF and Codabar are drawn here element by element, other barcodes
 * by zint, raster images from their packed bit rows, and page-mode pages by making and painting a
 * roll item for each placed event. PaintItem draws one item into a band at a given top, and
 * DrawReceipt stacks the bands into one image. TReceiptCollector gathers the items of one decode,
 * while TReceiptWriter keeps one job per endpoint and saves a numbered PNG when that job ends.
 */
#include "Receipt.h"

#include "Golden.h"

#include <zint.h>

#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QPen>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>

namespace {

using TKind = TRollItem::TKind;

// CJK characters take two columns, as on the printer; box drawing and the like one.
int Columns(const QString& text) {
  // Counts code points, not UTF-16 units, so a surrogate pair counts once; for example, "A"
  // followed by one character Wide accepts gives 1 + 2 = 3 columns.
  int columns = 0;
  for (const uint cp : text.toUcs4()) columns += escpos::Wide(cp) ? 2 : 1;
  return columns;
}

// One font, drawn without smoothing or hinting as a thermal head prints dots: a receipt comes
// out the same on every machine that has the font (fonts-noto-cjk).
QFont PrinterFont(bool bold) {
  QFont font(QStringLiteral("Noto Sans Mono CJK SC"));
  font.setStyleHint(QFont::Monospace);
  font.setStyleStrategy(QFont::NoAntialias);
  font.setHintingPreference(QFont::PreferNoHinting);
  // 22 pixels is the full-size cell; callers shrink a copy to 16 for font B and notes, and to
  // other sizes for captions and labels.
  font.setPixelSize(22);
  font.setBold(bold);
  return font;
}

QString Utf8(const std::string& s) {
  // Passing the byte count takes exactly the string's bytes, embedded NULs included, instead of
  // stopping at a terminator.
  return QString::fromUtf8(s.data(), static_cast<int>(s.size()));
}

constexpr int kHriHeight = 26;  // a line of human-readable text above or below the bars

int ZintSymbology(const std::string& type) {
  // Built once on first use. A name missing from the table gives 0, which DrawCode treats as
  // undrawable. EAN13 and EAN8 share BARCODE_EANX, so only the data tells them apart, and the
  // truncated DataBar is drawn with the omnidirectional symbology.
  static const std::map<std::string, int> kTypes = {
      {"UPC-A", BARCODE_UPCA},
      {"UPC-E", BARCODE_UPCE},
      {"EAN13", BARCODE_EANX},
      {"EAN8", BARCODE_EANX},
      {"CODE39", BARCODE_CODE39},
      {"ITF", BARCODE_C25INTER},
      {"CODABAR", BARCODE_CODABAR},
      {"CODE93", BARCODE_CODE93},
      {"CODE128", BARCODE_CODE128},
      {"CODE128-AUTO", BARCODE_CODE128},
      {"GS1-128", BARCODE_GS1_128},
      {"GS1-DATABAR", BARCODE_DBAR_OMN},
      {"GS1-DATABAR-TRUNCATED", BARCODE_DBAR_OMN},
      {"GS1-DATABAR-LIMITED", BARCODE_DBAR_LTD},
      {"GS1-DATABAR-EXPANDED", BARCODE_DBAR_EXP},
      {"QR", BARCODE_QRCODE},
      {"PDF417", BARCODE_PDF417},
  };
  const auto it = kTypes.find(type);
  return it == kTypes.end() ? 0 : it->second;
}

// GS1 data as zint takes it: application identifiers in parentheses.
bool IsGs1(int symbology) { return symbology == BARCODE_GS1_128 || symbology == BARCODE_DBAR_EXP; }

// Bars and spaces, narrow and wide, as thin and thick elements for GS w n = 1..6: the widths in
// dots of the ESC/POS command reference's GS w table (0.141 mm a dot; n = 2: 0.282 and
// 0.706 mm). n = 1, which the table leaves to some models, takes a 1:3 ratio.
constexpr int kThick[] = {3, 5, 8, 10, 13, 16};

// Patterns of the binary symbologies, element by element from the first bar: 1 wide, 0 narrow.
// Code 39 and Codabar: the symbologies' standard character tables (ISO/IEC 16388, and
// Codabar as in ANSI/AIM BC3); Interleaved 2 of 5: ISO/IEC 16390.
const char* Code39Pattern(char c) {
  // 44 characters of 9 elements each; a linear search is enough at this size. Any character not
  // listed, such as a lowercase letter, gives nullptr, and BinaryElements then rejects the whole
  // code.
  static constexpr std::pair<char, const char*> kTable[] = {
      {'0', "000110100"}, {'1', "100100001"}, {'2', "001100001"}, {'3', "101100000"},
      {'4', "000110001"}, {'5', "100110000"}, {'6', "001110000"}, {'7', "000100101"},
      {'8', "100100100"}, {'9', "001100100"}, {'A', "100001001"}, {'B', "001001001"},
      {'C', "101001000"}, {'D', "000011001"}, {'E', "100011000"}, {'F', "001011000"},
      {'G', "000001101"}, {'H', "100001100"}, {'I', "001001100"}, {'J', "000011100"},
      {'K', "100000011"}, {'L', "001000011"}, {'M', "101000010"}, {'N', "000010011"},
      {'O', "100010010"}, {'P', "001010010"}, {'Q', "000000111"}, {'R', "100000110"},
      {'S', "001000110"}, {'T', "000010110"}, {'U', "110000001"}, {'V', "011000001"},
      {'W', "111000000"}, {'X', "010010001"}, {'Y', "110010000"}, {'Z', "011010000"},
      {'-', "010000101"}, {'.', "110000100"}, {' ', "011000100"}, {'$', "010101000"},
      {'/', "010100010"}, {'+', "010001010"}, {'%', "000101010"}, {'*', "010010100"},
  };
  for (const auto& [ch, pattern] : kTable) {
    if (ch == c) return pattern;
  }
  return nullptr;
}

// 20 characters of 7 elements each; the same nullptr rule applies to anything not listed.
const char* CodabarPattern(char c) {
  static constexpr std::pair<char, const char*> kTable[] = {
      {'0', "0000011"}, {'1', "0000110"}, {'2', "0001001"}, {'3', "1100000"}, {'4', "0010010"},
      {'5', "1000010"}, {'6', "0100001"}, {'7', "0100100"}, {'8', "0110000"}, {'9', "1001000"},
      {'-', "0001100"}, {'$', "0011000"}, {':', "1000101"}, {'/', "1010001"}, {'.', "1010100"},
      {'+', "0010101"}, {'A', "0011010"}, {'B', "0101001"}, {'C', "0001011"}, {'D', "0001110"},
  };
  for (const auto& [ch, pattern] : kTable) {
    if (ch == c) return pattern;
  }
  return nullptr;
}

// Indexed by digit value, five elements per digit; each table entry serves as a digit's bars or as
// its spaces, depending on its place in a pair.
constexpr const char* kItfDigits[] = {"00110", "10001", "01001", "11000", "00101",
                                      "10100", "01100", "00011", "10010", "01010"};

// Element widths (bar first) of Code 39, ITF or Codabar; empty when the data cannot be drawn.
std::vector<int> BinaryElements(const std::string& type, std::string data, int thin, int thick) {
  std::vector<int> out;
  // Appends one width per pattern character. Because out always starts with a bar, even indices
  // are bars and odd indices are spaces throughout.
  const auto add = [&](const char* pattern) {
    for (const char* p = pattern; *p != '\0'; ++p) out.push_back(*p == '1' ? thick : thin);
  };
  if (type == "CODE39") {
    // Start and stop characters are added here, so a '*' inside the caller's data is rejected
    // below. For example, "AB" becomes "*AB*": 4 characters of 9 elements plus 3 gaps gives 39
    // elements.
    data = "*" + data + "*";
    for (std::size_t i = 0; i < data.size(); ++i) {
      const char* pattern = Code39Pattern(data[i]);
      if (pattern == nullptr || (data[i] == '*' && i != 0 && i + 1 != data.size())) return {};
      // Each character has an odd number of elements, so a narrow gap after it keeps bars on the
      // even indices.
      if (i != 0) out.push_back(thin);  // the gap between characters
      add(pattern);
    }
  } else if (type == "CODABAR") {
    // Uppercased so that a..d are accepted as start and stop characters.
    for (char& c : data) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto startStop = [](char c) { return c >= 'A' && c <= 'D'; };
    // At least a start and a stop character, each from A to D; a start or stop character anywhere
    // else fails at the check below.
    if (data.size() < 2 || !startStop(data.front()) || !startStop(data.back())) return {};
    for (std::size_t i = 0; i < data.size(); ++i) {
      const char* pattern = CodabarPattern(data[i]);
      if (pattern == nullptr || (startStop(data[i]) && i != 0 && i + 1 != data.size())) return {};
      if (i != 0) out.push_back(thin);
      add(pattern);
    }
  } else {  // ITF: digits in pairs, the first's bars woven with the second's spaces
    if (data.empty() || data.find_first_not_of("0123456789") != std::string::npos) return {};
    // A leading zero evens the count, so that digits pair up: "123" is drawn as "0123".
    if (data.size() % 2 != 0) data.insert(data.begin(), '0');
    // Start pattern of four narrow elements; the stop pattern below is one wide bar followed by
    // two narrow elements.
    add("0000");
    for (std::size_t i = 0; i < data.size(); i += 2) {
      const char* bars = kItfDigits[data[i] - '0'];
      const char* spaces = kItfDigits[data[i + 1] - '0'];
      // Ten elements per pair, alternating the first digit's bar with the second digit's space.
      // "0123" gives 4 + 2 × 10 + 3 = 27 elements, an odd count, so the symbol ends on a bar.
      for (int k = 0; k < 5; ++k) {
        out.push_back(bars[k] == '1' ? thick : thin);
        out.push_back(spaces[k] == '1' ? thick : thin);
      }
    }
    add("100");
  }
  return out;
}

QImage DrawBinaryCode(const escpos::TEvent& e) {
  // The GS w module width, kept to the 1..6 range of kThick. For n = 2, thin elements are 2 dots
  // and thick ones 5.
  const int n = std::clamp(e.width, 1, 6);
  const std::vector<int> elements =
      BinaryElements(e.type, escpos::BarcodeData(e), n, kThick[n - 1]);
  // Undrawable data gives a null image, which PaintItem shows as a grey note with the item's text.
  if (elements.empty()) return {};
  int width = 0;
  for (int w : elements) width += w;
  // Bars run the full height in dots, at least 1. These symbols get no human-readable text of
  // their own; PaintItem adds the caption.
  QImage image(width, std::max(e.height, 1), QImage::Format_RGB888);
  image.fill(Qt::white);
  QPainter p(&image);
  int x = 0;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    // Only the even indices, the bars, are painted; the spaces stay white.
    if (i % 2 == 0) p.fillRect(x, 0, elements[i], image.height(), Qt::black);
    x += elements[i];
  }
  return image;
}

// The symbol drawn by zint; a null image when the data does not fit the symbology.
QImage DrawCode(const escpos::TEvent& e) {
  // These three are drawn element by element so that their widths follow the GS w table, not
  // zint's proportions.
  if (e.type == "CODE39" || e.type == "ITF" || e.type == "CODABAR") return DrawBinaryCode(e);
  int symbology = ZintSymbology(e.type);
  if (symbology == 0) return {};
  // Owning the symbol through ZBarcode_Delete frees it on every return below.
  std::unique_ptr<zint_symbol, decltype(&ZBarcode_Delete)> symbol(ZBarcode_Create(),
                                                                  ZBarcode_Delete);
  if (!symbol) return {};
  const std::string data = escpos::BarcodeData(e);
  // zint finds the application identifiers only in parentheses; without them the bars are
  // those of Code 128, which differ by the leading FNC1 alone.
  if (symbology == BARCODE_GS1_128 && data.find('(') == std::string::npos) {
    symbology = BARCODE_CODE128;
  }
  symbol->symbology = symbology;
  symbol->show_hrt = 0;  // the human-readable text goes where GS H puts it
  // A printer draws what it is sent without checking the AIs' values.
  if (IsGs1(symbology)) symbol->input_mode = GS1_MODE | GS1PARENS_MODE | GS1NOCHECK_MODE;
  if (e.type == "QR") {
    // The level's position in "LMQH" plus one: L gives 1 and H gives 4.
    symbol->option_1 = 1 + static_cast<int>(std::string("LMQH").find(e.qrLevel));
    // At two pixels per module for scale 1, qrModule 3 gives scale 1.5, which is three pixels per
    // module.
    symbol->scale = static_cast<float>(e.qrModule) / 2.0f;
  } else if (e.type == "PDF417") {
    symbol->option_1 = e.pdfLevel;
    symbol->option_2 = e.columns;
    symbol->option_3 = e.rows;
    symbol->scale = static_cast<float>(std::max(e.width, 1)) / 2.0f;
  } else {
    // zint draws two pixels per module at scale 1; heights are in modules.
    symbol->scale = static_cast<float>(std::max(e.width, 1)) / 2.0f;
    // The dot height is turned into modules. With e.height 162 and width 3, the scale is 1.5 (3
    // pixels a module), the height is 54 modules, and the bars come out 162 pixels tall. Heights
    // under 8 dots are raised to 8.
    symbol->height =
        static_cast<float>(std::max(e.height, 8)) / static_cast<float>(std::max(e.width, 1));
  }
  // Empty data, an encode or buffer error at ZINT_ERROR or above, or a missing bitmap each give a
  // null image. Warnings below ZINT_ERROR still draw.
  if (data.empty() ||
      ZBarcode_Encode(symbol.get(), reinterpret_cast<const unsigned char*>(data.data()),
                      static_cast<int>(data.size())) >= ZINT_ERROR ||
      ZBarcode_Buffer(symbol.get(), 0) >= ZINT_ERROR || symbol->bitmap == nullptr) {
    return {};
  }
  // zint's bitmap is packed RGB, three bytes a pixel with no row padding; the QImage only wraps
  // it, so the copy below is what outlives the symbol.
  QImage rgb(symbol->bitmap, symbol->bitmap_width, symbol->bitmap_height, symbol->bitmap_width * 3,
             QImage::Format_RGB888);
  return rgb.copy();  // the bitmap goes with the symbol
}

// The arms of a light box-drawing character from its cell's centre; 0 for other characters.
// Rounded corners are drawn square, as a thermal head's dots make them.
constexpr int kArmLeft = 1, kArmRight = 2, kArmUp = 4, kArmDown = 8;
// Returns a set of kArm bits. Characters not listed here, including heavy and double lines, give 0
// and are drawn as glyphs.
int BoxArms(uint cp) {
  switch (cp) {
    case 0x2500:  // ─
      return kArmLeft | kArmRight;
    case 0x2502:  // │
      return kArmUp | kArmDown;
    case 0x250C:  // ┌
    case 0x256D:  // ╭
      return kArmRight | kArmDown;
    case 0x2510:  // ┐
    case 0x256E:  // ╮
      return kArmLeft | kArmDown;
    case 0x2514:  // └
    case 0x2570:  // ╰
      return kArmRight | kArmUp;
    case 0x2518:  // ┘
    case 0x256F:  // ╯
      return kArmLeft | kArmUp;
    case 0x251C:  // ├
      return kArmUp | kArmDown | kArmRight;
    case 0x2524:  // ┤
      return kArmUp | kArmDown | kArmLeft;
    case 0x252C:  // ┬
      return kArmLeft | kArmRight | kArmDown;
    case 0x2534:  // ┴
      return kArmLeft | kArmRight | kArmUp;
    case 0x253C:  // ┼
      return kArmLeft | kArmRight | kArmUp | kArmDown;
    default:
      return 0;
  }
}

// Where a run `used` dots wide starts on the paper.
int Offset(escpos::TAlign align, int paperDots, int used) {
  switch (align) {
    case escpos::TAlign::Center:
      // Integer division puts the odd dot on the right: with 576 paper dots and a 201-dot run, the
      // run starts at 187.
      return (paperDots - used) / 2;
    case escpos::TAlign::Right:
      return paperDots - used;
    case escpos::TAlign::Left:
      break;
  }
  return 0;
}

QImage DrawBits(const escpos::TEvent& e) {
  // Empty bits or a non-positive size gives a null image, which is drawn as a 30-dot note.
  if (e.bits.empty() || e.width <= 0 || e.height <= 0) return {};
  // Rows are packed eight dots to a byte and padded to whole bytes: a width of 10 needs 2 bytes
  // per row, and the bits past the width are not shown.
  const int rowBytes = (e.width + 7) / 8;
  // Data shorter than every row needs is refused rather than read past its end.
  if (e.bits.size() < static_cast<std::size_t>(rowBytes) * static_cast<std::size_t>(e.height))
    return {};
  // Format_Mono is most significant bit first, matching the packed rows; index 0 is set white and
  // index 1 black, so a set bit prints a dot.
  QImage image(e.width, e.height, QImage::Format_Mono);
  image.setColor(0, qRgb(255, 255, 255));
  image.setColor(1, qRgb(0, 0, 0));
  for (int y = 0; y < e.height; ++y) {
    std::copy_n(e.bits.data() + static_cast<std::size_t>(y) * rowBytes, rowBytes,
                image.scanLine(y));
  }
  return image;
}

}  // namespace

namespace {

// A page of page mode: each item drawn as a strip as wide as the page's lines, turned to the
// page's direction and put where it was placed.
QImage DrawPage(const escpos::TEvent& e, TUnsupportedMode unsupported) {
  // Height is clamped to 1..4000 dots and width to at least 1.
  const int width = std::max(1, e.width), height = std::max(1, std::min(e.height, 4000));
  QImage page(width, height, QImage::Format_RGB32);
  page.fill(Qt::white);
  QPainter p(&page);
  // Directions 0 and 2 run lines across the page's width; directions 1 and 3 turn the page, so
  // lines run across its height.
  const int lineWidth = e.direction % 2 == 0 ? e.width : e.height;
  static constexpr int kTurn[] = {0, 270, 180, 90};
  for (const escpos::TPlaced& placed : e.placed) {
    // Each placed event becomes a roll item of its own with the same unsupported mode. Items with
    // no height, such as a mark, leave nothing on the page.
    const TRollItem item = MakeRollItem(placed.event, unsupported);
    if (item.height <= 0) continue;
    QImage strip(std::max(1, lineWidth), item.height, QImage::Format_RGB32);
    strip.fill(Qt::white);
    {
      QPainter s(&strip);
      s.setRenderHint(QPainter::TextAntialiasing);
      PaintItem(s, item, 0, 0, lineWidth);
    }
    escpos::TPlaced whole = placed;
    // The strip already holds the item at its own x, because runs carry their x and images their
    // alignment. Placing the whole line width at 0 avoids shifting the item twice.
    whole.x = 0;
    whole.width = lineWidth;
    whole.height = item.height;
    const escpos::TBox box = escpos::PaperBox(e.direction, e.width, e.height, whole);
    // kTurn maps directions 0..3 to degrees; the & 3 keeps the index inside the table.
    p.drawImage(box.x, box.y, strip.transformed(QTransform().rotate(kTurn[e.direction & 3])));
  }
  return page;
}

}  // namespace

TRollItem MakeRollItem(const escpos::TEvent& e, TUnsupportedMode unsupported) {
  TRollItem item;
  switch (e.kind) {
    case escpos::TEventKind::Line: {
      item.kind = TKind::Line;
      item.text.reserve(static_cast<int>(e.text.size()));
      // Each span runs from its begin to the next span's begin, or to the end of the text. Run
      // starts are taken from item.text's length, so they are UTF-16 indices even though span
      // begins are byte offsets.
      for (std::size_t i = 0; i < e.spans.size(); ++i) {
        const std::size_t begin = e.spans[i].begin;
        const std::size_t end = i + 1 < e.spans.size() ? e.spans[i + 1].begin : e.text.size();
        // A gap span adds its text but no run, so that text falls into the range of the run before
        // it. Gap text before the first run is never painted.
        if (!e.spans[i].gap) {
          item.runs.push_back({static_cast<int>(item.text.size()), e.spans[i].style, e.spans[i].x});
        }
        item.text += QString::fromUtf8(e.text.data() + begin, static_cast<int>(end - begin));
      }
      // A line of gaps alone still knows the paper it skips.
      if (item.runs.empty() && !e.spans.empty()) {
        // This run begins at the text's end and covers no characters, so PaintItem skips it as
        // zero width.
        item.runs.push_back({static_cast<int>(item.text.size()), e.spans.front().style, 0});
      }
      // The band is the line spacing in dots, whatever the size of the characters.
      item.height = e.lineSpacing;
      break;
    }
    case escpos::TEventKind::Feed:
      item.kind = TKind::Feed;
      // Feeds are capped at 2000 dots, so a single command cannot make a huge roll.
      item.height = std::min(e.dots, 2000);
      break;
    case escpos::TEventKind::Cut:
      item.kind = TKind::Cut;
      item.text = e.partial ? QStringLiteral("partial cut") : QStringLiteral("full cut");
      item.partial = e.partial;
      item.height = 30;
      break;
    case escpos::TEventKind::Drawer:
      item.kind = TKind::Drawer;
      item.text = QStringLiteral("drawer pulse: pin %1, on %2 ms, off %3 ms")
                      .arg(e.pin)
                      .arg(e.onMs)
                      .arg(e.offMs);
      item.height = 30;
      break;
    case escpos::TEventKind::Status:
      item.kind = TKind::Status;
      switch (e.command) {
        case escpos::TStatusCommand::Automatic:
          item.text = QStringLiteral("automatic status back (GS a %1): %2");
          break;
        case escpos::TStatusCommand::Transmit:
          item.text = QStringLiteral("status request GS r %1, answered %2");
          break;
        case escpos::TStatusCommand::Info:
          item.text = QStringLiteral("printer information GS I %1, answered %2");
          break;
        case escpos::TStatusCommand::Process:
          item.text = QStringLiteral("process ID GS ( H, answered %2");
          break;
        case escpos::TStatusCommand::RealTime:
          item.text = QStringLiteral("status request DLE EOT %1, answered %2");
          break;
      }
      // The Process text has no %1, so it skips this step. For the others, arg fills %1 and leaves
      // %2: "status request GS r 1, answered %2".
      if (e.command != escpos::TStatusCommand::Process) item.text = item.text.arg(e.n);
      item.answer = item.answers = QString::fromStdString(escpos::Hex(e.reply));
      // The request is cut before the answer is filled in, so it stays the same across replies.
      // answers starts as the single answer.
      item.request = item.text.left(item.text.indexOf(QStringLiteral(", answered")));
      item.text = item.text.arg(item.answer);
      item.height = 30;
      break;
    case escpos::TEventKind::Image:
      item.kind = TKind::Image;
      item.image = DrawBits(e);
      item.align = e.align;
      item.areaLeft = e.areaLeft;
      item.areaWidth = e.areaWidth;
      item.text = QStringLiteral("image %1 x %2").arg(e.width).arg(e.height);
      // A drawn image takes its own height, capped at 4000 dots; an undrawable one takes a 30-dot
      // note.
      item.height = item.image.isNull() ? 30 : std::min(item.image.height(), 4000);
      break;
    case escpos::TEventKind::Barcode:
      item.kind = TKind::Code;
      item.image = DrawCode(e);
      item.align = e.align;
      item.areaLeft = e.areaLeft;
      item.areaWidth = e.areaWidth;
      item.caption = Utf8(escpos::BarcodeText(e));
      item.text = QStringLiteral("%1: %2").arg(QString::fromStdString(e.type), item.caption);
      // QR and PDF417 keep hri at 0, so no caption rows are reserved for them.
      if (e.type != "QR" && e.type != "PDF417") item.hri = e.hri;
      // Bit 1 reserves a caption row above and bit 2 a row below, plus 8 dots in all cases. A
      // 100-dot image with hri 3 takes 100 + 8 + 52 = 160 dots.
      item.height = item.image.isNull()
                        ? 30
                        : item.image.height() + 8 + kHriHeight * ((item.hri & 1) + (item.hri >> 1));
      break;
    case escpos::TEventKind::Unknown:
      item.kind = TKind::Unknown;
      item.text = QStringLiteral("unknown %1").arg(QString::fromStdString(escpos::Hex(e.bytes)));
      item.height = 22;
      break;
    case escpos::TEventKind::Page:
      item.kind = TKind::Page;
      item.image = DrawPage(e, unsupported);
      item.areaLeft = e.areaLeft;
      item.text = QStringLiteral("page %1 x %2").arg(e.width).arg(e.height);
      // pageTop is added above the page; PaintItem draws the image at the band's bottom, so that
      // space stays blank.
      item.height = e.pageTop + item.image.height();
      break;
    case escpos::TEventKind::Unsupported:
      item.kind = TKind::Unsupported;
      item.unsupported = unsupported;
      item.text = QStringLiteral("not supported: %1 (%2) at byte %3")
                      .arg(QString::fromStdString(e.type), Utf8(e.text))
                      .arg(e.offset);
      // A mark takes no paper; a printed notice a line.
      item.height = unsupported == TUnsupportedMode::Print  ? 24
                    : unsupported == TUnsupportedMode::Note ? 22
                                                            : 0;
      break;
  }
  return item;
}

void PaintItem(QPainter& p, const TRollItem& item, int left, int top, int paperDots) {
  const QRect band(left, top, paperDots, item.height);
  // Notes are filled 3 dots inside the band's top and bottom, with 16-pixel text inset 8 dots from
  // each side.
  const auto note = [&](QColor fill, QColor ink) {
    p.fillRect(band.adjusted(0, 3, 0, -3), fill);
    QFont font = PrinterFont(false);
    font.setPixelSize(16);
    p.setFont(font);
    p.setPen(ink);
    p.drawText(band.adjusted(8, 0, -8, 0), Qt::AlignVCenter | Qt::AlignLeft, item.text);
  };
  switch (item.kind) {
    case TKind::Line: {
      if (item.runs.empty()) return;
      // Characters stand on the line's bottom, its tallest character high; what line spacing
      // adds comes below.
      int tallest = 1;
      // Runs share a bottom at the tallest cell height, but never below the band: with line
      // spacing 30 and cells of 24 and 48, bottom is top + 30 and the tall run starts 18 dots
      // above the band.
      for (const auto& run : item.runs) tallest = std::max(tallest, escpos::CellHeight(run.style));
      const int bottom = top + std::min(item.height, tallest);
      for (std::size_t i = 0; i < item.runs.size(); ++i) {
        const int begin = item.runs[i].begin;
        const int end = i + 1 < item.runs.size() ? item.runs[i + 1].begin : item.text.size();
        const escpos::TStyle& s = item.runs[i].style;
        const QString text = item.text.mid(begin, end - begin);
        // Width comes from cell columns, not from the font, so runs keep the printer's grid; a run
        // with no characters is skipped.
        const int width = Columns(text) * escpos::CellWidth(s);
        if (width == 0) continue;
        const int h = escpos::CellHeight(s);
        const QRect box(left + item.runs[i].x, bottom - h, width, h);
        if (s.reverse) p.fillRect(box, Qt::black);
        p.setPen(s.reverse ? Qt::white : Qt::black);
        QFont font = PrinterFont(s.bold);
        if (s.fontB) font.setPixelSize(16);
        p.setFont(font);
        const QFontMetrics metrics(font);
        // Each character in its own cell, as the printer's head puts it; rules and corners are
        // drawn through the cell so that they join their neighbours, also to the lines above
        // and below.
        int x = box.left();
        const int cell = escpos::CellWidth(s);
        for (const uint cp : text.toUcs4()) {
          const int w = cell * (escpos::Wide(cp) ? 2 : 1);
          if (const int arms = BoxArms(cp); arms != 0) {
            // Strokes are at least 2 dots thick, or s.width if that is larger. mid and cy centre
            // the strokes in the cell.
            const int thick = std::max<int>(2, s.width), mid = x + w / 2 - thick / 2;
            const int cy = box.top() + h / 2 - thick / 2;
            const QColor ink = p.pen().color();
            // The left arm reaches just past the centre and the right arm starts at mid, so a ─
            // joins both of its neighbours without a gap.
            if (arms & kArmLeft) p.fillRect(x, cy, w / 2 + thick / 2, thick, ink);
            if (arms & kArmRight) p.fillRect(mid, cy, x + w - mid, thick, ink);
            // Vertical arms run to the band's top and bottom, not the cell's, so │ and corners
            // join the lines above and below even when line spacing exceeds the cell.
            if (arms & kArmUp) p.fillRect(mid, top, thick, cy + thick - top, ink);
            if (arms & kArmDown) p.fillRect(mid, cy, thick, top + item.height - cy, ink);
          } else if (cp != ' ') {
            const QString ch = QString::fromUcs4(reinterpret_cast<const char32_t*>(&cp), 1);
            // Each glyph is stretched from its natural advance to fill its cell, and by s.height
            // upward; the max avoids dividing by zero for a glyph with no advance.
            const int natural = std::max(1, metrics.horizontalAdvance(ch));
            p.save();
            // The baseline sits 4 dots (3 for font B) per height multiple above the cell's bottom
            // edge.
            p.translate(x, box.bottom() + 1 - (s.fontB ? 3 : 4) * s.height);
            p.scale(double(w) / natural, s.height);
            p.drawText(0, 0, ch);
            p.restore();
          }
          x += w;
        }
        if (s.underline) {
          // The underline is s.underline dots thick, along the bottom of the run's box.
          p.fillRect(QRect(box.left(), box.bottom() + 1 - s.underline, width, s.underline),
                     p.pen().color());
        }
      }
      return;
    }
    case TKind::Feed:
      return;
    case TKind::Cut: {
      // A full cut goes through the paper edge to edge; a partial cut is dashed and leaves a
      // bridge uncut in the middle.
      const int y = top + item.height / 2;
      if (item.partial) {
        // The dashed line leaves a 48-dot bridge around the paper's centre; both kinds of line
        // reach into the margin on each side.
        p.setPen(QPen(Qt::darkGray, 1, Qt::DashLine));
        const int bridge = left + paperDots / 2;
        p.drawLine(left - kPaperMargin, y, bridge - 24, y);
        p.drawLine(bridge + 24, y, left + paperDots + kPaperMargin, y);
      } else {
        p.setPen(QPen(Qt::black, 2, Qt::SolidLine));
        p.drawLine(left - kPaperMargin, y, left + paperDots + kPaperMargin, y);
      }
      QFont font = PrinterFont(false);
      font.setPixelSize(20);
      p.setFont(font);
      // White boxes under the scissors and the label break the line so both stay readable.
      p.fillRect(QRect(left + 4, top + 2, 28, item.height - 4), Qt::white);
      p.drawText(QRect(left + 4, top, 28, item.height), Qt::AlignCenter, QStringLiteral("✂"));
      font.setPixelSize(14);
      p.setFont(font);
      const QRect label(left + paperDots - 110, top + 2, 106, item.height - 4);
      p.fillRect(label, Qt::white);
      p.setPen(Qt::darkGray);
      p.drawText(label, Qt::AlignCenter, item.text);
      return;
    }
    case TKind::Drawer:
      return note(QColor(255, 236, 179), QColor(120, 70, 0));
    case TKind::Status:
      return note(QColor(207, 226, 255), QColor(20, 60, 130));
    case TKind::Unknown:
      return note(QColor(240, 240, 240), QColor(110, 110, 110));
    case TKind::Page:
      // Drawn flush with the band's bottom, which leaves the page's top offset blank above it.
      p.drawImage(left + item.areaLeft, top + item.height - item.image.height(), item.image);
      return;
    case TKind::Unsupported:
      switch (item.unsupported) {
        case TUnsupportedMode::Ignore:
          return;
        case TUnsupportedMode::Mark: {
          // A small red wedge in the left margin, pointing at where it would have printed.
          const QPoint wedge[] = {{left - 12, top - 5}, {left - 3, top}, {left - 12, top + 5}};
          p.setPen(Qt::NoPen);
          p.setBrush(QColor(220, 0, 0));
          p.drawPolygon(wedge, 3);
          p.setBrush(Qt::NoBrush);
          return;
        }
        case TUnsupportedMode::Print: {
          // As printers print it: a line of font B.
          QFont font = PrinterFont(false);
          font.setPixelSize(16);
          p.setFont(font);
          p.setPen(Qt::black);
          p.drawText(band, Qt::AlignVCenter | Qt::AlignLeft, item.text);
          return;
        }
        case TUnsupportedMode::Note:
          return note(QColor(255, 214, 214), QColor(150, 0, 0));
      }
      return;
    case TKind::Image:
    case TKind::Code: {
      // A code or image that could not be drawn shows item.text as a grey note instead.
      if (item.image.isNull()) return note(QColor(230, 230, 230), Qt::black);
      QImage image = item.image;
      // An area width of 0 means the whole paper. Pictures wider than the area are scaled down,
      // keeping their aspect ratio, before alignment.
      const int areaWidth = item.areaWidth > 0 ? item.areaWidth : paperDots;
      if (image.width() > areaWidth) image = image.scaledToWidth(areaWidth);
      const int x = left + item.areaLeft + Offset(item.align, areaWidth, image.width());
      const int above = item.hri & 1 ? kHriHeight : 0;
      const int below = item.hri & 2 ? kHriHeight : 0;
      // The picture is centred in what is left after the caption rows. With a 160-dot band, a
      // 100-dot image and hri 3: y = top + 26 + (160 − 52 − 100) / 2 = top + 30.
      const int y = top + above + (item.height - above - below - image.height()) / 2;
      p.drawImage(x, y, image);
      if (item.hri != 0) {
        QFont font = PrinterFont(false);
        font.setPixelSize(18);
        p.setFont(font);
        p.setPen(Qt::black);
        const QRect under(x, y + image.height(), image.width(), kHriHeight);
        // The caption above reuses the rectangle below the picture, moved up by the picture's
        // height and one row.
        if (above != 0)
          p.drawText(under.translated(0, -image.height() - kHriHeight), Qt::AlignCenter,
                     item.caption);
        if (below != 0) p.drawText(under, Qt::AlignCenter, item.caption);
      }
      return;
    }
  }
}

QImage DrawReceipt(const std::vector<TRollItem>& items, int paperDots) {
  int height = 2 * kPaperMargin;
  for (const TRollItem& item : items) height += item.height;
  // The sum of the band heights plus both margins, capped at kMaxReceiptHeight. Items past the cap
  // are not painted, and one that crosses it is clipped by the image.
  height = std::min(height, kMaxReceiptHeight);
  QImage image(paperDots + 2 * kPaperMargin, height, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter p(&image);
  p.setRenderHint(QPainter::TextAntialiasing);
  int y = kPaperMargin;
  for (const TRollItem& item : items) {
    if (y >= height) break;
    PaintItem(p, item, kPaperMargin, y, paperDots);
    y += item.height;
  }
  // The text rows are stored under kRowsKey in the image's text, which Qt writes into a saved PNG
  // along with the picture.
  image.setText(QLatin1String(kRowsKey), RowsText(ReceiptRows(items)));
  return image;
}

void TReceiptCollector::OnEvent(TEndpointKind, const escpos::TEvent& event) {
  // No more than a drawn receipt can show.
  if (height_ > kMaxReceiptHeight) return;
  items.push_back(MakeRollItem(event, unsupported_));
  height_ += items.back().height;
}

TReceiptWriter::TReceiptWriter(std::string dir, int paperDots, TUnsupportedMode unsupported)
    : dir_(std::move(dir)), paperDots_(paperDots), unsupported_(unsupported) {}

void TReceiptWriter::OnEvent(TEndpointKind from, const escpos::TEvent& event) {
  // Each endpoint keeps its own job, so output from different links never mixes on one receipt.
  TJob& job = jobs_[from];
  // Past kMaxItems, events are only counted; the count becomes a closing note when the job ends.
  if (job.items.size() < kMaxItems) {
    job.items.push_back(MakeRollItem(event, unsupported_));
  } else {
    ++job.dropped;
  }
}

void TReceiptWriter::OnJob(TEndpointKind from, bool start) {
  TJob& job = jobs_[from];
  if (start) {
    // A starting job discards anything collected for this endpoint before it.
    job = {};
    return;
  }
  if (job.dropped > 0) {
    escpos::TEvent note;
    note.kind = escpos::TEventKind::Unknown;
    // The note is made as an Unknown item for its 22-dot grey style, and then its text is
    // replaced.
    TRollItem item = MakeRollItem(note);
    item.text = QStringLiteral("... and %1 more not drawn").arg(job.dropped);
    job.items.push_back(item);
  }
  char name[32];
  // One counter serves all endpoints, so files are numbered in the order jobs end:
  // receipt-0001.png, receipt-0002.png and so on.
  std::snprintf(name, sizeof name, "/receipt-%04d.png", next_++);
  if (!DrawReceipt(job.items, paperDots_).save(QString::fromStdString(dir_ + name))) {
    // A failed save is reported on standard error only; the job is still reset, and the next job
    // takes the next number.
    std::fprintf(stderr, "vantrel-virtual-printer: cannot write %s%s\n", dir_.c_str(), name);
  }
  job = {};
}
