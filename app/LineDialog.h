#pragma once

#include <QComboBox>
#include <QDialog>

#include "LineSettings.h"

// Chooses the serial line's frame and flow control: data bits, parity, stop bits, flow control.
class TLineDialog : public QDialog {
  Q_OBJECT

 public:
  TLineDialog(const TLineSettings& line, QWidget* parent = nullptr);
  TLineSettings Line() const;

  QComboBox* DataBits;
  QComboBox* Parity;
  QComboBox* StopBits;
  QComboBox* Flow;
};
