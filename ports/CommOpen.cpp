// The serial port's open and close: the checks before the open, the line settings put in force
// and taken back, the lock file and exclusive mode, and what the close throws away.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "CommImpl.h"
#include "LinkPolicy.h"
#include "LinkTap.h"
#include "Terminals.h"
#include "TtyKind.h"

void TComm::Open() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->session && !impl_->session->failed) {
      throw TIoError(EBUSY, "the port is already open");
    }
  }
  Close();  // what is left of a port that failed while open
  if (BaudRate <= 0) throw TIoError(EINVAL, "baud rate must be positive");

  auto s = std::make_unique<TImpl::TSession>();
  std::vector<std::string> notes;
  struct TNotesOut {  // told whether the open succeeds or not
    TImpl& impl;
    std::vector<std::string>& notes;
    ~TNotesOut() {
      std::lock_guard lock(impl.mutex);
      impl.openNotes = std::move(notes);
    }
  } notesOut{*impl_, notes};
  const std::string path = ComDevicePath(CommName);
  // Everything that can be told from the name is checked before the open: opening a terminal
  // already gives it a new user, and /dev/ptmx makes a new pseudo-terminal.
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) {
    const int err = errno;
    throw TIoError(err, "cannot open " + path);
  }
  if (S_ISDIR(named.st_mode)) throw TIoError(EISDIR, path + " is a folder");
  if (!S_ISCHR(named.st_mode) || IsTerminalDevice(named.st_rdev) == false) {
    throw TIoError(ENOTTY, path + " is no terminal");
  }
  if (IsPtyMultiplexer(named.st_rdev)) {
    throw TIoError(ENOTTY, path + " is the pseudo-terminal multiplexer",
                   TIoError::TCause::PtyMultiplexer);
  }
  if (const char* why = TerminalInUse(named.st_rdev)) {
    throw TIoError(
        EBUSY, path + " " + why,
        IsConsole(named.st_rdev) ? TIoError::TCause::Console : TIoError::TCause::SessionTerminal);
  }
  // Root passes TIOCEXCL, and programs that do not lock do not see our lock: look at who has
  // the device open, as fuser does.
  if (const std::optional<pid_t> holder = OtherHolderOf(named.st_rdev)) {
    throw TIoError(EBUSY, path + " is open in another process", TIoError::TCause::OpenedBy,
                   ProcessName(*holder));
  }
  s->uucpLock = TUucpLock::Take(path);
  notes = s->uucpLock.Notes();

  s->name = CommName;
  s->fd = TUniqueFd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!s->fd) {
    const int err = errno;
    // A terminal refuses a second open in exclusive mode; with nobody else on it, the mode was
    // left by a program that ended (a pty keeps it while its master lives).
    if (err == EBUSY && !SelfHolds(named.st_rdev, -1)) {
      throw TIoError(err, path + " is exclusive with nobody on it",
                     TIoError::TCause::ExclusiveLeft);
    }
    throw TIoError(err, "cannot open " + path);
  }
  const int fd = s->fd.Get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    throw TIoError(err, "cannot look at " + path);
  }
  // The name was pointed elsewhere between the checks and the open.
  if (st.st_rdev != named.st_rdev) throw TIoError(EBUSY, path + " changed while it was opened");
  const TTermios2 found = GetTermios2(fd);  // ENOTTY: not a terminal
  s->lineless = IsPseudoTerminal(st.st_rdev);
  s->baud = BaudRate;
  s->frameBits = 1 + 5 + static_cast<int>(ByteSize) + (Parity == TParity::None ? 0 : 1) +
                 (StopBits == TStopBits::_1 ? 1 : 2);
  s->limit = QueueLimit(BaudRate);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno == EWOULDBLOCK ? EBUSY : errno;
    throw TIoError(err, path + " is in use");
  }
  // Another program's exclusive mode is theirs: never taken over, never cleared. Root opens
  // through it, so with no program left on the port (none was found above), the mode is one
  // left behind, and ours to clear: TIOCEXCL below keeps it set, now for us.
  int exclusive = 0;
  if (::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
    if (SelfHolds(st.st_rdev, fd)) {
      ::flock(fd, LOCK_UN);
      throw TIoError(EBUSY, path + " is held exclusively by another program");
    }
    notes.push_back(
        "The port was in exclusive mode with no program on it, left by a program that ended "
        "without closing it; cleared");
  }
  if (::ioctl(fd, TIOCEXCL) != 0) {
    const int err = errno;
    ::flock(fd, LOCK_UN);
    throw TIoError(err, "cannot take " + path + " exclusively");
  }
  s->exclusive = true;
  try {
    s->found = found;
    s->restoreTermios = true;
    // Ports without modem lines (pseudo-terminals, USB gadgets) refuse these; that is fine.
    s->restoreModem = ::ioctl(fd, TIOCMGET, &s->foundModem) == 0;
    const TTermios2 asked = CommTermios(*this, found);
    SetTermios2(fd, asked);
    // Drivers adjust what they cannot do without an error: some USB adapters drop mark and
    // space parity, a UART rounds a rate. A pseudo-terminal is exempt: it has no line, and the
    // kernel keeps no parity bit (nor a rate) on it.
    if (!IsPseudoTerminal(st.st_rdev)) {
      if (const int err = CheckHeld(asked, GetTermios2(fd)); err == EOPNOTSUPP) {
        throw TIoError(err, Parity == TParity::Space ? "The adapter cannot do space parity"
                                                     : "The adapter cannot do this frame");
      } else if (err != 0) {
        throw TIoError(err, "The adapter cannot make " + std::to_string(BaudRate) + " baud");
      }
    }

    int raise = 0;
    int lower = 0;
    (DtrControl == TDtrControl::DtrDisable ? lower : raise) |= TIOCM_DTR;
    (RtsControl == TRtsControl::RtsDisable ? lower : raise) |= TIOCM_RTS;
    for (auto [request, lines] : {std::pair{TIOCMBIS, raise}, std::pair{TIOCMBIC, lower}}) {
      if (lines != 0 && ::ioctl(fd, request, &lines) != 0 && errno != ENOTTY && errno != EINVAL) {
        const int err = errno;
        throw TIoError(err, "cannot set the modem lines of " + path);
      }
    }

    // What the printer said before this open answers none of our requests.
    ::tcflush(fd, TCIFLUSH);
    s->wake = TUniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!s->wake) {
      const int err = errno;
      throw TIoError(err, "cannot create the wake-up event");
    }
    try {
      s->thread = std::jthread([impl = impl_.get(), session = s.get()] { impl->Run(*session); });
    } catch (const std::system_error& e) {
      throw TIoError(e.code().value(), "cannot start the port's I/O thread");
    }
  } catch (...) {
    TImpl::Release(*s);  // the settings and the exclusive mode too, which outlive our descriptor
    throw;
  }
  std::lock_guard lock(impl_->mutex);
  impl_->session = std::move(s);
  ++impl_->opens;
}

void TComm::Close() {
  std::unique_ptr<TImpl::TSession> s;
  {
    std::lock_guard lock(impl_->mutex);
    s = std::move(impl_->session);
    if (!s) {
      impl_->dropped = 0;
      return;
    }
    s->stop = true;
    Wake(s->wake);
    ++impl_->changes;
  }
  impl_->changed.notify_all();  // a waiting Write, Ask or wait for the wire gives up
  s->thread.join();
  // The thread is gone: the session's fields are ours alone now.
  const std::size_t dropped = s->failed ? s->dropped : TImpl::Unsent(*s);
  {
    std::lock_guard lock(impl_->mutex);
    impl_->dropped = dropped;
  }
  // Already released if the device failed.
  if (const int err = TImpl::Release(*s); err != 0) throw TIoError(err, "closing the port failed");
}
