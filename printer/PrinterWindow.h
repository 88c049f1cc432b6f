#pragma once

#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QMainWindow>
#include <QScrollArea>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "Engine.h"
#include "Receipt.h"

// The paper roll: the newest items at the bottom, at most kMaxLines printed lines.
class TRollWidget : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMaxLines = 10000;
  // Images and codes between the lines count too: at most this many items, and pixels.
  static constexpr std::size_t kMaxItems = 3 * kMaxLines;
  static constexpr qsizetype kMaxImageBytes = qsizetype{64} << 20;

  explicit TRollWidget(int paperDots, QWidget* parent = nullptr);
  // Takes them all; `skipped` lines never reached the roll.
  void Append(std::deque<TRollItem>& items, std::uint64_t skipped = 0);
  void Clear();
  int Lines() const { return lines_; }
  std::size_t Items() const { return items_.size(); }
  const std::deque<TRollItem>& AllItems() const { return items_; }
  std::uint64_t Dropped() const { return dropped_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int paperDots_;
  std::deque<TRollItem> items_;
  int lines_ = 0;
  int height_ = 0;
  qsizetype imageBytes_ = 0;
  std::uint64_t dropped_ = 0;
};

// What the engine thread hands to the window: items to add and counters.
class TWindowFeed : public TListener {
 public:
  void OnEvent(TEndpointKind from, const escpos::TEvent& event) override;
  void OnJob(TEndpointKind, bool) override {}
  void OnBytes(TEndpointKind from, std::size_t count) override;
  void OnLineSpeed(const TLineSpeed& line) override;
  void OnHeld(std::size_t bytes) override { held = bytes; }
  void OnFlow(bool xoff) override { this->xoff = xoff; }

  // The items since the last call; never more lines than the roll keeps, the lines skipped
  // for that counted in `skipped`.
  std::deque<TRollItem> Take(std::uint64_t& skipped);

  std::atomic<std::uint64_t> bytes{0}, serialBytes{0};
  std::atomic<std::size_t> held{0};  // bytes waiting while the printer is stopped
  std::atomic<int> baud{0}, bitsPerChar{10};
  std::atomic<bool> xoff{false};  // XOFF went to the serial sender, no XON yet

 private:
  std::mutex mutex_;
  std::deque<TRollItem> pending_;
  int pendingLines_ = 0;
  qsizetype pendingImageBytes_ = 0;
  std::uint64_t skipped_ = 0;
};

class TPrinterWindow : public QMainWindow {
  Q_OBJECT
 public:
  TPrinterWindow(const TEngine& engine, TWindowFeed& feed, TPrinterStates& states, int paperDots,
                 int dpi = 203);
  TRollWidget* Roll() const { return roll_; }
  // Takes what the engine printed since the last look; the timer calls it.
  void Drain();
  // The roll as a PDF, a page per cut; false with a reason when it cannot be written.
  bool SaveAsPdf(const QString& path, QString& error) const;

 private:
  TWindowFeed& feed_;
  TPrinterStates& states_;
  TRollWidget* roll_;
  int paperDots_, dpi_;
  QLabel* drawer_;
  std::vector<std::pair<QCheckBox*, TPrinterStates::TFlag>> toggles_;
  QScrollArea* scroll_;
  QLabel* stats_;
  QLabel* rollNote_;
  QElapsedTimer clock_;
  std::uint64_t lastSerialBytes_ = 0;
  qint64 lastMs_ = 0;
  double seenRate_ = 0;
};
