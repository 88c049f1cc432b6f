/*
 * Builds the "Send file" and "Send hex" dialog: two radio buttons choosing the serial or parallel
 * port, an editable list seeded from the history, and for files a Browse button. accept checks the
 * entry and keeps the dialog open while it is wrong; Choice then reads the chosen port and the
 * entry's text as typed.
 */
#include "SendDialog.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QVBoxLayout>

#include "SendBytes.h"

TSendDialog::TSendDialog(TSendKind kind, TJobPort port, const QString& serialName,
                         const QString& parallelName, const QStringList& history, QWidget* parent)
    : QDialog(parent), kind_(kind) {
  const bool file = kind == TSendKind::File;
  setWindowTitle(file ? QStringLiteral("Send file") : QStringLiteral("Send hex"));
  Serial = new QRadioButton(QStringLiteral("&Serial port %1").arg(serialName), this);
  Parallel = new QRadioButton(QStringLiteral("&Parallel port %1").arg(parallelName), this);
  (port == TJobPort::Com ? Serial : Parallel)->setChecked(true);

  Entry = new QComboBox(this);
  Entry->setEditable(true);
  // Typed text is never added to the list and no completer is offered, so the list holds only the
  // history passed in.
  Entry->setInsertPolicy(QComboBox::NoInsert);
  Entry->setCompleter(nullptr);
  Entry->addItems(history);
  Entry->setMinimumContentsLength(40);
  Entry->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  Entry->setAccessibleName(file ? QStringLiteral("File to send") : QStringLiteral("Hex bytes"));
  Entry->setAccessibleDescription(
      file ? QStringLiteral("Its bytes go to the port unchanged; the list holds the latest files")
           : QStringLiteral("Hex pairs such as 1B 40 0A, spaces optional; the list holds the "
                            "latest ones"));
  Entry->setToolTip(Entry->accessibleDescription());
  if (!file) Entry->lineEdit()->setPlaceholderText(QStringLiteral("1B 40 0A"));

  Error = new QLabel(this);
  Error->setObjectName(QStringLiteral("SendError"));
  QPalette red = Error->palette();
  red.setColor(QPalette::WindowText, QColor(255, 0, 0));
  Error->setPalette(red);
  Error->setWordWrap(true);
  Error->hide();
  // Any edit hides the error, so a message never stays beside text it no longer describes.
  connect(Entry, &QComboBox::editTextChanged, Error, &QLabel::hide);

  auto* entryRow = new QHBoxLayout;
  entryRow->addWidget(Entry, 1);
  if (file) {
    Browse = new QPushButton(QStringLiteral("&Browse..."), this);
    Browse->setAccessibleName(QStringLiteral("Choose the file"));
    connect(Browse, &QPushButton::clicked, this, [this] {
      // The file dialog opens in the folder of the path typed so far, or in its default place when
      // the entry is empty.
      const QString start = Entry->currentText().isEmpty()
                                ? QString()
                                : QFileInfo(Entry->currentText()).absolutePath();
      const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Send file"), start);
      if (!path.isEmpty()) Entry->setEditText(path);
    });
    entryRow->addWidget(Browse);
  }
  auto* ports = new QHBoxLayout;
  ports->addWidget(Serial);
  ports->addWidget(Parallel);
  ports->addStretch(1);

  auto* form = new QFormLayout;
  form->addRow(QStringLiteral("To:"), ports);
  auto* entryLabel = new QLabel(file ? QStringLiteral("&File:") : QStringLiteral("&Hex:"), this);
  entryLabel->setBuddy(Entry);
  form->addRow(entryLabel, entryRow);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("Send"));
  connect(buttons, &QDialogButtonBox::accepted, this, &TSendDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(Error);
  layout->addWidget(buttons);
  Entry->setFocus();
}

TSendChoice TSendDialog::Choice() const {
  // The port is Com when the serial button is checked and Lpt otherwise; the text goes out as
  // typed, with accept as the place it is checked.
  return {Serial->isChecked() ? TJobPort::Com : TJobPort::Lpt, Entry->currentText()};
}

void TSendDialog::accept() {
  QString why;
  const QString text = Entry->currentText();
  if (kind_ == TSendKind::Hex) {
    // For hex, HexTextBytes leaves why empty when the pairs parse into at least one byte and fills
    // it otherwise; the bytes themselves are discarded here.
    HexTextBytes(text, &why);
  } else if (text.isEmpty()) {
    why = QStringLiteral("Choose a file to send");
  } else if (!QFileInfo(text).isFile()) {
    why = QFileInfo::exists(text) ? QStringLiteral("Not a regular file: %1").arg(text)
                                  : QStringLiteral("No such file: %1").arg(text);
  }
  // On an error the dialog stays open, shows the reason in red, gives it to accessibility tools as
  // the label's name and returns focus to the entry.
  if (!why.isEmpty()) {
    Error->setText(why);
    Error->setAccessibleName(why);
    Error->show();
    Entry->setFocus();
    return;
  }
  QDialog::accept();
}
