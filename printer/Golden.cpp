/*
 * Compares a drawn receipt with a golden picture and records which text sits on which picture
 * rows. ReceiptRows lays items down the paper from kPaperMargin, RowsText writes those rows as
 * "top bottom text" lines, and RowsOf reads them back from a picture's text. CompareReceipts
 * classifies each pixel as ink or paper, counts differing pixels per row, sums them over
 * overlapping bands, and joins the rows of bands above the tolerance into regions, which
 * WithEnlargedRegions draws framed and enlarged beside the difference picture.
 */
#include "Golden.h"

#include <QPainter>
#include <QPen>
#include <QStringList>
#include <algorithm>
#include <cstdint>

std::vector<TReceiptRow> ReceiptRows(const std::vector<TRollItem>& items) {
  std::vector<TReceiptRow> rows;
  int y = kPaperMargin;
  for (const TRollItem& item : items) {
    QString text = item.text.trimmed();
    // Newlines become spaces so that each row stays on one line of the text that RowsOf splits on
    // '\n'.
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    if (!text.isEmpty()) rows.push_back({y, y + item.height, text});
    // y advances even for items with no text, so later rows keep their true positions on the
    // paper.
    y += item.height;
  }
  return rows;
}

QString RowsText(const std::vector<TReceiptRow>& rows) {
  QString out;
  for (const TReceiptRow& r : rows) {
    out += QStringLiteral("%1 %2 %3\n").arg(r.top).arg(r.bottom).arg(r.text);
  }
  return out;
}

std::vector<TReceiptRow> RowsOf(const QImage& picture) {
  std::vector<TReceiptRow> rows;
  for (const QString& line : picture.text(QLatin1String(kRowsKey)).split(QLatin1Char('\n'))) {
    const QStringList parts = line.split(QLatin1Char(' '));
    // Skips the empty piece after the final '\n', and any line missing a field.
    if (parts.size() < 3) continue;
    bool topOk = false, bottomOk = false;
    TReceiptRow r;
    r.top = parts[0].toInt(&topOk);
    r.bottom = parts[1].toInt(&bottomOk);
    if (!topOk || !bottomOk) continue;
    // Everything from the third field on is the text, so spaces inside it survive: "40 70 TOTAL
    // 12.50" gives "TOTAL 12.50".
    r.text = line.section(QLatin1Char(' '), 2);
    rows.push_back(r);
  }
  return rows;
}

namespace {

// 32-bit pixels as they are (a drawn receipt, most PNGs), others converted.
QImage As32Bit(const QImage& image) {
  // Both 32-bit formats hold one QRgb per pixel, which CompareReceipts reads straight from the
  // scan lines.
  switch (image.format()) {
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
      return image;
    default:
      return image.convertToFormat(QImage::Format_RGB32);
  }
}

// The whole picture on the left, each region cut out and enlarged on the right.
QImage WithEnlargedRegions(QImage whole, const std::vector<TDifferingRegion>& regions) {
  // With nothing over the tolerance the difference picture stays as it is, with no side panel.
  if (regions.empty()) return whole;
  constexpr int kGap = 16, kPad = 6;
  const QColor frame(255, 150, 0);
  struct TCut {
    QRect from;
    int scale;
  };
  std::vector<TCut> cuts;
  int width = 0, height = kGap;
  for (const TDifferingRegion& r : regions) {
    // Each cut is padded by 48 columns and 6 rows on every side and clipped to the picture.
    const QRect from = QRect(QPoint(r.left - 8 * kPad, r.top - kPad),
                             QPoint(r.right + 8 * kPad - 1, r.bottom + kPad - 1))
                           .intersected(whole.rect());
    // Small regions grow more; a whole-width band still doubles.
    const int scale = std::clamp(720 / std::max(1, from.width()), 2, 4);
    // For example, a cut 60 dots wide gives 720 / 60 = 12, clamped to 4; a 576-dot band gives 1,
    // raised to 2.
    cuts.push_back({from, scale});
    width = std::max(width, from.width() * scale);
    height += from.height() * scale + kGap;
    // The cut that crossed the height limit is still kept; only the ones after it are dropped.
    if (height > kMaxReceiptHeight) break;
  }
  // The canvas is wide enough for the picture, two gaps and the widest enlargement, and as tall as
  // the taller of the picture and the stack.
  QImage out(whole.width() + 2 * kGap + width, std::max(whole.height(), height),
             QImage::Format_RGB32);
  out.fill(QColor(236, 236, 236));
  QPainter p(&out);
  p.drawImage(0, 0, whole);
  p.setPen(QPen(frame, 2));
  int y = kGap;
  for (const TCut& c : cuts) {
    p.drawRect(c.from.adjusted(-1, -1, 0, 0));
    const QImage part = whole.copy(c.from).scaled(c.from.size() * c.scale, Qt::IgnoreAspectRatio,
                                                  Qt::FastTransformation);
    const QPoint at(whole.width() + 2 * kGap, y);
    p.drawImage(at, part);
    p.drawRect(QRect(at, part.size()).adjusted(-1, -1, 0, 0));
    // A thin line from the frame in the whole picture to its enlargement.
    p.setPen(QPen(frame, 1));
    // The connecting line is drawn with a one-pixel pen, then the two-pixel frame pen is restored
    // for the next cut.
    p.drawLine(c.from.right() + 1, c.from.center().y(), at.x() - 2, at.y() + part.height() / 2);
    p.setPen(QPen(frame, 2));
    y += part.height() + kGap;
  }
  return out;
}

}  // namespace

TComparison CompareReceipts(const QImage& drawn, const QImage& golden, double tolerance) {
  TComparison out;
  const int width = std::max(drawn.width(), golden.width());
  const int height = std::max(drawn.height(), golden.height());
  // Two empty pictures give an all-zero comparison with a null difference image.
  if (width == 0 || height == 0) return out;
  const QImage a = As32Bit(drawn), b = As32Bit(golden);
  QImage difference(width, height, QImage::Format_RGB32);
  const QRgb paper = qRgb(255, 255, 255), both = qRgb(170, 170, 170), onlyDrawn = qRgb(220, 0, 0),
             onlyGolden = qRgb(0, 70, 230);
  // Ink is what is darker than middle grey; a transparent pixel is paper.
  const auto ink = [](QRgb p) { return qAlpha(p) >= 128 && qGray(p) < 128; };
  // Per row: how many pixels differ, and the first and last that do.
  std::vector<int> rowCount(height, 0), rowLeft(height, width), rowRight(height, 0);
  std::uint64_t differing = 0;
  for (int y = 0; y < height; ++y) {
    // A row past one picture's end gets no scan line and width 0, so every pixel of it counts as
    // paper for that picture.
    const auto* ra = y < a.height() ? reinterpret_cast<const QRgb*>(a.constScanLine(y)) : nullptr;
    const auto* rb = y < b.height() ? reinterpret_cast<const QRgb*>(b.constScanLine(y)) : nullptr;
    auto* row = reinterpret_cast<QRgb*>(difference.scanLine(y));
    const int wa = ra != nullptr ? a.width() : 0, wb = rb != nullptr ? b.width() : 0;
    for (int x = 0; x < width; ++x) {
      const bool ia = x < wa && ink(ra[x]);
      const bool ib = x < wb && ink(rb[x]);
      if (ia != ib) {
        ++rowCount[y];
        rowLeft[y] = std::min(rowLeft[y], x);
        // rowRight is one past the last differing column, matching the half-open [left, right) of
        // a region.
        rowRight[y] = x + 1;
      }
      row[x] = ia ? (ib ? both : onlyDrawn) : (ib ? onlyGolden : paper);
    }
    differing += rowCount[y];
  }
  // For example, 1,000 differing pixels on a 576 × 1000 picture give about 0.17 %.
  out.differingPercent = 100.0 * double(differing) / (double(width) * double(height));

  // Bands of kGoldenBand rows every half band; a picture shorter than a band is one band.
  std::vector<std::uint64_t> prefix(height + 1, 0);
  // prefix[y] holds the differing pixels of rows 0 to y-1, so any band's count is one subtraction.
  for (int y = 0; y < height; ++y) prefix[y + 1] = prefix[y] + rowCount[y];
  const int band = std::min(kGoldenBand, height);
  std::vector<bool> over(height, false);
  std::vector<double> rowWorst(height, 0);
  for (int top = 0;; top += kGoldenBand / 2) {
    // For a height of 100 the band tops are 0, 15, 30, 45, 60 and 70: the sixth step, 75, is
    // pulled back so that the band ends at row 100, and the loop stops there.
    top = std::min(top, height - band);  // the last band ends at the picture's end
    const double percent =
        100.0 * double(prefix[top + band] - prefix[top]) / (double(width) * double(band));
    // A strict comparison keeps the first of equally bad bands; with no differences worstBandTop
    // stays 0.
    if (percent > out.worstBandPercent) {
      out.worstBandPercent = percent;
      out.worstBandTop = top;
    }
    if (percent > tolerance) {
      for (int y = top; y < top + band; ++y) {
        over[y] = true;
        // A row covered by several bands over the tolerance keeps the highest of their
        // percentages.
        rowWorst[y] = std::max(rowWorst[y], percent);
      }
    }
    if (top + band >= height) break;
  }
  // Regions: runs of rows in bands over the tolerance, trimmed to the rows that differ.
  for (int y = 0; y < height;) {
    if (!over[y]) {
      ++y;
      continue;
    }
    TDifferingRegion r;
    // Sentinels past the picture so that the first differing row sets top and left through
    // std::min.
    r.top = height;
    r.left = width;
    for (; y < height && over[y]; ++y) {
      r.worstPercent = std::max(r.worstPercent, rowWorst[y]);
      // Rows without differences still lend the region their band's percentage but do not widen
      // its bounds.
      if (rowCount[y] == 0) continue;
      r.top = std::min(r.top, y);
      r.bottom = y + 1;
      r.left = std::min(r.left, rowLeft[y]);
      r.right = std::max(r.right, rowRight[y]);
    }
    // A run whose rows held no differing pixel leaves top above bottom and is not reported.
    if (r.bottom > r.top) out.regions.push_back(r);
  }
  out.difference = WithEnlargedRegions(std::move(difference), out.regions);
  return out;
}
