/*
 * Shows the bursts on the links in a table, fed by a TLinkWatch. Open creates the watch, and
 * closing the window destroys it. The watch's callback runs on a link's thread and only queues
 * ScheduleRefresh onto the window's thread. ScheduleRefresh lets Refresh run at most once each
 * kRefreshMs. Refresh takes the new bursts and renumbers them to follow the previous watch's. It
 * then appends them to the model or, while paused, holds them in a bounded queue that SetPaused
 * flushes. ShowCounts summarises rows, held and lost bursts and whether a watch exists.
 */
#include "MonitorWindow.h"

#include <QCloseEvent>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QMessageBox>
#include <QSaveFile>
#include <QScrollBar>
#include <QShortcut>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

namespace {

// Keeps both ends of a long cell text and drops its middle, unlike the default elision, which cuts
// the right end.
class TMiddleCutDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    option->textElideMode = Qt::ElideMiddle;
  }
};

// The table looks for new bursts at most this often.
constexpr qint64 kRefreshMs = 40;

}  // namespace

// A static std::function, so it can be swapped for one that returns a path without a dialog. An
// empty path means the save was cancelled.
std::function<QString(QWidget*)> TMonitorWindow::ChooseSaveFile = [](QWidget* parent) {
  return QFileDialog::getSaveFileName(parent, QStringLiteral("Save the bursts"),
                                      QStringLiteral("link-monitor.txt"),
                                      QStringLiteral("Text (*.txt);;All files (*)"));
};

TMonitorWindow::TMonitorWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName(QStringLiteral("MonitorWindow"));
  setWindowTitle(QStringLiteral("Link monitor"));
  Model = new TBurstModel(TLinkWatch::kKeep, this);
  Table = new QTableView(this);
  Table->setObjectName(QStringLiteral("MonitorTable"));
  Table->setModel(Model);
  // A path or an address is told by both ends: "socket://…:9100", "/dev/serial/by-id/…port0".
  Table->setItemDelegateForColumn(TBurstModel::Port, new TMiddleCutDelegate(Table));
  Table->setAccessibleName(QStringLiteral("Bursts on the links"));
  Table->setAccessibleDescription(
      QStringLiteral("Every burst sent and received on the serial port and a network printer's "
                     "connection, oldest first: time, port, direction, length, hex, text, what "
                     "it is"));
  Table->setSelectionBehavior(QAbstractItemView::SelectRows);
  Table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  Table->setWordWrap(false);
  Table->setAlternatingRowColors(true);
  Table->verticalHeader()->hide();
  // Fixed heights and widths: nothing is measured per row, however many there are.
  Table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  // Each row is the font's height plus 4 pixels, fixed, so no row is measured.
  Table->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
  Table->horizontalHeader()->setStretchLastSection(true);
  const int digit = fontMetrics().horizontalAdvance(QLatin1Char('0'));
  // Widths are counted in digit widths, plus 8 pixels each. The last column stretches anyway, so
  // its width is only its minimum start.
  const int widths[] = {5, 12, 8, 8, 6, 36, 14};
  for (int column = 0; column < static_cast<int>(std::size(widths)); ++column)
    Table->setColumnWidth(column, widths[column] * digit + 8);

  PauseButton = new QPushButton(QStringLiteral("&Pause"), this);
  PauseButton->setCheckable(true);
  PauseButton->setToolTip(QStringLiteral("Freezes the table; what arrives meanwhile is kept"));
  PauseButton->setAccessibleName(QStringLiteral("Pause the monitor"));
  ClearButton = new QPushButton(QStringLiteral("C&lear"), this);
  ClearButton->setToolTip(QStringLiteral("Empties the table"));
  ClearButton->setAccessibleName(QStringLiteral("Clear the monitor"));
  SaveButton = new QPushButton(QStringLiteral("&Save..."), this);
  SaveButton->setToolTip(QStringLiteral("Writes the table to a text file, one line a burst (%1)")
                             .arg(QKeySequence(QKeySequence::Save).toString()));
  SaveButton->setAccessibleName(QStringLiteral("Save the bursts as text"));
  CountLabel = new QLabel(this);
  CountLabel->setObjectName(QStringLiteral("MonitorCount"));
  connect(PauseButton, &QPushButton::toggled, this, &TMonitorWindow::SetPaused);
  connect(ClearButton, &QPushButton::clicked, this, &TMonitorWindow::Clear);
  connect(SaveButton, &QPushButton::clicked, this, &TMonitorWindow::SaveClick);
  auto* save = new QShortcut(QKeySequence::Save, this);
  connect(save, &QShortcut::activated, this, &TMonitorWindow::SaveClick);
  auto* close = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(close, &QShortcut::activated, this, &QWidget::close);

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(PauseButton);
  buttons->addWidget(ClearButton);
  buttons->addWidget(SaveButton);
  buttons->addWidget(CountLabel, 1);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(buttons);
  layout->addWidget(Table, 1);
  resize(1000, 360);

  // Single-shot: ScheduleRefresh starts it for only the rest of the interval, and Refresh stops
  // it.
  refreshTimer_.setSingleShot(true);
  connect(&refreshTimer_, &QTimer::timeout, this, &TMonitorWindow::Refresh);
  refreshed_.start();
  ShowCounts();
}

TMonitorWindow::~TMonitorWindow() {
  watch_.reset();  // no link calls in here after this
}

void TMonitorWindow::Open() {
  if (!watch_) {
    // This offset is added to each new watch's burst numbers, so numbering continues after the
    // last burst shown before a close and reopen.
    numberBase_ = lastNumber_;
    // Called on a link's thread, once for each batch: the table looks when a frame has passed.
    // Given at construction: the serial link may be reading already.
    watch_ = std::make_unique<TLinkWatch>([this] {
      // Queued, so Refresh and the model change run on the window's thread, never on the link's.
      QMetaObject::invokeMethod(this, &TMonitorWindow::ScheduleRefresh, Qt::QueuedConnection);
    });
  }
  show();
  raise();
  activateWindow();
}

void TMonitorWindow::closeEvent(QCloseEvent* event) {
  Refresh();  // what came until now stays in the table
  // Destroyed after the final Refresh, so the window takes no more callbacks once closed.
  watch_.reset();
  QWidget::closeEvent(event);
}

void TMonitorWindow::ScheduleRefresh() {
  // Example: last refresh 15 ms ago starts the timer for 25 ms; 50 ms ago refreshes now. An
  // already running timer is left alone, so a flood of callbacks yields one refresh.
  const qint64 since = refreshed_.elapsed();
  if (since >= kRefreshMs) {
    Refresh();
  } else if (!refreshTimer_.isActive()) {
    refreshTimer_.start(static_cast<int>(kRefreshMs - since));
  }
}

void TMonitorWindow::Refresh() {
  // The timer and clock reset come before the watch check, so even a refresh with nothing to take
  // restarts the interval.
  refreshTimer_.stop();
  refreshed_.start();
  if (!watch_) return;
  std::uint64_t lost = 0;
  std::vector<TBurst> bursts = watch_->TakeNew(&lost);
  lost_ += lost;
  // Each burst's number is shifted in place, and lastNumber_ ends at the last one, ready for the
  // next Open.
  for (TBurst& burst : bursts) lastNumber_ = burst.number += numberBase_;
  if (paused_) {
    for (TBurst& burst : bursts) held_.push_back(std::move(burst));
    // The held queue is capped at kKeep: the oldest are dropped and counted in heldLost_, which
    // ShowCounts adds to the number held.
    while (held_.size() > TLinkWatch::kKeep) {
      held_.pop_front();
      ++heldLost_;
    }
  } else if (!bursts.empty()) {
    // The table follows the newest unless the operator scrolled up to read.
    QScrollBar* bar = Table->verticalScrollBar();
    const bool atEnd = bar->value() == bar->maximum();
    Model->Append(std::move(bursts));
    if (atEnd) Table->scrollToBottom();
  }
  ShowCounts();
}

void TMonitorWindow::SetPaused(bool paused) {
  // The early return also ends the recursion: setChecked below emits toggled, which calls back
  // here with the value already stored.
  if (paused == paused_) return;
  // Refresh runs before the switch, so bursts that came earlier go where the old state sends them.
  Refresh();
  paused_ = paused;
  if (PauseButton->isChecked() != paused) PauseButton->setChecked(paused);
  if (!paused) {
    // The bursts dropped while paused are counted as lost once they can no longer be shown.
    lost_ += std::exchange(heldLost_, 0);
    std::vector<TBurst> held(std::make_move_iterator(held_.begin()),
                             std::make_move_iterator(held_.end()));
    held_.clear();
    Model->Append(std::move(held));
    Table->scrollToBottom();
  }
  ShowCounts();
}

void TMonitorWindow::Clear() {
  // Refresh runs first, so bursts already taken from the watch are cleared too rather than
  // appearing after the clear.
  Refresh();
  Model->Clear();
  held_.clear();
  heldLost_ = 0;
  lost_ = 0;
  ShowCounts();
}

void TMonitorWindow::ShowCounts() {
  QString text = QStringLiteral("%1 bursts").arg(Model->rowCount());
  if (paused_) {
    text += QStringLiteral("; paused: %1 arrived meanwhile").arg(held_.size() + heldLost_);
  }
  if (lost_ > 0) text += QStringLiteral("; %1 came too fast to keep").arg(lost_);
  if (!watch_) text += QStringLiteral("; not watching");
  // The label is set only when the text changed, so a refresh with no news leaves the label and
  // its accessible name untouched.
  if (CountLabel->text() != text) {
    CountLabel->setText(text);
    CountLabel->setAccessibleName(text);
  }
}

bool TMonitorWindow::SaveTo(const QString& path, QString* error) const {
  // QSaveFile replaces the target only on commit; on any failure, an existing file at `path` stays
  // as it was.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
    if (error != nullptr) *error = file.errorString();
    return false;
  }
  QByteArray out = TBurstModel::HeaderLine().toUtf8() + '\n';
  for (int row = 0; row < Model->rowCount(); ++row) {
    out += TBurstModel::Line(Model->At(row)).toUtf8();
    out += '\n';
  }
  // A short write or a failed commit is reported through the same error string as a failed open.
  if (file.write(out) != out.size() || !file.commit()) {
    if (error != nullptr) *error = file.errorString();
    return false;
  }
  return true;
}

void TMonitorWindow::SaveClick() {
  const QString path = ChooseSaveFile(this);
  // An empty path means the dialog was cancelled; nothing is written and no message is shown.
  if (path.isEmpty()) return;
  QString error;
  if (!SaveTo(path, &error)) {
    QMessageBox::critical(this, windowTitle(),
                          QStringLiteral("Cannot save %1: %2").arg(path, error));
  }
}
