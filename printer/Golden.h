#pragma once

#include <QImage>
#include <QString>
#include <vector>

#include "Receipt.h"

// A drawn receipt held against a golden picture of it, band by band down the paper. A changed
// digit is a few dozen pixels of a picture of a million: counted over the whole it vanishes, in
// the band of its own line it does not. So the tolerance bounds the worst band.

// A band is one text line high (the default line spacing); bands overlap by half, so that a
// glyph on a band's edge still lies whole in one of them.
constexpr int kGoldenBand = 30;
// Percent of a band's pixels that may differ by default: a stray dot or two of another font
// build, not one changed character (a digit changes 40 pixels or more, 0.2 % of its band).
constexpr double kGoldenTolerance = 0.02;

// What one receipt shows, a row per item with text: picture rows [top, bottom).
struct TReceiptRow {
  int top = 0, bottom = 0;
  QString text;
};
std::vector<TReceiptRow> ReceiptRows(const std::vector<TRollItem>& items);
// The rows travel with a drawn receipt as the PNG's text under this key, one "top bottom text"
// a line, so that a golden picture can say what it showed where.
inline constexpr char kRowsKey[] = "Receipt rows";
QString RowsText(const std::vector<TReceiptRow>& rows);
std::vector<TReceiptRow> RowsOf(const QImage& picture);

// A stretch of rows whose bands differ by more than the tolerance.
struct TDifferingRegion {
  int top = 0, bottom = 0;  // picture rows [top, bottom)
  int left = 0, right = 0;  // the differing pixels' columns [left, right)
  double worstPercent = 0;  // of the worst band in it
};

// Pixels are compared as ink or paper, so that colours and notes' shades do not count; pictures
// of different sizes are compared over the larger one, with what one lacks as paper.
struct TComparison {
  double differingPercent = 0;  // of the larger picture's pixels
  double worstBandPercent = 0;  // of the worst band's pixels
  int worstBandTop = 0;
  std::vector<TDifferingRegion> regions;  // top to bottom, over the tolerance only
  // The whole receipt, both inked grey, only in the drawing red, only in the golden blue, the
  // differing regions framed; beside it those regions enlarged, top to bottom.
  QImage difference;
};
TComparison CompareReceipts(const QImage& drawn, const QImage& golden,
                            double tolerance = kGoldenTolerance);
