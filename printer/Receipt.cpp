#include "Receipt.h"

#include <zint.h>

#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QPen>
#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

using TKind = TRollItem::TKind;

// CJK characters take two columns, as on the printer; box drawing and the like one.
bool Wide(uint cp) {
  return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
         (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
         (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
         (cp >= 0xFFE0 && cp <= 0xFFE6) || cp >= 0x20000;
}

int Columns(const QString& text) {
  int columns = 0;
  for (const uint cp : text.toUcs4()) columns += Wide(cp) ? 2 : 1;
  return columns;
}

QFont PrinterFont(bool bold) {
  QFont font(QStringLiteral("Noto Sans Mono CJK SC"));
  font.setStyleHint(QFont::Monospace);
  font.setPixelSize(22);
  font.setBold(bold);
  return font;
}

QString Utf8(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<int>(s.size()));
}

constexpr int kHriHeight = 26;  // a line of human-readable text above or below the bars

int ZintSymbology(const std::string& type) {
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

// The symbol drawn by zint; a null image when the data does not fit the symbology.
QImage DrawCode(const escpos::TEvent& e) {
  int symbology = ZintSymbology(e.type);
  if (symbology == 0) return {};
  std::unique_ptr<zint_symbol, decltype(&ZBarcode_Delete)> symbol(ZBarcode_Create(),
                                                                  ZBarcode_Delete);
  if (!symbol) return {};
  const std::string data = escpos::BarcodeText(e);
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
    symbol->option_1 = 1 + static_cast<int>(std::string("LMQH").find(e.qrLevel));
    symbol->scale = static_cast<float>(e.qrModule) / 2.0f;
  } else if (e.type == "PDF417") {
    symbol->option_1 = e.pdfLevel;
    symbol->option_2 = e.columns;
    symbol->option_3 = e.rows;
    symbol->scale = static_cast<float>(std::max(e.width, 1)) / 2.0f;
  } else {
    // zint draws two pixels per module at scale 1; heights are in modules.
    symbol->scale = static_cast<float>(std::max(e.width, 1)) / 2.0f;
    symbol->height =
        static_cast<float>(std::max(e.height, 8)) / static_cast<float>(std::max(e.width, 1));
  }
  if (data.empty() ||
      ZBarcode_Encode(symbol.get(), reinterpret_cast<const unsigned char*>(data.data()),
                      static_cast<int>(data.size())) >= ZINT_ERROR ||
      ZBarcode_Buffer(symbol.get(), 0) >= ZINT_ERROR || symbol->bitmap == nullptr) {
    return {};
  }
  QImage rgb(symbol->bitmap, symbol->bitmap_width, symbol->bitmap_height, symbol->bitmap_width * 3,
             QImage::Format_RGB888);
  return rgb.copy();  // the bitmap goes with the symbol
}

// Where a run `used` dots wide starts on the paper.
int Offset(escpos::TAlign align, int paperDots, int used) {
  switch (align) {
    case escpos::TAlign::Center:
      return (paperDots - used) / 2;
    case escpos::TAlign::Right:
      return paperDots - used;
    case escpos::TAlign::Left:
      break;
  }
  return 0;
}

QImage DrawBits(const escpos::TEvent& e) {
  if (e.bits.empty() || e.width <= 0 || e.height <= 0) return {};
  const int rowBytes = (e.width + 7) / 8;
  if (e.bits.size() < static_cast<std::size_t>(rowBytes) * static_cast<std::size_t>(e.height))
    return {};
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

TRollItem MakeRollItem(const escpos::TEvent& e) {
  TRollItem item;
  switch (e.kind) {
    case escpos::TEventKind::Line: {
      item.kind = TKind::Line;
      item.text.reserve(static_cast<int>(e.text.size()));
      for (std::size_t i = 0; i < e.spans.size(); ++i) {
        const std::size_t begin = e.spans[i].begin;
        const std::size_t end = i + 1 < e.spans.size() ? e.spans[i + 1].begin : e.text.size();
        item.runs.emplace_back(item.text.size(), e.spans[i].style);
        item.text += QString::fromUtf8(e.text.data() + begin, static_cast<int>(end - begin));
      }
      item.height = e.lineSpacing;
      break;
    }
    case escpos::TEventKind::Feed:
      item.kind = TKind::Feed;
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
      item.text = (e.command == escpos::TStatusCommand::Automatic
                       ? QStringLiteral("automatic status back (GS a %1): %2")
                   : e.command == escpos::TStatusCommand::Transmit
                       ? QStringLiteral("status request GS r %1, answered %2")
                       : QStringLiteral("status request DLE EOT %1, answered %2"))
                      .arg(e.n)
                      .arg(QString::fromStdString(escpos::Hex(e.reply)));
      item.height = 30;
      break;
    case escpos::TEventKind::Image:
      item.kind = TKind::Image;
      item.image = DrawBits(e);
      item.align = e.align;
      item.text = QStringLiteral("image %1 x %2").arg(e.width).arg(e.height);
      item.height = item.image.isNull() ? 30 : std::min(item.image.height(), 4000);
      break;
    case escpos::TEventKind::Barcode:
      item.kind = TKind::Code;
      item.image = DrawCode(e);
      item.align = e.align;
      item.caption = Utf8(escpos::BarcodeText(e));
      item.text = QStringLiteral("%1: %2").arg(QString::fromStdString(e.type), item.caption);
      if (e.type != "QR" && e.type != "PDF417") item.hri = e.hri;
      item.height = item.image.isNull()
                        ? 30
                        : item.image.height() + 8 + kHriHeight * ((item.hri & 1) + (item.hri >> 1));
      break;
    case escpos::TEventKind::Unknown:
      item.kind = TKind::Unknown;
      item.text = QStringLiteral("unknown %1").arg(QString::fromStdString(escpos::Hex(e.bytes)));
      item.height = 22;
      break;
  }
  return item;
}

void PaintItem(QPainter& p, const TRollItem& item, int left, int top, int paperDots) {
  const QRect band(left, top, paperDots, item.height);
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
      // Paper width used, for the alignment.
      int used = 0;
      std::vector<int> widths;
      for (std::size_t i = 0; i < item.runs.size(); ++i) {
        const int begin = item.runs[i].first;
        const int end = i + 1 < item.runs.size() ? item.runs[i + 1].first : item.text.size();
        const escpos::TStyle& s = item.runs[i].second;
        widths.push_back(Columns(item.text.mid(begin, end - begin)) * (s.fontB ? 9 : 12) * s.width);
        used += widths.back();
      }
      int x = left + Offset(item.runs.front().second.align, paperDots, used);
      // The line's own height from its top; what line spacing adds comes below it.
      int tallest = 1;
      for (const auto& run : item.runs) tallest = std::max<int>(tallest, run.second.height);
      const int bottom = top + std::min(item.height, 24 * tallest + 6);
      for (std::size_t i = 0; i < item.runs.size(); ++i) {
        const int begin = item.runs[i].first;
        const int end = i + 1 < item.runs.size() ? item.runs[i + 1].first : item.text.size();
        const escpos::TStyle& s = item.runs[i].second;
        const QString text = item.text.mid(begin, end - begin);
        const int h = 24 * s.height;
        const QRect box(x, bottom - h - 4, widths[i], h);
        if (s.reverse) p.fillRect(box, Qt::black);
        p.setPen(s.reverse ? Qt::white : Qt::black);
        QFont font = PrinterFont(s.bold);
        if (s.fontB) font.setPixelSize(17);
        p.setFont(font);
        const int natural = std::max(1, QFontMetrics(font).horizontalAdvance(text));
        p.save();
        p.translate(box.left(), box.bottom() - 3 * s.height);
        p.scale(double(widths[i]) / natural, s.height);
        p.drawText(0, 0, text);
        p.restore();
        if (s.underline) {
          p.fillRect(QRect(box.left(), box.bottom() + 1, widths[i], s.underline), p.pen().color());
        }
        x += widths[i];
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
    case TKind::Image:
    case TKind::Code: {
      if (item.image.isNull()) return note(QColor(230, 230, 230), Qt::black);
      QImage image = item.image;
      if (image.width() > paperDots) image = image.scaledToWidth(paperDots);
      const int x = left + Offset(item.align, paperDots, image.width());
      const int above = item.hri & 1 ? kHriHeight : 0;
      const int below = item.hri & 2 ? kHriHeight : 0;
      const int y = top + above + (item.height - above - below - image.height()) / 2;
      p.drawImage(x, y, image);
      if (item.hri != 0) {
        QFont font = PrinterFont(false);
        font.setPixelSize(18);
        p.setFont(font);
        p.setPen(Qt::black);
        const QRect under(x, y + image.height(), image.width(), kHriHeight);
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
  height = std::min(height, 30000);  // what an image format takes without complaint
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
  return image;
}

TReceiptWriter::TReceiptWriter(std::string dir, int paperDots)
    : dir_(std::move(dir)), paperDots_(paperDots) {}

void TReceiptWriter::OnEvent(TEndpointKind from, const escpos::TEvent& event) {
  TJob& job = jobs_[from];
  if (job.items.size() < kMaxItems) {
    job.items.push_back(MakeRollItem(event));
  } else {
    ++job.dropped;
  }
}

void TReceiptWriter::OnJob(TEndpointKind from, bool start) {
  TJob& job = jobs_[from];
  if (start) {
    job = {};
    return;
  }
  if (job.dropped > 0) {
    escpos::TEvent note;
    note.kind = escpos::TEventKind::Unknown;
    TRollItem item = MakeRollItem(note);
    item.text = QStringLiteral("... and %1 more not drawn").arg(job.dropped);
    job.items.push_back(item);
  }
  char name[32];
  std::snprintf(name, sizeof name, "/receipt-%04d.png", next_++);
  if (!DrawReceipt(job.items, paperDots_).save(QString::fromStdString(dir_ + name))) {
    std::fprintf(stderr, "vantrel-virtual-printer: cannot write %s%s\n", dir_.c_str(), name);
  }
  job = {};
}
