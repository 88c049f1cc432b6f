/*
 * Builds the serial line dialog from a TLineChoice and reads the user's choice back out. It has
 * four choosers and a spin box. Each chooser's index stands for an enum value: the constructor
 * selects static_cast<int>(value), and Choice casts the index back. Stop bits are the exception,
 * mapped by hand between TStopBits and 0 or 1. The time-out spin box is limited to the same bounds
 * that RestoreForm clamps to.
 */
#include "LineDialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QVBoxLayout>

#include "RunOptions.h"

namespace {

// Makes a plain chooser owned by `parent` and filled with `items`, with item `current` selected.
QComboBox* Chooser(const QStringList& items, int current, QWidget* parent) {
  auto* box = new QComboBox(parent);
  box->addItems(items);
  box->setCurrentIndex(current);
  return box;
}

}  // namespace

// An 8N1 receiver takes the 10th bit for the stop bit; ours is the parity bit, always 0 in space
// parity: a framing error on every byte. ESC/POS printers then print "?" for the byte or drop it,
// as their receive-error switch says; the data bits themselves arrive whole.
const QString kSpaceParityNote = QStringLiteral(
    "Until a line is chosen in Line..., the port sends 8 data bits, space parity and 1 stop "
    "bit. A printer set to 8N1, as printers leave the factory, reads the parity bit (always 0) "
    "where it expects its stop bit: every byte is a framing error, which the printer prints as "
    "\"?\" or drops, as its receive-error setting says. For such a printer choose 8 data bits, "
    "parity None, 1 stop bit (8N1) in Line....");

TLineDialog::TLineDialog(const TLineChoice& choice, QWidget* parent) : QDialog(parent) {
  const TLineSettings& line = choice.line;
  setWindowTitle(QStringLiteral("Serial line"));
  // The enum value is used as the index here, and Choice casts the index back. The item order must
  // therefore follow TByteSize's values: index 3, "8", stands for the TByteSize whose value is 3.
  DataBits =
      Chooser({QStringLiteral("5"), QStringLiteral("6"), QStringLiteral("7"), QStringLiteral("8")},
              static_cast<int>(line.ByteSize), this);
  Parity = Chooser({QStringLiteral("None"), QStringLiteral("Odd"), QStringLiteral("Even"),
                    QStringLiteral("Mark"), QStringLiteral("Space")},
                   static_cast<int>(line.Parity), this);
  // Stop bits are not cast: TStopBits::_1 selects item 0, and any other value selects item 1, "2".
  StopBits = Chooser({QStringLiteral("1"), QStringLiteral("2")},
                     line.StopBits == TStopBits::_1 ? 0 : 1, this);
  Flow = Chooser({QStringLiteral("None"), QStringLiteral("RTS/CTS"), QStringLiteral("DTR/DSR"),
                  QStringLiteral("XON/XOFF")},
                 static_cast<int>(line.Flow), this);
  Parity->setToolTip(
      QStringLiteral("Printers leave the factory at 8N1: 8 data bits, parity None, 1 stop bit. "
                     "Space parity puts a 0 where an 8N1 printer expects its stop bit, a "
                     "framing error on every byte, printed as \"?\" or dropped."));
  // Item 4 is "Space", which gets the longer note as its own tooltip on top of the chooser's
  // general one.
  Parity->setItemData(4, kSpaceParityNote, Qt::ToolTipRole);
  // Linux has no DTR/DSR flow control; the open says what to wire instead.
  Flow->setItemData(2,
                    QStringLiteral("Linux has no DTR/DSR flow control: the port will not open. "
                                   "Connect the printer's DTR to the adapter's CTS and choose "
                                   "RTS/CTS."),
                    Qt::ToolTipRole);

  // The limits are the ones RestoreForm clamps a saved time-out to; a value outside them is pulled
  // into range by QSpinBox.
  Timeout = new QSpinBox(this);
  Timeout->setRange(kMinTimeoutSec, kMaxTimeoutSec);
  Timeout->setSuffix(QStringLiteral(" s"));
  Timeout->setValue(choice.timeoutSec);
  Timeout->setToolTip(
      QStringLiteral("How long a printer on any link may take nothing before its job fails"));

  // A row added with a label string gets a QLabel whose buddy is the field, so each &-letter moves
  // focus to its chooser.
  auto* form = new QFormLayout;
  form->addRow(QStringLiteral("&Data bits"), DataBits);
  form->addRow(QStringLiteral("&Parity"), Parity);
  form->addRow(QStringLiteral("&Stop bits"), StopBits);
  form->addRow(QStringLiteral("&Flow control"), Flow);
  form->addRow(QStringLiteral("Device &time-out"), Timeout);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(buttons);
}

// Builds a fresh TLineChoice from the widgets only; fields the dialog does not show keep
// TLineChoice's and TLineSettings' defaults.
TLineChoice TLineDialog::Choice() const {
  TLineChoice choice;
  choice.timeoutSec = Timeout->value();
  TLineSettings& line = choice.line;
  line.ByteSize = static_cast<TByteSize>(DataBits->currentIndex());
  line.Parity = static_cast<TParity>(Parity->currentIndex());
  line.StopBits = StopBits->currentIndex() == 0 ? TStopBits::_1 : TStopBits::_2;
  line.Flow = static_cast<TFlow>(Flow->currentIndex());
  return choice;
}
