/*
 * Shows the printed roll in a Qt window. The engine thread passes events to TWindowFeed, which
 * turns them into roll items and queues them under a mutex, and which keeps atomic counters for
 * bytes, line speed, held bytes and XOFF. Every 50 ms, TPrinterWindow::Drain takes the queue,
 * appends it to TRollWidget, and refreshes the status labels and the fault check boxes from
 * TPrinterStates. The feed queue and the roll both drop their oldest items once they pass the same
 * line, item and image-byte limits. Save as PDF writes the items the roll holds through WritePdf.
 */
#include "PrinterWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include "PdfWriter.h"

TRollWidget::TRollWidget(int paperDots, QWidget* parent) : QWidget(parent), paperDots_(paperDots) {
  // The width is fixed to the paper plus a margin on each side, so the roll never stretches with
  // the window.
  setFixedWidth(paperDots_ + 2 * kPaperMargin);
  setMinimumHeight(100);
  setAutoFillBackground(false);
}

QSize TRollWidget::sizeHint() const {
  return {paperDots_ + 2 * kPaperMargin, std::max(100, height_ + 2 * kPaperMargin)};
}

namespace {
// A host that watches the printer (a drawer watch asks twenty times a second) makes one entry of
// the same request asked again and again, not a row each: the entry counts them and shows the
// answers as they changed. True when `item` went into `last`.
bool MergeStatus(TRollItem& last, const TRollItem& item) {
  // Only status items with the same non-empty request merge. Example: answers A, A, B make the
  // answers text "A", then "A", then "A → B", with repeats counted up each time.
  if (item.kind != TRollItem::TKind::Status || last.kind != TRollItem::TKind::Status ||
      item.request.isEmpty() || item.request != last.request)
    return false;
  ++last.repeats;
  if (item.answer != last.answer) last.answers += QStringLiteral(" → ") + item.answer;
  last.answer = item.answer;
  last.text = QStringLiteral("%1, answered %2 (%3 times in a row)")
                  .arg(last.request, last.answers)
                  .arg(last.repeats);
  return true;
}
}  // namespace

// A merged item adds no height or line. Only dropped lines are counted in dropped_, not images or
// notes.
void TRollWidget::Append(std::deque<TRollItem>& items, std::uint64_t skipped) {
  dropped_ += skipped;
  for (TRollItem& item : items) {
    // Merging with items_.back() also joins repeats that arrive in different batches.
    if (!items_.empty() && MergeStatus(items_.back(), item)) continue;
    lines_ += item.kind == TRollItem::TKind::Line;
    height_ += item.height;
    imageBytes_ += item.image.sizeInBytes();
    items_.push_back(std::move(item));
  }
  // The items were moved from, so the caller's deque is emptied.
  items.clear();
  // The oldest go first; a roll of ten thousand lines is what a window can scroll through.
  while (lines_ > kMaxLines || items_.size() > kMaxItems || imageBytes_ > kMaxImageBytes) {
    // The reference is read before pop_front, which invalidates it.
    const TRollItem& front = items_.front();
    if (front.kind == TRollItem::TKind::Line) {
      --lines_;
      ++dropped_;
    }
    height_ -= front.height;
    imageBytes_ -= front.image.sizeInBytes();
    items_.pop_front();
  }
  // The new fixed height lets the scroll area resize its range.
  setFixedHeight(std::max(100, height_ + 2 * kPaperMargin));
  update();
}

// dropped_ is left as it is, so the note's scrolled-off total keeps counting across clears.
void TRollWidget::Clear() {
  items_.clear();
  lines_ = 0;
  imageBytes_ = 0;
  height_ = 0;
  setFixedHeight(100);
  update();
}

void TRollWidget::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  const QRect exposed = event->rect();
  // Grey is painted first, then white across the widget's whole width; because that width equals
  // paper plus margins, the margins also show white.
  p.fillRect(exposed, QColor(70, 70, 70));
  p.fillRect(QRect(0, exposed.top(), width(), exposed.height()), Qt::white);
  p.setRenderHint(QPainter::TextAntialiasing);
  int y = kPaperMargin;
  for (const TRollItem& item : items_) {
    if (y > exposed.bottom()) break;
    // Only items that overlap the exposed rectangle are painted; the loop stops below it.
    if (y + item.height >= exposed.top()) PaintItem(p, item, kPaperMargin, y, paperDots_);
    y += item.height;
  }
}

void TWindowFeed::OnEvent(TEndpointKind, const escpos::TEvent& event) {
  // The item is built before the lock is taken, which keeps the engine thread's critical section
  // short.
  TRollItem item = MakeRollItem(event, TUnsupportedMode::Note);
  std::lock_guard lock(mutex_);
  pendingLines_ += item.kind == TRollItem::TKind::Line;
  pendingImageBytes_ += item.image.sizeInBytes();
  pending_.push_back(std::move(item));
  // A window that falls behind skips what the roll would drop anyway.
  while (pendingLines_ > TRollWidget::kMaxLines || pending_.size() > TRollWidget::kMaxItems ||
         pendingImageBytes_ > TRollWidget::kMaxImageBytes) {
    const bool line = pending_.front().kind == TRollItem::TKind::Line;
    pendingLines_ -= line;
    skipped_ += line;
    pendingImageBytes_ -= pending_.front().image.sizeInBytes();
    pending_.pop_front();
  }
}

void TWindowFeed::OnBytes(TEndpointKind from, std::size_t count) {
  bytes += count;
  // bytes counts every endpoint, while serialBytes feeds only the serial rate shown in Drain.
  if (from == TEndpointKind::Serial) serialBytes += count;
}

void TWindowFeed::OnLineSpeed(const TLineSpeed& line) {
  baud = line.baud;
  bitsPerChar = line.bitsPerChar;
}

std::deque<TRollItem> TWindowFeed::Take(std::uint64_t& skipped) {
  std::lock_guard lock(mutex_);
  pendingLines_ = 0;
  pendingImageBytes_ = 0;
  // Both counters are reset under the lock, and the queue is handed over whole, leaving an empty
  // one behind.
  skipped = std::exchange(skipped_, 0);
  return std::exchange(pending_, {});
}

namespace {

// A text that changes while the window is open: it wraps within the width the window has, and
// never widens the window; the tooltip holds it whole.
void KeepWidth(QLabel* label) {
  label->setWordWrap(true);
  // An Ignored horizontal policy keeps the label's text width from setting the window's minimum
  // width.
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void SetWholeText(QLabel* label, const QString& text) {
  // Drain calls this every 50 ms; leaving an unchanged text alone avoids needless relayouts.
  if (label->text() == text) return;
  label->setText(text);
  label->setToolTip(text);
}

}  // namespace

TPrinterWindow::TPrinterWindow(const TEngine& engine, TWindowFeed& feed, TPrinterStates& states,
                               int paperDots, int dpi)
    : feed_(feed), states_(states), paperDots_(paperDots), dpi_(dpi) {
  setWindowTitle(QStringLiteral("Vantrel virtual receipt printer"));
  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);

  // The header is rich text, so the serial and FIFO paths are HTML-escaped before they go inside
  // the tags.
  QStringList endpoints;
  if (!engine.SerialLink().empty()) {
    endpoints << QStringLiteral("Serial: <b>%1</b>")
                     .arg(QString::fromStdString(engine.SerialLink()).toHtmlEscaped());
  }
  if (!engine.TcpAddress().empty()) {
    endpoints << QStringLiteral("TCP: <b>%1</b>").arg(QString::fromStdString(engine.TcpAddress()));
  }
  if (!engine.FifoPath().empty()) {
    endpoints << QStringLiteral("FIFO: <b>%1</b>")
                     .arg(QString::fromStdString(engine.FifoPath()).toHtmlEscaped());
  }
  const escpos::TDecoderOptions& decoder = engine.DecoderOptions();
  const QString page = QString::fromStdString(decoder.codePage).toHtmlEscaped();
  // The code page is shown only for the Japanese and international models.
  switch (decoder.model) {
    case escpos::TModel::SimplifiedChinese:
      endpoints << QStringLiteral("Model: <b>Chinese</b> (GB18030 after ESC @)");
      break;
    case escpos::TModel::Japanese:
      endpoints
          << QStringLiteral("Model: <b>Japanese</b> (JIS or Shift JIS by FS C, %1)").arg(page);
      break;
    case escpos::TModel::Korean:
      endpoints << QStringLiteral("Model: <b>Korean</b> (KS C 5601 after ESC @)");
      break;
    case escpos::TModel::TraditionalChinese:
      endpoints << QStringLiteral("Model: <b>Traditional Chinese</b> (Big5 after ESC @)");
      break;
    case escpos::TModel::International:
      endpoints << QStringLiteral("Model: <b>international</b> (%1 after ESC @)").arg(page);
      break;
  }
  endpoints << QStringLiteral("Profile: <b>%1</b> (%2 dots)")
                   .arg(QString::fromStdString(decoder.modelName).toHtmlEscaped())
                   .arg(decoder.paperDots);
  auto* header = new QLabel(endpoints.join(QStringLiteral(" &nbsp; ")), central);
  header->setTextInteractionFlags(Qt::TextSelectableByMouse);
  KeepWidth(header);
  header->setToolTip(header->text());
  layout->addWidget(header);
  stats_ = new QLabel(central);
  KeepWidth(stats_);
  layout->addWidget(stats_);

  auto* buttons = new QHBoxLayout();
  auto* clear = new QPushButton(QStringLiteral("&Clear roll"), central);
  buttons->addWidget(clear);
  auto* save = new QPushButton(QStringLiteral("&Save as PDF..."), central);
  buttons->addWidget(save);
  connect(save, &QPushButton::clicked, this, [this] {
    // Draining first means the PDF includes everything printed up to the click.
    Drain();
    const QString path =
        QFileDialog::getSaveFileName(this, QStringLiteral("Save the roll as PDF"),
                                     QStringLiteral("receipts.pdf"), QStringLiteral("PDF (*.pdf)"));
    if (path.isEmpty()) return;
    QString error;
    if (!SaveAsPdf(path, error)) {
      QMessageBox::warning(this, QStringLiteral("Save as PDF"), error);
    }
  });
  using TFlag = TPrinterStates::TFlag;
  // Each box writes to states on toggle and is remembered in toggles_, so Drain can follow changes
  // made elsewhere.
  const auto toggle = [&](const QString& text, TFlag flag) {
    auto* box = new QCheckBox(text, central);
    box->setChecked(states.Get(flag));
    connect(box, &QCheckBox::toggled, this, [&states, flag](bool on) { states.Set(flag, on); });
    buttons->addWidget(box);
    toggles_.push_back({box, flag});
  };
  toggle(QStringLiteral("&Paper out"), TFlag::PaperOut);
  toggle(QStringLiteral("Paper &near end"), TFlag::PaperNearEnd);
  toggle(QStringLiteral("C&over open"), TFlag::CoverOpen);
  toggle(QStringLiteral("&Offline"), TFlag::Offline);
  buttons->addStretch();
  layout->addLayout(buttons);

  auto* drawerRow = new QHBoxLayout();
  drawer_ = new QLabel(central);
  KeepWidth(drawer_);
  drawerRow->addWidget(drawer_, 1);
  auto* close = new QPushButton(QStringLiteral("Close &drawer"), central);
  connect(close, &QPushButton::clicked, this, [this] {
    states_.CloseDrawer();
    // Draining right away updates the drawer label without waiting for the next timer tick.
    Drain();
  });
  drawerRow->addWidget(close);
  layout->addLayout(drawerRow);

  rollNote_ = new QLabel(central);
  KeepWidth(rollNote_);
  layout->addWidget(rollNote_);
  roll_ = new TRollWidget(paperDots);
  scroll_ = new QScrollArea(central);
  scroll_->setWidget(roll_);
  scroll_->setAlignment(Qt::AlignHCenter);
  scroll_->setBackgroundRole(QPalette::Dark);
  scroll_->setMinimumWidth(paperDots + 2 * kPaperMargin + 30);
  layout->addWidget(scroll_, 1);
  connect(clear, &QPushButton::clicked, this, [this] {
    roll_->Clear();
    Drain();
  });
  setCentralWidget(central);
  // The window takes 90% of the screen's free height, clamped to 400–1000; for example, 1080 gives
  // 972, and without a screen the height is 760.
  const int room = screen() != nullptr ? screen()->availableGeometry().height() * 9 / 10 : 760;
  resize(paperDots + 2 * kPaperMargin + 80, std::clamp(room, 400, 1000));

  clock_.start();
  auto* timer = new QTimer(this);
  connect(timer, &QTimer::timeout, this, &TPrinterWindow::Drain);
  // 50 ms gives twenty refreshes a second.
  timer->start(50);
  Drain();
}

bool TPrinterWindow::SaveAsPdf(const QString& path, QString& error) const {
  TPdfPages pages;
  // Everything on the roll, notes included, as the window shows it.
  for (const TRollItem& item : roll_->AllItems()) pages.Add(item);
  std::string why;
  if (WritePdf(path.toStdString(), pages, paperDots_, dpi_, why)) return true;
  error = QString::fromStdString(why);
  return false;
}

void TPrinterWindow::Drain() {
  std::uint64_t skipped = 0;
  std::deque<TRollItem> items = feed_.Take(skipped);
  if (!items.empty()) {
    QScrollBar* bar = scroll_->verticalScrollBar();
    // A scroll bar within 4 pixels of its maximum counts as at the bottom, and only then does the
    // view follow new output.
    const bool atBottom = bar->value() >= bar->maximum() - 4;
    roll_->Append(items, skipped);
    if (atBottom) {
      // Deferred, because the scroll bar's maximum updates only after the roll's new height has
      // been laid out.
      QTimer::singleShot(0, this, [this] {
        scroll_->verticalScrollBar()->setValue(scroll_->verticalScrollBar()->maximum());
      });
    }
  }
  // The rate the serial bytes came in, over the last second or so.
  const qint64 ms = clock_.elapsed();
  // The rate is sampled at most once a second. Example: 1920 serial bytes in 2000 ms give 960 B/s.
  if (ms - lastMs_ >= 1000) {
    const std::uint64_t serial = feed_.serialBytes.load();
    seenRate_ = double(serial - lastSerialBytes_) * 1000.0 / double(ms - lastMs_);
    lastSerialBytes_ = serial;
    lastMs_ = ms;
  }
  const int baud = feed_.baud.load();
  // The line's capacity is baud divided by the bits each byte takes: 9600 baud at 10 bits gives
  // 960 B/s. std::max keeps the divisor at least 1.
  const QString line = baud > 0 ? QStringLiteral("%1 baud, %2 bits a byte, carries %3 B/s")
                                      .arg(baud)
                                      .arg(feed_.bitsPerChar.load())
                                      .arg(baud / std::max(1, feed_.bitsPerChar.load()))
                                : QStringLiteral("rate not set");
  SetWholeText(stats_, QStringLiteral("Bytes received: %1    Serial line: %2; seen %3 B/s")
                           .arg(feed_.bytes.load())
                           .arg(line)
                           .arg(seenRate_, 0, 'f', 0));
  // What a host would learn by asking, and whether the printer takes bytes.
  const escpos::TPrinterState state = states_.Now();
  for (const auto& [box, flag] : toggles_) {
    // The engine clears faults by itself after --faults-clear-after.
    const QSignalBlocker quiet(box);
    box->setChecked(states_.Get(flag));
  }
  QString drawer =
      state.drawerOpen ? QStringLiteral("Drawer: open") : QStringLiteral("Drawer: closed");
  // While printing is stopped, the held count comes from OnHeld on the engine thread.
  if (state.Stopped()) {
    drawer += QStringLiteral(
                  "    Printing stopped: status requests are answered, %1 bytes wait, "
                  "the rest stays with the sender")
                  .arg(feed_.held.load());
  }
  if (feed_.xoff.load()) drawer += QStringLiteral("    XOFF sent: the sender waits for XON");
  SetWholeText(drawer_, drawer);
  SetWholeText(
      rollNote_,
      QStringLiteral("The roll keeps the last %L1 printed lines (%L2 on it, %L3 scrolled off).")
          .arg(TRollWidget::kMaxLines)
          .arg(roll_->Lines())
          .arg(roll_->Dropped()));
}
