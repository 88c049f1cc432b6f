/*
 * Shows the continuous-mode totals as one elided line, with the full text in the tooltip and
 * accessible description. Job threads hand records to Take, which writes them to the optional log
 * under logMutex_ and adds cycle records to totals_. A 500 ms timer started by ModeStarted calls
 * Refresh, which rebuilds the text from a snapshot of totals_. Refresh stops the timer once the
 * totals no longer run and no worker is alive.
 */
#include "SoakLine.h"

#include <QDateTime>

#include "CodeSet.h"
#include "JobRecord.h"

namespace {

constexpr int kRefreshMs = 500;

QString Duration(std::chrono::nanoseconds elapsed) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  // Example: 3725 seconds reads "1:02:05". Hours are neither padded nor wrapped.
  return QStringLiteral("%1:%2:%3")
      .arg(s / 3600)
      .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
      .arg(s % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace

TSoakLine::TSoakLine(QWidget* parent) : QLabel(parent) {
  setObjectName(QStringLiteral("SoakLine"));
  setAccessibleName(QStringLiteral("Continuous printing totals"));
  setTextFormat(Qt::PlainText);
  timer_.setInterval(kRefreshMs);
  connect(&timer_, &QTimer::timeout, this, &TSoakLine::Refresh);
}

TSoakLine::~TSoakLine() {
  if (log_) log_->FlushRecords();  // a streak of repeated failures still held
}

void TSoakLine::SetLog(std::unique_ptr<TJobLog> log) {
  std::lock_guard lock(logMutex_);  // no record is being written while the log changes
  log_ = std::move(log);
}

// On the job threads, one record at a time.
void TSoakLine::Take(const TJobRecord& record) {
  std::lock_guard lock(logMutex_);
  if (log_) log_->WriteRecord(record);
  // Only records with a cycle above zero count toward the totals; the others are only logged.
  if (record.cycle > 0) totals_.Add(record);
}

void TSoakLine::ModeStarted(bool othersRunning) {
  if (!othersRunning) totals_.Start();
  timer_.start();
  Refresh();
}

void TSoakLine::ModeStopped(bool anyRunning) {
  if (!anyRunning) totals_.Stop();
  Refresh();  // the timer goes on until the workers have left, for their last cycle
}

void TSoakLine::Refresh() {
  const TSoakTotals::TSnapshot t = totals_.Snapshot();
  // Without a workersAlive_ callback the timer stops as soon as the totals stop. This check comes
  // before the started test, so a line that never started also stops it.
  if (!t.running && (!workersAlive_ || workersAlive_() == 0)) timer_.stop();
  if (!t.started) return;
  QString text = QStringLiteral("Cycles %1, %2 failed, ").arg(t.jobs).arg(t.failed);
  // Cycles the printer never confirmed: it has not answered a status request.
  if (t.unconfirmed > 0) text += QStringLiteral("%1 unconfirmed, ").arg(t.unconfirmed);
  text += QStringLiteral("%1 lines, %2 bytes, %3")
              .arg(t.lines)
              .arg(static_cast<qulonglong>(t.bytes))
              .arg(Duration(t.elapsed));
  // full also carries the failure's reason, which the shown line leaves out.
  QString full = text;
  if (!t.lastFailure.empty()) {
    const QString when =
        QDateTime::fromMSecsSinceEpoch(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           t.lastFailureTime.time_since_epoch())
                                           .count())
            .toString(QStringLiteral("HH:mm:ss"));
    // simplified folds line breaks and runs of spaces into single spaces, so the failure stays on
    // one line.
    const QString failure = FromCodeSet(t.lastFailure).simplified();
    text += QStringLiteral("; last failure %1 %2").arg(when, failure);
    full = text + QStringLiteral(": ") + QString::fromStdString(t.lastReason);
  }
  if (!t.running) {
    text = QStringLiteral("Stopped: ") + text;
    full = QStringLiteral("Stopped: ") + full;
  }
  // An unchanged full text leaves the label, tooltip and description untouched at each tick.
  if (full == text_) return;
  text_ = full;
  setText(fontMetrics().elidedText(text, Qt::ElideRight, width()));
  setToolTip(full);
  setAccessibleDescription(full);
}
