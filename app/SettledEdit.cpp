/*
 * Reports when the operator has settled on the texts of a group of combo boxes. A key restarts a
 * single-shot pause; a pause, Enter or leaving the field calls Confirm, which settles changed
 * texts. A list choice or a text set by the program settles at once. Settle calls settled_ only
 * when the joined texts differ from taken_; unchanged texts may run again_ instead.
 */
#include "SettledEdit.h"

#include <QLineEdit>
#include <utility>

TSettledEdit::TSettledEdit(std::vector<QComboBox*> boxes, std::function<void()> settled,
                           QObject* parent, std::function<void()> again)
    : QObject(parent),
      boxes_(std::move(boxes)),
      settled_(std::move(settled)),
      again_(std::move(again)) {
  pause_.setSingleShot(true);
  pause_.setInterval(kPauseMs);
  connect(&pause_, &QTimer::timeout, this, [this] { Confirm(false); });
  for (QComboBox* box : boxes_) {
    QLineEdit* edit = box->lineEdit();
    // A key's edit is told before the text change it causes.
    connect(edit, &QLineEdit::textEdited, this, [this] {
      // typed_ makes the editTextChanged that follows this key skip settling. Restarting the pause
      // means each key pushes the settling another kPauseMs later.
      typed_ = true;
      retyped_ = true;
      pause_.start();
    });
    connect(box, &QComboBox::editTextChanged, this, [this] {
      // A change with no key before it, from the list or from the program, settles at once.
      if (!std::exchange(typed_, false)) Settle();
    });
    // Enter (which also finishes the editing), and the focus leaving the field.
    connect(edit, &QLineEdit::returnPressed, this, [this] { Confirm(true); });
    connect(edit, &QLineEdit::editingFinished, this, [this] { Confirm(false); });
  }
  // The starting texts count as taken, so nothing settles until they change.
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
  retyped_ = false;
}

void TSettledEdit::Confirm(bool enter) {
  if (Texts() != taken_) {
    Settle();
    return;
  }
  pause_.stop();
  // With the texts unchanged, again_ runs only on Enter or after keys went in since the texts were
  // taken.
  const bool again = enter || std::exchange(retyped_, false);
  retyped_ = false;
  if (again && again_) again_();
}

void TSettledEdit::Settle() {
  pause_.stop();
  if (Texts() == taken_) return;
  taken_ = Texts();
  settled_();
}
