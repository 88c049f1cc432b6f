#include "SettledEdit.h"

#include <QLineEdit>
#include <utility>

TSettledEdit::TSettledEdit(std::vector<QComboBox*> boxes, std::function<void()> settled,
                           QObject* parent)
    : QObject(parent), boxes_(std::move(boxes)), settled_(std::move(settled)) {
  pause_.setSingleShot(true);
  pause_.setInterval(kPauseMs);
  connect(&pause_, &QTimer::timeout, this, &TSettledEdit::Settle);
  for (QComboBox* box : boxes_) {
    QLineEdit* edit = box->lineEdit();
    // A key's edit is told before the text change it causes.
    connect(edit, &QLineEdit::textEdited, this, [this] {
      typed_ = true;
      pause_.start();
    });
    connect(box, &QComboBox::editTextChanged, this, [this] {
      if (!std::exchange(typed_, false)) Settle();
    });
    // Enter, and the focus leaving the field.
    connect(edit, &QLineEdit::editingFinished, this, &TSettledEdit::Settle);
  }
  Taken();
}

QStringList TSettledEdit::Texts() const {
  QStringList texts;
  for (const QComboBox* box : boxes_) texts << box->currentText();
  return texts;
}

void TSettledEdit::Taken() {
  pause_.stop();
  taken_ = Texts();
}

void TSettledEdit::Settle() {
  pause_.stop();
  if (Texts() == taken_) return;
  taken_ = Texts();
  settled_();
}
