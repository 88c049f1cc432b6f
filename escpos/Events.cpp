/*
 * Turns decoded printer events into JSON objects and provides the helpers that output needs: UTF-8
 * code-point reading and column width, barcode check digits and human-readable text, hex dumps,
 * and the mapping of page-mode boxes onto paper. AppendJson switches on the event kind and writes
 * a field only where it differs from its default. For a page it calls itself for each placed item,
 * nesting that item's JSON under its box on paper. Barcode events pass through BarcodeText, which
 * completes EAN/UPC numbers and spells out Code 128 set C pairs; BarcodeData gives the data
 * without the printed decorations.
 */
#include "Events.h"

#include <charconv>

#include "JsonText.h"

namespace escpos {

namespace {

using text::AppendJsonString;
using text::Utf8Length;

// Uppercase, so Hex renders ESC @ (0x1B 0x40) as "1B40".
constexpr char kHexDigits[] = "0123456789ABCDEF";

void AppendInt(std::string& out, long long value) {
  char digits[24];
  // to_chars writes no terminator; the append below takes the range up to `end`.
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;  // 24 bytes hold any 64-bit number
  out.append(digits, end);
}

void AppendField(std::string& out, std::string_view name, long long value) {
  // The leading comma means a caller must already have opened the object with a first field, e.g.
  // ("dots", 30) adds ,"dots":30.
  out.append(",\"").append(name).append("\":");
  AppendInt(out, value);
}

// Length of the valid UTF-8 sequence at s[i], 0 when there is none.
const char* AlignName(TAlign align) {
  // Left falls through to the return below, as would any value outside the enum, so the result is
  // never null.
  switch (align) {
    case TAlign::Center:
      return "center";
    case TAlign::Right:
      return "right";
    case TAlign::Left:
      break;
  }
  return "left";
}

const char* HriName(int hri) {
  // The mask keeps the index in 0..3 for any int: 2 gives "below", and ASCII '1' (49) & 3 = 1
  // gives "above" as well.
  static constexpr const char* kNames[] = {"none", "above", "below", "both"};
  return kNames[hri & 3];
}

void AppendAlign(std::string& out, TAlign align) {
  if (align != TAlign::Left) out.append(",\"align\":\"").append(AlignName(align)) += '"';
}

void AppendArea(std::string& out, const TEvent& e) {
  // Zero left and zero width together mean no area was set; otherwise both fields are written as a
  // pair.
  if (e.areaLeft == 0 && e.areaWidth == 0) return;
  AppendField(out, "left", e.areaLeft);
  AppendField(out, "area_width", e.areaWidth);
}

// The print mode fields that differ from the default; alignment aside.
void AppendStyle(std::string& out, const TStyle& s) {
  if (s.bold) out.append(",\"bold\":true");
  // Underline is written as its number, the other settings as flags.
  if (s.underline) AppendField(out, "underline", s.underline);
  if (s.reverse) out.append(",\"reverse\":true");
  if (s.fontB) out.append(",\"font\":\"B\"");
}
void AppendSize(std::string& out, const TStyle& s) {
  // Sizes are multipliers where 1 is normal, so only enlarged text adds fields.
  if (s.width != 1) AppendField(out, "width", s.width);
  if (s.height != 1) AppendField(out, "height", s.height);
}

bool AllDigits(std::string_view s) {
  // An empty string counts as not all digits, so empty data never gets a check digit.
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// UPC-E's six digits (after the number system) as the UPC-A number they stand for.
std::string ExpandUpcE(char system, std::string_view d) {
  std::string a(1, system);
  // The last digit picks where the zeros were dropped, e.g. "123453" gives "0"+"123"+"00000"+"45"
  // = "01230000045", and "123450" gives "01200000345"; d needs at least six characters.
  switch (d[5]) {
    case '0':
    case '1':
    case '2':
      a.append(d.substr(0, 2)).push_back(d[5]);
      a.append("0000").append(d.substr(2, 3));
      break;
    case '3':
      a.append(d.substr(0, 3)).append("00000").append(d.substr(3, 2));
      break;
    case '4':
      a.append(d.substr(0, 4)).append("00000").push_back(d[4]);
      break;
    default:
      a.append(d.substr(0, 5)).append("0000").push_back(d[5]);
      break;
  }
  return a;
}

}  // namespace

bool Wide(char32_t cp) {
  // Hangul, the CJK blocks from 0x2E80, fullwidth forms and every code point from plane 2 up take
  // two columns; all others take one.
  return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
         (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
         (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
         (cp >= 0xFFE0 && cp <= 0xFFE6) || cp >= 0x20000;
}

char32_t NextCodePoint(std::string_view s, std::size_t& i) {
  // Needs i < s.size(); an ASCII byte is one code point and moves i by one.
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  const std::size_t n = Utf8Length(s, i);
  // A bad or cut-short sequence gives U+FFFD and moves one byte, so a loop over s always advances.
  if (n == 0) {
    ++i;
    return 0xFFFD;
  }
  // 0x7F >> n keeps the lead byte's payload bits; "é" (C3 A9): 0xC3 & 0x1F = 3, then 3 << 6 | 0x29
  // = 0xE9.
  char32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return cp;
}

char EanCheckDigit(std::string_view digits) {
  int sum = 0;
  int weight = 3;  // the digit next to the check digit weighs 3
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    sum += (*it - '0') * weight;
    // Weights alternate 3, 1, 3 from the right; "1234567" sums 21+6+15+4+9+2+3 = 60, giving check
    // digit 0.
    weight = 4 - weight;
  }
  // The outer % 10 turns a remainder of 0 into digit 0 rather than 10.
  return static_cast<char>('0' + (10 - sum % 10) % 10);
}

std::string BarcodeData(const TEvent& e) {
  // The data as encoded: Code 39's start and stop asterisks come off ("*AB*" gives "AB"), Code 128
  // sets are decoded, anything else is returned as sent.
  if (e.type == "CODE39") {
    std::string_view data = e.text;
    if (data.size() >= 2 && data.front() == '*' && data.back() == '*') {
      data = data.substr(1, data.size() - 2);
    }
    return std::string(data);
  }
  if (e.type != "CODE128" && e.type != "GS1-128") return e.text;
  return BarcodeText(e);
}

std::string BarcodeText(const TEvent& e) {
  const std::string& d = e.text;
  // Data one digit short gets its check digit appended; data with a non-digit stays as sent, and
  // other lengths fall through unchanged.
  if ((e.type == "EAN13" && d.size() == 12) || (e.type == "UPC-A" && d.size() == 11) ||
      (e.type == "EAN8" && d.size() == 7)) {
    if (AllDigits(d)) return d + EanCheckDigit(d);
    return d;
  }
  if (e.type == "UPC-E" && AllDigits(d) && (d.size() == 6 || (d.size() == 7 && d[0] == '0'))) {
    // Printed as eight digits: number system 0, the six, and UPC-A's check digit.
    const std::string six = d.size() == 6 ? d : d.substr(1);
    // The check digit is computed on the eleven-digit UPC-A number that ExpandUpcE rebuilds, not
    // on the eight printed digits.
    return "0" + six + EanCheckDigit(ExpandUpcE('0', six));
  }
  if (e.type == "CODE39") {
    // The printed text always shows the asterisks, adding them when the data lacks them.
    if (d.size() >= 2 && d.front() == '*' && d.back() == '*') return d;
    return "*" + d + "*";
  }
  if (e.type != "CODE128" && e.type != "GS1-128") return e.text;
  // ESC/POS Code 128 data names its code set first ("{A", "{B", "{C"); "{{" is a brace, "{1"
  // to "{4" and "{S" are function and shift characters with nothing to show.
  std::string out;
  bool setC = false;
  for (std::size_t i = 0; i < e.text.size(); ++i) {
    const char c = e.text[i];
    // A '{' as the last byte is not a code-set marker and is handled as an ordinary byte.
    if (c == '{' && i + 1 < e.text.size()) {
      const char next = e.text[++i];
      // Any other character after '{' (function characters, shift) shows nothing and leaves the
      // current set as it was.
      if (next == 'C' || next == 'A' || next == 'B') setC = next == 'C';
      if (next == '{') out.push_back('{');
      continue;
    }
    if (!setC) {
      out.push_back(c);
    } else if (const auto pair = static_cast<unsigned char>(c); pair < 100) {
      out.push_back(static_cast<char>('0' + pair / 10));
      out.push_back(static_cast<char>('0' + pair % 10));
    }
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    out.push_back(kHexDigits[c >> 4]);
    out.push_back(kHexDigits[c & 15]);
  }
  return out;
}

TBox PaperBox(int direction, int areaWidth, int areaHeight, const TPlaced& p) {
  // Boxes are kept with x along the print direction and y across it; this turns them into paper
  // coordinates from the area's top left, swapping width and height for directions 1 and 3.
  // Example, direction 1 in an area 400 tall: x = 10, width 100 gives paper y = 400 - 110 = 290.
  switch (direction & 3) {
    case 1:  // lines run up from the bottom left corner, each next one to the right
      return {p.y, areaHeight - (p.x + p.width), p.height, p.width};
    case 2:  // upside down from the bottom right corner
      return {areaWidth - (p.x + p.width), areaHeight - (p.y + p.height), p.width, p.height};
    case 3:  // down from the top right corner, each next line to the left
      return {areaWidth - (p.y + p.height), p.x, p.height, p.width};
    default:
      return {p.x, p.y, p.width, p.height};
  }
}

void AppendJson(std::string& out, const TEvent& e, std::string_view endpoint) {
  switch (e.kind) {
    case TEventKind::Line: {
      out.append("{\"kind\":\"line\",\"text\":");
      AppendJsonString(out, e.text);
      out.append(",\"endpoint\":");
      AppendJsonString(out, endpoint);
      // The line's style is that of its first span with more than spaces (a title centred with
      // spaces is a title); a line of several spans, or one placed by moves or margins, lists
      // each span with its position.
      const TSpan* first = nullptr;
      std::size_t printed = 0;
      // A margin or width set for the line counts as placement even when it has a single span.
      bool placed = e.areaLeft != 0 || e.areaWidth != 0;
      const TSpan* inked = nullptr;  // the first span with more than spaces
      for (std::size_t i = 0; i < e.spans.size(); ++i) {
        const TSpan& span = e.spans[i];
        // A gap span is a move: it marks the line placed but is never printed or listed.
        placed = placed || span.gap;
        if (span.gap) continue;
        if (first == nullptr) first = &span;
        ++printed;
        // A span runs to the next span's begin, and the last one to the end of the text.
        const std::size_t end = i + 1 < e.spans.size() ? e.spans[i + 1].begin : e.text.size();
        if (inked == nullptr &&
            std::string_view(e.text).substr(span.begin, end - span.begin).find_first_not_of(' ') !=
                std::string_view::npos) {
          inked = &span;
        }
      }
      if (inked != nullptr) first = inked;
      // With no printed span the style falls back to the first span, or the default style when
      // there are none.
      const TStyle s = first != nullptr  ? first->style
                       : e.spans.empty() ? TStyle{}
                                         : e.spans.front().style;
      AppendStyle(out, s);
      AppendAlign(out, s.align);
      AppendSize(out, s);
      AppendArea(out, e);
      // Positions are only worth listing for several printed spans or a lone one set by a move or
      // an area.
      if (printed > 1 || (placed && printed > 0)) {
        out.append(",\"spans\":[");
        bool comma = false;
        for (std::size_t i = 0; i < e.spans.size(); ++i) {
          const TSpan& span = e.spans[i];
          if (span.gap) continue;
          const std::size_t end = i + 1 < e.spans.size() ? e.spans[i + 1].begin : e.text.size();
          if (comma) out.push_back(',');
          comma = true;
          out.append("{\"text\":");
          AppendJsonString(out, std::string_view(e.text).substr(span.begin, end - span.begin));
          AppendField(out, "x", span.x);
          AppendStyle(out, span.style);
          AppendSize(out, span.style);
          out.push_back('}');
        }
        out.push_back(']');
      }
      out.push_back('}');
      return;
    }
    case TEventKind::Feed:
      out.append("{\"kind\":\"feed\"");
      AppendField(out, "dots", e.dots);
      out.push_back('}');
      return;
    case TEventKind::Cut:
      out.append(e.partial ? "{\"kind\":\"cut\",\"partial\":true}"
                           : "{\"kind\":\"cut\",\"partial\":false}");
      return;
    case TEventKind::Drawer:
      out.append("{\"kind\":\"drawer\"");
      AppendField(out, "pin", e.pin);
      AppendField(out, "on_ms", e.onMs);
      AppendField(out, "off_ms", e.offMs);
      out.push_back('}');
      return;
    case TEventKind::Status:
      out.append("{\"kind\":\"status\"");
      // DLE EOT, by far the most common, is named by leaving the command out.
      if (e.command == TStatusCommand::Transmit) out.append(",\"command\":\"GS r\"");
      if (e.command == TStatusCommand::Automatic) out.append(",\"command\":\"GS a\"");
      if (e.command == TStatusCommand::Info) out.append(",\"command\":\"GS I\"");
      if (e.command == TStatusCommand::Process) out.append(",\"command\":\"GS ( H\"");
      AppendField(out, "n", e.n);
      // The reply bytes go out as hex since they are binary status data.
      out.append(",\"reply\":\"").append(Hex(e.reply)).append("\"}");
      return;
    case TEventKind::Image:
      out.append("{\"kind\":\"image\"");
      AppendField(out, "width", e.width);
      AppendField(out, "height", e.height);
      AppendAlign(out, e.align);
      AppendArea(out, e);
      out.push_back('}');
      return;
    case TEventKind::Barcode:
      out.append("{\"kind\":\"barcode\",\"type\":");
      AppendJsonString(out, e.type);
      out.append(",\"data\":");
      AppendJsonString(out, e.text);
      // QR writes its module and error-correction letter; PDF417 carries module and row height in
      // width and height; other symbologies write their human-readable text and HRI position.
      if (e.type == "QR") {
        AppendField(out, "module", e.qrModule);
        out.append(",\"level\":\"").append(1, e.qrLevel) += '"';
      } else if (e.type == "PDF417") {
        AppendField(out, "module", e.width);
        AppendField(out, "row_height", e.height);
        AppendField(out, "columns", e.columns);
        AppendField(out, "rows", e.rows);
        // A negative level means none was chosen, and the field is left out.
        if (e.pdfLevel >= 0) AppendField(out, "level", e.pdfLevel);
      } else {
        out.append(",\"text\":");
        AppendJsonString(out, BarcodeText(e));
        AppendField(out, "module", e.width);
        AppendField(out, "height", e.height);
        out.append(",\"hri\":\"").append(HriName(e.hri)) += '"';
      }
      AppendAlign(out, e.align);
      AppendArea(out, e);
      out.push_back('}');
      return;
    case TEventKind::Unknown:
      out.append("{\"kind\":\"unknown\",\"bytes\":\"").append(Hex(e.bytes)).append("\"}");
      return;
    case TEventKind::Page: {
      out.append("{\"kind\":\"page\"");
      AppendField(out, "width", e.width);
      AppendField(out, "height", e.height);
      AppendField(out, "left", e.areaLeft);
      AppendField(out, "top", e.pageTop);
      AppendField(out, "direction", e.direction);
      out.append(",\"items\":[");
      // Each item's box on paper, from the area's top left corner, and the item itself.
      for (std::size_t i = 0; i < e.placed.size(); ++i) {
        const TPlaced& p = e.placed[i];
        // The page's own width and height are the area the boxes are mapped within.
        const TBox box = PaperBox(e.direction, e.width, e.height, p);
        if (i > 0) out.push_back(',');
        out.append("{\"x\":").append(std::to_string(box.x));
        AppendField(out, "y", box.y);
        AppendField(out, "width", box.width);
        AppendField(out, "height", box.height);
        out.append(",\"item\":");
        // Each item is written with the same endpoint as the page that holds it.
        AppendJson(out, p.event, endpoint);
        out.push_back('}');
      }
      out.append("]}");
      return;
    }
    case TEventKind::Unsupported:
      out.append("{\"kind\":\"unsupported\",\"command\":");
      AppendJsonString(out, e.type);
      // The offset locates the lacking command's bytes in the job.
      out.append(",\"offset\":").append(std::to_string(e.offset));
      out.append(",\"lacks\":");
      AppendJsonString(out, e.text);
      out.push_back('}');
      return;
  }
}

}  // namespace escpos
