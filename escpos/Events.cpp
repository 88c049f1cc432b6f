#include "Events.h"

#include <charconv>

namespace escpos {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

void AppendInt(std::string& out, long long value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;  // 24 bytes hold any 64-bit number
  out.append(digits, end);
}

void AppendField(std::string& out, std::string_view name, long long value) {
  out.append(",\"").append(name).append("\":");
  AppendInt(out, value);
}

// Length of the valid UTF-8 sequence at s[i], 0 when there is none.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  std::size_t n = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
  }
  if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
  if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogates
  if (c == 0xF0 && b(1) < 0x90) return 0;
  if (c == 0xF4 && b(1) >= 0x90) return 0;
  return n;
}

const char* AlignName(TAlign align) {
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
  static constexpr const char* kNames[] = {"none", "above", "below", "both"};
  return kNames[hri & 3];
}

void AppendAlign(std::string& out, TAlign align) {
  if (align != TAlign::Left) out.append(",\"align\":\"").append(AlignName(align)) += '"';
}

}  // namespace

std::string BarcodeText(const TEvent& e) {
  if (e.type != "CODE128" && e.type != "GS1-128") return e.text;
  // ESC/POS Code 128 data names its code set first ("{A", "{B", "{C"); "{{" is a brace, "{1"
  // to "{4" and "{S" are function and shift characters with nothing to show.
  std::string out;
  bool setC = false;
  for (std::size_t i = 0; i < e.text.size(); ++i) {
    const char c = e.text[i];
    if (c == '{' && i + 1 < e.text.size()) {
      const char next = e.text[++i];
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

// Valid UTF-8 passes as it is; other bytes above 0x7F come out as \u00XX.
void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c >= 0x80) {
      if (const std::size_t n = Utf8Length(text, i); n != 0) {
        out.append(text.substr(i, n));
        i += n;
        continue;
      }
    }
    out.append("\\u00");
    out.push_back(kHexDigits[c >> 4]);
    out.push_back(kHexDigits[c & 15]);
    ++i;
  }
  out.push_back('"');
}

void AppendJson(std::string& out, const TEvent& e, std::string_view endpoint) {
  switch (e.kind) {
    case TEventKind::Line: {
      out.append("{\"kind\":\"line\",\"text\":");
      AppendJsonString(out, e.text);
      out.append(",\"endpoint\":");
      AppendJsonString(out, endpoint);
      const TStyle s = e.spans.empty() ? TStyle{} : e.spans.front().style;
      if (s.bold) out.append(",\"bold\":true");
      if (s.underline) AppendField(out, "underline", s.underline);
      if (s.reverse) out.append(",\"reverse\":true");
      if (s.fontB) out.append(",\"font\":\"B\"");
      AppendAlign(out, s.align);
      if (s.width != 1) AppendField(out, "width", s.width);
      if (s.height != 1) AppendField(out, "height", s.height);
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
      AppendField(out, "n", e.n);
      out.append(",\"reply\":\"").append(Hex(e.reply)).append("\"}");
      return;
    case TEventKind::Image:
      out.append("{\"kind\":\"image\"");
      AppendField(out, "width", e.width);
      AppendField(out, "height", e.height);
      AppendAlign(out, e.align);
      out.push_back('}');
      return;
    case TEventKind::Barcode:
      out.append("{\"kind\":\"barcode\",\"type\":");
      AppendJsonString(out, e.type);
      out.append(",\"data\":");
      AppendJsonString(out, e.text);
      if (e.type == "QR") {
        AppendField(out, "module", e.qrModule);
        out.append(",\"level\":\"").append(1, e.qrLevel) += '"';
      } else if (e.type == "PDF417") {
        AppendField(out, "module", e.width);
        AppendField(out, "row_height", e.height);
        AppendField(out, "columns", e.columns);
        AppendField(out, "rows", e.rows);
        if (e.pdfLevel >= 0) AppendField(out, "level", e.pdfLevel);
      } else {
        out.append(",\"text\":");
        AppendJsonString(out, BarcodeText(e));
        AppendField(out, "module", e.width);
        AppendField(out, "height", e.height);
        out.append(",\"hri\":\"").append(HriName(e.hri)) += '"';
      }
      AppendAlign(out, e.align);
      out.push_back('}');
      return;
    case TEventKind::Unknown:
      out.append("{\"kind\":\"unknown\",\"bytes\":\"").append(Hex(e.bytes)).append("\"}");
      return;
  }
}

}  // namespace escpos
