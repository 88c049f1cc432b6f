/*
 * Turns each signal in kSignals into a window close on the event loop. The handler only writes one
 * byte to a nonblocking pipe. A socket notifier on the read end calls Close, which empties the
 * pipe, closes any other modal widget and then the window. The constructor keeps the handlers it
 * replaces, and the destructor puts them back.
 */
#include "SignalClose.h"

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QWidget>
#include <cerrno>
#include <stdexcept>

namespace {

// Only the handler reads this. At -1 its write fails and does nothing.
volatile sig_atomic_t writeEnd = -1;

void OnSignal(int) {
  // write may change errno, which the interrupted code could be reading.
  const int saved = errno;
  const char byte = 1;
  // A full pipe already holds a close request.
  [[maybe_unused]] const ssize_t rc = ::write(writeEnd, &byte, 1);
  errno = saved;
}

}  // namespace

TCloseOnSignals::TCloseOnSignals(QWidget& window) : QObject(&window), window_(window) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
  read_ = TUniqueFd(fds[0]);
  write_ = TUniqueFd(fds[1]);
  writeEnd = write_.Get();
  notifier_ = new QSocketNotifier(read_.Get(), QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &TCloseOnSignals::Close);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &action, &found_[i]);
}

TCloseOnSignals::~TCloseOnSignals() {
  for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &found_[i], nullptr);
  writeEnd = -1;
  delete notifier_;  // before the descriptor it watches
}

void TCloseOnSignals::Close() {
  char bytes[64];
  // Several signals may have left bytes. Reading until the nonblocking read fails empties the
  // pipe, so the notifier stays quiet until the next signal.
  while (::read(read_.Get(), bytes, sizeof bytes) > 0) {
  }
  // A message box waiting for an answer would keep the program running: it goes first.
  if (QWidget* modal = QApplication::activeModalWidget(); modal != nullptr && modal != &window_)
    modal->close();
  window_.close();
}
