#include "DeviceLists.h"

#include <sys/stat.h>

#include <QAbstractItemView>
#include <QEvent>
#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPainter>
#include <QScreen>
#include <QSignalBlocker>
#include <QSocketNotifier>
#include <QStyledItemDelegate>
#include <algorithm>
#include <filesystem>
#include <utility>

#include "CodeSet.h"
#include "ComPort.h"
#include "ErrorText.h"
#include "FormState.h"

namespace {

constexpr int kGap = 16;  // between an item's text and its description

// Draws an item as usual, then its description in the placeholder colour at a common column.
class TDeviceItemDelegate : public QStyledItemDelegate {
 public:
  TDeviceItemDelegate(const int& textColumn, QObject* parent)
      : QStyledItemDelegate(parent), textColumn_(textColumn) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    QStyledItemDelegate::paint(painter, option, index);
    const QString description = index.data(TDeviceChooser::kDescriptionRole).toString();
    if (description.isEmpty()) return;
    const QRect rect = option.rect.adjusted(textColumn_, 0, -4, 0);
    const bool selected = option.state & QStyle::State_Selected;
    painter->save();
    painter->setPen(
        option.palette.color(selected ? QPalette::HighlightedText : QPalette::PlaceholderText));
    painter->drawText(rect, Qt::AlignLeft | Qt::AlignVCenter,
                      option.fontMetrics.elidedText(description, Qt::ElideRight, rect.width()));
    painter->restore();
  }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    const QString description = index.data(TDeviceChooser::kDescriptionRole).toString();
    if (!description.isEmpty()) {
      size.setWidth(std::max(size.width(),
                             textColumn_ + option.fontMetrics.horizontalAdvance(description) + 8));
    }
    return size;
  }

 private:
  const int& textColumn_;
};

// The character device a chooser text opens, without opening it; 0 when there is none.
dev_t DeviceOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
  return st.st_rdev;
}

}  // namespace

// ---- TDeviceChooser ----

TDeviceChooser::TDeviceChooser(QWidget* parent) : QComboBox(parent) {}

void TDeviceChooser::SetItems(const std::vector<TDeviceItem>& items) {
  const auto same = [&](int i) {
    const TDeviceItem& item = items[static_cast<std::size_t>(i)];
    return itemText(i) == QString::fromStdString(item.text) &&
           itemData(i, kDescriptionRole).toString() == QString::fromStdString(item.description) &&
           itemData(i, Qt::ToolTipRole).toString() == QString::fromStdString(item.details);
  };
  const int n = static_cast<int>(items.size());
  int keep = 0;
  while (keep < n && keep < count() && same(keep)) ++keep;
  if (keep == n && keep == count()) return;

  QLineEdit* edit = lineEdit();
  const QString text = currentText();
  const int cursor = edit ? edit->cursorPosition() : 0;
  const int selectionStart = edit ? edit->selectionStart() : -1;
  const int selectionLength = edit ? edit->selectionLength() : 0;
  {
    // The combo box puts another item's text into the field when the current one goes; the
    // field is put back below, and nobody hears of either.
    const QSignalBlocker block(this);
    while (count() > keep) removeItem(count() - 1);
    for (int i = keep; i < n; ++i) {
      const TDeviceItem& item = items[static_cast<std::size_t>(i)];
      addItem(QString::fromStdString(item.text));
      setItemData(i, QString::fromStdString(item.description), kDescriptionRole);
      setItemData(i, QString::fromStdString(item.details), Qt::ToolTipRole);
    }
    const int match = findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (match >= 0 && match != currentIndex()) setCurrentIndex(match);
    if (edit && edit->text() != text) {
      edit->setText(text);
      if (selectionLength > 0) {
        edit->setSelection(selectionStart, selectionLength);
      } else {
        edit->setCursorPosition(cursor);
      }
    }
  }

  int widest = 0;
  for (int i = 0; i < count(); ++i) {
    widest = std::max(widest, view()->fontMetrics().horizontalAdvance(itemText(i)));
  }
  // The delegate's text margin, as QStyledItemDelegate draws it.
  const int margin = style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1;
  textColumn_ = widest + 2 * margin + kGap;
}

void TDeviceChooser::showPopup() {
  emit aboutToShowPopup();
  // Setting a delegate builds the drop-down's view: not with the window, but when it is needed.
  if (!hasDelegate_) {
    setItemDelegate(new TDeviceItemDelegate(textColumn_, this));
    hasDelegate_ = true;
  }
  QComboBox::showPopup();
  QWidget* popup = view()->window();
  if (popup == window() || !popup->isVisible()) return;
  // The field is narrower than the descriptions: grow the drop-down to the right, as far as the
  // screen allows.
  const int chrome = popup->width() - view()->viewport()->width();
  const int wanted = view()->sizeHintForColumn(0) + chrome;
  if (wanted <= popup->width()) return;
  QRect geometry = popup->geometry();
  geometry.setWidth(wanted);
  if (const QScreen* screen = popup->screen()) {
    const QRect available = screen->availableGeometry();
    geometry.setWidth(std::min(wanted, available.width()));
    if (geometry.right() > available.right()) geometry.moveRight(available.right());
    if (geometry.left() < available.left()) geometry.moveLeft(available.left());
  }
  popup->setGeometry(geometry);
}

// ---- TDeviceLists ----

std::function<std::unique_ptr<TDeviceSource>()> TDeviceLists::NewSource = NewUdevSource;

TDeviceLists::TDeviceLists(TFormState& form, TDeviceChooser* port, QComboBox* baud,
                           TDeviceChooser* printer, std::function<void()> reopen)
    : form_(form), port_(port), baud_(baud), printer_(printer), reopen_(std::move(reopen)) {
  // Reading the devices waits until the window is first painted: start-up shows the window
  // first.
  port_->window()->installEventFilter(this);
  for (TDeviceChooser* chooser : {port_, printer_}) {
    connect(chooser, &TDeviceChooser::aboutToShowPopup, this, &TDeviceLists::Refresh);
  }
  // Any edit of the serial choosers while the device is away gives it up, before the edit is
  // taken: a returning device must not overwrite what the operator is typing.
  for (QComboBox* box : {static_cast<QComboBox*>(port_), baud_}) {
    connect(box->lineEdit(), &QLineEdit::textEdited, this, [this] { lost_.reset(); });
  }
  connect(&linkCheck_, &QTimer::timeout, this, &TDeviceLists::CheckLink);
}

TDeviceLists::~TDeviceLists() {
  // The notifier watches the source's descriptor: it goes first.
  delete notifier_;
}

bool TDeviceLists::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Paint && !started_) {
    started_ = true;
    watched->removeEventFilter(this);
    QTimer::singleShot(0, this, [this] {
      Refresh();
      Track(QFile::encodeName(port_->currentText()).toStdString());
    });
  }
  return false;
}

TDeviceSource& TDeviceLists::Source() {
  if (!source_) {
    source_ = NewSource();
    const int fd = source_->EventFd();
    if (fd >= 0) {
      notifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
      connect(notifier_, &QSocketNotifier::activated, this, &TDeviceLists::TakeEvents);
    }
  }
  return *source_;
}

void TDeviceLists::Refresh() {
  started_ = true;
  records_ = Source().Enumerate();
  ShowLists();
}

void TDeviceLists::ShowLists() {
  const TChooserLists lists = BuildDeviceLists(records_);
  port_->SetItems(lists.serial);
  printer_->SetItems(lists.parallel);
}

void TDeviceLists::TakeEvents() {
  std::optional<TDeviceRecord> back;
  for (TDeviceEvent& event : Source().TakeEvents()) {
    TDeviceRecord& record = event.record;
    const auto known = std::find_if(records_.begin(), records_.end(), [&](const TDeviceRecord& r) {
      return r.subsystem == record.subsystem && r.sysname == record.sysname;
    });
    if (event.action == TDeviceEvent::TAction::Remove) {
      // What was read while it was present says more than the removal does.
      TDeviceRecord gone = known != records_.end() ? std::move(*known) : record;
      if (known != records_.end()) records_.erase(known);
      if (IsOpenPort(gone) || IsOpenPort(record)) Lost(std::move(gone));
      continue;
    }
    if (event.action == TDeviceEvent::TAction::Add && lost_ && IsSameDevice(*lost_, record)) {
      back = record;
    }
    if (known != records_.end()) {
      *known = std::move(record);
    } else {
      records_.push_back(std::move(record));
    }
  }
  ShowLists();
  if (back) TakeBack(*back);
}

void TDeviceLists::Forget() {
  lost_.reset();
  openDev_ = 0;
  openNode_.clear();
  linkCheck_.stop();
}

void TDeviceLists::Track(const std::string& port) {
  Forget();
  if (!form_.Comm1.IsOpen()) return;
  const std::string path = ComDevicePath(port);
  openDev_ = DeviceOf(path);
  std::error_code error;
  openNode_ = std::filesystem::canonical(path, error).string();
  linkCheck_.start(kLinkCheckMs);
}

bool TDeviceLists::IsOpenPort(const TDeviceRecord& record) const {
  return (openDev_ != 0 && record.devnum == openDev_) ||
         (!openNode_.empty() && record.devnode == openNode_);
}

// A hung-up device that udev has not (or not yet) reported gone.
void TDeviceLists::CheckLink() {
  if (form_.Comm1.IsOpen()) return;
  const auto known = std::find_if(records_.begin(), records_.end(),
                                  [&](const TDeviceRecord& r) { return IsOpenPort(r); });
  TDeviceRecord device;
  if (known != records_.end()) {
    device = *known;
  } else {
    device.devnum = openDev_;
    device.devnode = openNode_;
  }
  Lost(std::move(device));
}

void TDeviceLists::Lost(TDeviceRecord device) {
  openDev_ = 0;
  openNode_.clear();
  linkCheck_.stop();
  // Releases the descriptor and the lock, and drops what was queued for the device.
  CloseComPort(form_);
  const std::string port = QFile::encodeName(port_->currentText()).toStdString();
  // Only a device that hot-plug reports and that can be told from others of its kind comes back
  // by itself (not a virtual printer's pty, whose new one is another device under the old name).
  const bool returns = Source().EventFd() >= 0 && IsSameDevice(device, device);
  std::string reason = returns
                           ? "The device went away (unplugged?); it is opened again when it returns"
                           : "The device went away (unplugged?); when it is back, press Enter in "
                             "the chooser or start a job";
  if (const std::size_t dropped = form_.Comm1.Dropped(); dropped > 0)
    reason += ". " + UnsentReason(dropped, "the device went away");
  form_.SetFailure(ToCodeSet(port_->currentText() + u' ' + baud_->currentText()) +
                       form_.LineStatus() + " open error",
                   port, reason);
  lost_ = std::move(device);
}

void TDeviceLists::TakeBack(const TDeviceRecord& device) {
  lost_.reset();
  const QString text = QString::fromStdString(ChooserText(device));
  const bool sameName =
      device.devnum != 0 &&
      DeviceOf(ComDevicePath(QFile::encodeName(port_->currentText()).toStdString())) ==
          device.devnum;
  if (!sameName && !text.isEmpty() && text != port_->currentText()) {
    port_->setEditText(text);  // taken at once, as a choice from the list: the port reopens
    return;
  }
  reopen_();
}
