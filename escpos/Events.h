#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace escpos {

enum class TAlign : std::uint8_t { Left, Center, Right };

// The print mode in force for a run of text.
struct TStyle {
  bool bold = false;
  std::uint8_t underline = 0;  // dots: 0, 1 or 2
  bool reverse = false;
  bool fontB = false;
  std::uint8_t width = 1;  // character size multipliers, 1..8
  std::uint8_t height = 1;
  TAlign align = TAlign::Left;

  bool operator==(const TStyle&) const = default;
};

// Text from `begin` (a byte offset into the line's UTF-8 text) on is printed in `style`, its
// left edge `x` dots from the paper's left edge. A gap holds the spaces that stand in the text
// for paper skipped by a move or a tab: nothing is printed there.
struct TSpan {
  std::uint32_t begin = 0;
  TStyle style;
  int x = 0;
  bool gap = false;
};

// Dots a character cell takes across and down in a style (font A 12 x 24, font B 9 x 17).
inline int CellWidth(const TStyle& s) { return (s.fontB ? 9 : 12) * s.width; }
inline int CellHeight(const TStyle& s) { return (s.fontB ? 17 : 24) * s.height; }
// Whether a character takes two cells: CJK ideographs, kana, Hangul and full-width forms.
bool Wide(char32_t cp);
// The code point of the UTF-8 sequence at s[i] and its length (U+FFFD and 1 when invalid).
char32_t NextCodePoint(std::string_view s, std::size_t& i);

// What a status event answered: DLE EOT n, GS r n, GS a n's automatic status back, GS I n
// (the printer's own information), or GS ( H (a host's process ID, sent back).
enum class TStatusCommand : std::uint8_t { RealTime, Transmit, Automatic, Info, Process };

enum class TEventKind : std::uint8_t {
  Line,     // text, spans, lineSpacing
  Feed,     // dots
  Cut,      // partial
  Drawer,   // pin, onMs, offMs
  Status,   // command, n, reply
  Image,    // width, height, bits, align
  Barcode,  // type, text (the data), width (module), height, hri, align; QR and PDF417 below
  Unknown,  // bytes
  // type (the command, "GS ( k"), text (what the printer lacks), offset; from the profile
  Unsupported,
  // Page mode's page: width, height (its area, ESC W), areaLeft, pageTop, direction (ESC T),
  // placed (what was put on it)
  Page,
};

struct TPlaced;

// One thing the printer did. A decoder reuses one event for everything it reports, so the
// fields not named for a kind hold whatever they held last.
struct TEvent {
  TEventKind kind = TEventKind::Line;
  std::string text;          // Line: UTF-8 as on paper; Barcode: the data as sent
  std::vector<TSpan> spans;  // Line: at least one, the first at 0
  int lineSpacing = 30;      // Line: dots from this line's top to the next one's
  int dots = 0;              // Feed
  bool partial = false;      // Cut
  int pin = 2;               // Drawer: connector pin 2 or 5
  int onMs = 0, offMs = 0;   // Drawer
  TStatusCommand command = TStatusCommand::RealTime;  // Status
  int n = 0;                       // Status: the request; automatic status back: the GS a mask
  std::string reply;               // Status: the bytes answered
  int width = 0, height = 0;       // Image: dots; Barcode: module width, bar height in dots;
                                   // PDF417: module width, row height in dots
  std::vector<std::uint8_t> bits;  // Image: rows of (width + 7) / 8 bytes, MSB left; may be
                                   // empty when the image was too large to keep
  TAlign align = TAlign::Left;     // Image, Barcode: where on the paper (ESC a)
  int areaLeft = 0;                // Line, Image, Barcode: the print area (GS L, GS W) in dots
  int areaWidth = 0;               //   from the paper's left edge; width 0: the whole paper
  std::string type;                // Barcode: "CODE128", "EAN13", ..., "QR", "PDF417"
  std::uint8_t hri = 0;            // Barcode: human-readable text 0 none, 1 above, 2 below, 3 both
  int qrModule = 3;                // Barcode QR: module size in dots
  char qrLevel = 'L';              // Barcode QR: error correction L, M, Q or H
  int columns = 0, rows = 0;       // Barcode PDF417: 0 for automatic
  int pdfLevel = -1;               // Barcode PDF417: error correction 0..8, -1 automatic
  std::string bytes;               // Unknown: the raw bytes (at most kMaxUnknownBytes)
  std::uint64_t offset = 0;        // Unsupported: the command's first byte in the job
  int pageTop = 0;                 // Page: the area's top edge in dots from the page's top
  int direction = 0;               // Page: 0 left to right, 1 bottom to top, 2 right to left,
                                   //   3 top to bottom
  std::vector<TPlaced> placed;     // Page: in the order they came

  static constexpr std::size_t kMaxUnknownBytes = 256;
};

// An item put on a page, in the page's own frame: `x` along the print direction from where
// lines start, `y` across it from the first line's top; `width` and `height` likewise.
struct TPlaced {
  TEvent event;
  int x = 0, y = 0, width = 0, height = 0;
};

// Where a placed item lies on paper in a page `areaWidth` x `areaHeight` printed in
// `direction`: its box from the area's top left corner.
struct TBox {
  int x, y, width, height;
};
TBox PaperBox(int direction, int areaWidth, int areaHeight, const TPlaced& placed);

// What a barcode's human-readable line shows, as printers print it: Code 128's code set marks
// resolved, code set C pairs as digits, function characters left out; EAN and UPC with the
// check digit the printer adds when it was not sent; Code 39 between its asterisks.
std::string BarcodeText(const TEvent& event);
// What the bars encode: as BarcodeText, but Code 39 without the asterisks, which are its start
// and stop characters.
std::string BarcodeData(const TEvent& event);
// The check digit of EAN-13, EAN-8 and UPC-A data without it.
char EanCheckDigit(std::string_view digits);
// Upper-case hex of raw bytes: "1B7A01".
std::string Hex(std::string_view bytes);
// The event as one JSON object without a line end, in the form the printer's event log uses.
// `endpoint` is named on lines only.
void AppendJson(std::string& out, const TEvent& event, std::string_view endpoint);

}  // namespace escpos
