#pragma once

#include <QLabel>
#include <QTimer>
#include <functional>
#include <memory>
#include <mutex>

#include "JobLog.h"
#include "Totals.h"

// The totals of the continuous modes in one line of the window, for the eye and for a screen
// reader: cycles and failures, lines, bytes, time running and the last failure. New totals begin
// when a mode starts while none runs; they stay after the stop until the next start. Also writes
// every job's and cycle's record to the log, when there is one.
class TSoakLine : public QLabel {
 public:
  explicit TSoakLine(QWidget* parent);
  ~TSoakLine() override;

  void SetLog(std::unique_ptr<TJobLog> log);
  // How many continuous workers have not ended: the line refreshes until none is left.
  void SetWorkersAlive(std::function<int()> alive) { workersAlive_ = std::move(alive); }
  // A job's or cycle's record, on the job's thread, one at a time.
  void Take(const TJobRecord& record);
  // A mode was started; `othersRunning`: the other mode runs already and the totals go on.
  void ModeStarted(bool othersRunning);
  // A mode was stopped; `anyRunning`: the other one still runs.
  void ModeStopped(bool anyRunning);
  // The full text, as a screen reader gets it.
  QString Text() const { return text_; }
  TSoakTotals::TSnapshot Totals() const { return totals_.Snapshot(); }

 private:
  void Refresh();

  TSoakTotals totals_;
  std::mutex logMutex_;
  std::unique_ptr<TJobLog> log_;
  std::function<int()> workersAlive_;
  QTimer timer_;
  QString text_;
};
