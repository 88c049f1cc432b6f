#pragma once

#include <QGuiApplication>
#include <QImage>
#include <QString>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Engine.h"

class QPainter;

// What a receipt shows of a command the printer's profile lacks: nothing, a mark in the margin,
// or a line of text as some printers print; the window's roll says it in a note.
enum class TUnsupportedMode { Ignore, Mark, Print, Note };

// One thing on the paper roll, ready to be drawn: built from an event on any thread.
struct TRollItem {
  enum class TKind { Line, Feed, Cut, Drawer, Status, Image, Code, Unknown, Unsupported, Page };
  TKind kind = TKind::Line;
  QString text;  // a line's text, or the note shown for other kinds
  // Each printed run of a line: where it starts in `text` (UTF-16 index), its print mode and
  // its left edge in dots from the paper's left edge.
  struct TRun {
    int begin = 0;
    escpos::TStyle style;
    int x = 0;
  };
  std::vector<TRun> runs;
  QImage image;                                 // images, codes and pages
  int height = 0;                               // pixels on the roll, one per dot
  escpos::TAlign align = escpos::TAlign::Left;  // images and codes
  int areaLeft = 0, areaWidth = 0;              // images, codes and pages: the print area, 0: paper
  std::uint8_t hri = 0;                         // codes: as escpos::TEvent::hri
  QString caption;                              // codes: the human-readable text
  bool partial = false;                         // cuts
  // Status: the request and its answer, and how often it came in a row on the window's roll with
  // the answers as they changed ("12 → 16 → 12").
  QString request, answer, answers;
  int repeats = 1;
  TUnsupportedMode unsupported = TUnsupportedMode::Mark;
};

TRollItem MakeRollItem(const escpos::TEvent& event,
                       TUnsupportedMode unsupported = TUnsupportedMode::Mark);
// Paints the item with its top at `top` on paper `paperDots` wide starting at x = `left`.
void PaintItem(QPainter& painter, const TRollItem& item, int left, int top, int paperDots);
// A receipt: the items on white paper with a margin, its rows of text in the picture's text
// (Golden.h).
QImage DrawReceipt(const std::vector<TRollItem>& items, int paperDots);
// The margin around the paper in a drawn receipt or roll.
constexpr int kPaperMargin = 16;
// The tallest receipt drawn, what an image format takes without complaint.
constexpr int kMaxReceiptHeight = 30000;

// Collects every event of a decode for one receipt.
class TReceiptCollector : public TListener {
 public:
  explicit TReceiptCollector(TUnsupportedMode unsupported = TUnsupportedMode::Mark)
      : unsupported_(unsupported) {}
  void OnEvent(TEndpointKind, const escpos::TEvent& event) override;
  void OnJob(TEndpointKind, bool) override {}
  std::vector<TRollItem> items;

 private:
  TUnsupportedMode unsupported_;
  int height_ = 0;
};

// Gives Qt's drawing what it needs without a window (offscreen when there is no display).
class TGuiForReceipts {
 public:
  TGuiForReceipts(int& argc, char** argv) : app_(argc, argv) {}

 private:
  QGuiApplication app_;
};

// Draws each job to DIR/receipt-NNNN.png when it ends.
class TReceiptWriter : public TListener {
 public:
  TReceiptWriter(std::string dir, int paperDots,
                 TUnsupportedMode unsupported = TUnsupportedMode::Mark);
  void OnEvent(TEndpointKind from, const escpos::TEvent& event) override;
  void OnJob(TEndpointKind from, bool start) override;

  // A job's receipt keeps this many items; the rest is counted on its last line.
  static constexpr std::size_t kMaxItems = 5000;

 private:
  struct TJob {
    std::vector<TRollItem> items;
    std::size_t dropped = 0;
  };
  std::string dir_;
  int paperDots_;
  TUnsupportedMode unsupported_;
  int next_ = 1;
  std::map<TEndpointKind, TJob> jobs_;
};
