#pragma once

#include <QLabel>
#include <QTimer>
#include <memory>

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
  // A mode was started; `othersRunning`: the other mode runs already and the totals go on.
  void ModeStarted(bool othersRunning);
  // A mode was stopped; `anyRunning`: the other one still runs.
  void ModeStopped(bool anyRunning);
  // The full text, as a screen reader gets it.
  QString Text() const { return text_; }
  TSoakTotals::TSnapshot Totals() const { return totals_.Snapshot(); }

 private:
  void Take(const TJobRecord& record);
  void Refresh();

  TSoakTotals totals_;
  std::unique_ptr<TJobLog> log_;
  QTimer timer_;
  QString text_;
};
