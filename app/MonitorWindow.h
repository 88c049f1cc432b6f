#pragma once

#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "BurstModel.h"
#include "LinkWatch.h"

// The link monitor: every burst sent and received on the serial link and on a network printer's
// connection, while the window is open. The links hand their bursts to a TLinkWatch, which only
// exists while this window is open (a closed monitor costs a job nothing); the table takes what
// came in batches, at most once a frame, never per burst.
class TMonitorWindow : public QWidget {
  Q_OBJECT

 public:
  explicit TMonitorWindow(QWidget* parent = nullptr);
  ~TMonitorWindow() override;

  // Shows the window, raised, and starts watching.
  void Open();
  bool Watching() const { return watch_ != nullptr; }

  // A paused table stands still; what comes meanwhile is held (the latest TLinkWatch::kKeep)
  // and shown when it goes on.
  void SetPaused(bool paused);
  void Clear();
  // Writes every burst in the table as a line of text; false and, in `error`, why not.
  bool SaveTo(const QString& path, QString* error) const;
  void SaveClick();
  // Takes what the links sent since the last look.
  void Refresh();

  // Where Save writes; empty: nowhere. Replaceable, so that a test needs no file dialog.
  static std::function<QString(QWidget* parent)> ChooseSaveFile;

  TBurstModel* Model = nullptr;
  QTableView* Table = nullptr;
  QPushButton* PauseButton = nullptr;
  QPushButton* ClearButton = nullptr;
  QPushButton* SaveButton = nullptr;
  QLabel* CountLabel = nullptr;  // how many bursts, how many lost or held

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void ScheduleRefresh();
  void ShowCounts();

  std::unique_ptr<TLinkWatch> watch_;
  QTimer refreshTimer_;
  QElapsedTimer refreshed_;
  bool paused_ = false;
  std::deque<TBurst> held_;     // taken while paused
  std::uint64_t heldLost_ = 0;  // dropped from held_, being too many
  std::uint64_t lost_ = 0;      // never shown: the watch or the pause had too many
  // Each watch numbers its bursts from 1: a monitor opened again goes on from its last number.
  std::uint64_t numberBase_ = 0;
  std::uint64_t lastNumber_ = 0;
};
