#pragma once

#include <signal.h>

#include <QObject>
#include <array>

#include "UniqueFd.h"

class QSocketNotifier;
class QWidget;

// Ends the program on SIGTERM, SIGHUP (a logout) and SIGINT the way closing `window` does, so
// that the workers end and the serial port gets its settings back: the handler only writes to a
// pipe, and the event loop closes the window. One at a time; gone, it puts back the handlers it
// found.
class TCloseOnSignals : public QObject {
 public:
  static constexpr std::array<int, 3> kSignals{SIGTERM, SIGHUP, SIGINT};

  explicit TCloseOnSignals(QWidget& window);
  ~TCloseOnSignals() override;
  TCloseOnSignals(const TCloseOnSignals&) = delete;
  TCloseOnSignals& operator=(const TCloseOnSignals&) = delete;

 private:
  void Close();

  QWidget& window_;
  TUniqueFd read_, write_;
  QSocketNotifier* notifier_ = nullptr;  // owned as a child
  std::array<struct sigaction, kSignals.size()> found_{};
};
