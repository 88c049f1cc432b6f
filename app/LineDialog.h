#pragma once

#include <QComboBox>
#include <QDialog>
#include <QSpinBox>
#include <cstdint>

#include "LineSettings.h"

// What the line dialog chooses: the serial line, and the device time-out every link holds to.
struct TLineChoice {
  TLineSettings line;
  std::int32_t timeoutSec = 10;
  bool operator==(const TLineChoice&) const = default;
};

// What a printer set to 8N1, as printers leave the factory, makes of the line the port opens
// with until one is chosen (8 data bits, space parity, 1 stop bit), and what to choose instead.
extern const QString kSpaceParityNote;

// Chooses the serial line's frame and flow control (data bits, parity, stop bits, flow control)
// and how long a printer may take nothing before its job fails.
class TLineDialog : public QDialog {
  Q_OBJECT

 public:
  TLineDialog(const TLineChoice& choice, QWidget* parent = nullptr);
  TLineChoice Choice() const;

  QComboBox* DataBits;
  QComboBox* Parity;
  QComboBox* StopBits;
  QComboBox* Flow;
  QSpinBox* Timeout;
};
