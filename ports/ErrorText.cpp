/*
 * Turns an errno, or a TIoError that may carry a cause and a holder, into a sentence a person
 * reads, with the fix where there is one. The TIoError overload words the causes that say more
 * than their errno and falls back to the errno text. FileReason words a few errnos differently for
 * a file and sends the rest to the printer wording. UnsentReason puts a byte count in front of any
 * of these reasons, and the time-out wording reads DeviceTimeout() at each call, so it follows the
 * value in force.
 */
#include "ErrorText.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "LinkPolicy.h"

namespace {

// The device time-out in force, "10 seconds".
std::string TimeoutText() {
  // ceil rounds a part of a second up, so a time-out of 1500 ms reads "2 seconds" and one of 1000
  // ms reads "1 second", never a cut-down or zero count.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(DeviceTimeout());
  return std::to_string(seconds.count()) + (seconds.count() == 1 ? " second" : " seconds");
}

}  // namespace

std::string FailureReason(int err, TPortKind kind) {
  // The kind changes the wording only for permission, missing-device and EINVAL errors; every
  // other errno reads the same for both kinds.
  const bool serial = kind == TPortKind::Serial;
  switch (err) {
    case EACCES:
    case EPERM:
      return serial ? "Permission denied: add your user to the dialout group and log in again"
                    : "Permission denied: add your user to the lp group and log in again";
    case ENOENT:
    case ENODEV:
    case ENXIO:
      // A FIFO without a reader answers ENXIO too.
      return serial ? "No such device" : "No such device (or a FIFO nobody reads)";
    case EBUSY:
      return "Busy: another program holds the port";
    case ENOTTY:
      return "Not a serial port";
    case EOPNOTSUPP:
      return "The adapter cannot do space parity";
    case ERANGE:
      return "The adapter cannot make this baud rate";
    case ETIMEDOUT:
      return "The printer took nothing for " + TimeoutText() + " (off line or out of paper?)";
    case ENOSPC:
      return "No space left (a printer says so when it is out of paper)";
    case EIO:
      return "Input/output error: the device failed or was unplugged";
    case EPIPE:
    case ECONNRESET:
      return "The printer closed the connection";
    case ECONNREFUSED:
      return "Connection refused: nothing listens at that address and port";
    case EHOSTUNREACH:
    case ENETUNREACH:
      return "The printer's address cannot be reached";
    case EINVAL:
      return serial ? "The port refused the settings" : "Not a file, a printer device or a FIFO";
    case ECANCELED:
      return "Cancelled";
    case ENOTCONN:
      return "The port is not open";
    default: {
      // Any errno not listed above falls through to the system's own text, so no errno is left
      // without words.
      char buffer[256];
      return strerror_r(err, buffer, sizeof buffer);  // the GNU form returns the text
    }
  }
}

// Only a missing file, a permission error and a folder get file wording; anything else is worded
// as a printer failure, so EINVAL becomes the not-a-file text.
std::string FileReason(int err) {
  switch (err) {
    case ENOENT:
      return "No such file";
    case EACCES:
    case EPERM:
      return "Permission denied";
    case EISDIR:
      return "A folder, not a file";
    default:
      return FailureReason(err, TPortKind::Printer);
  }
}

// Causes that tell more than their errno return their own text, with Holder() spliced in only for
// the three busy causes; every other path, TCause::None included, ends in the errno wording for
// `kind`.
std::string FailureReason(const TIoError& error, TPortKind kind) {
  switch (error.Cause()) {
    case TIoError::TCause::OpenedBy:
      return "Busy: " + error.Holder() + " has the port open";
    case TIoError::TCause::LockedBy:
      return "Busy: " + error.Holder() + " has locked the port";
    case TIoError::TCause::LockUnknown:
      return "Busy: the lock file " + error.Holder() +
             " names no owner this program can read; remove it if no program uses the port";
    case TIoError::TCause::ExclusiveLeft:
      return "The port is in exclusive mode, but no program has it open; it was left by a "
             "program that ended without closing it";
    case TIoError::TCause::SerialPort:
      return "This is a serial port: choose it in the serial chooser";
    case TIoError::TCause::PtyMultiplexer:
      return "Not a port: /dev/ptmx makes a new pseudo-terminal at every open";
    case TIoError::TCause::Console:
      return "A console: never opened";
    case TIoError::TCause::SessionTerminal:
      return "The terminal of a session: never opened";
    case TIoError::TCause::NetworkAddress:
      return "Not a network printer address: socket://HOST[:PORT], port 1-65535";
    case TIoError::TCause::Folder:
      return "No such folder";
    case TIoError::TCause::DeviceGone:
      return "The device went away (unplugged?)";
    case TIoError::TCause::DsrFlow:
      return "DTR/DSR flow control is not available on Linux: connect the printer's busy line "
             "(its DTR) to the adapter's CTS and choose RTS/CTS";
    case TIoError::TCause::HostLookup:
      // A failed host lookup words three errno values its own way; any other errno leaves the
      // switch and is worded as a plain failure of this kind.
      switch (error.Errno()) {
        case ENXIO:
          return "No such host";
        case EAGAIN:
          return "The name server did not answer; try again";
        case ETIMEDOUT:
          return "The host's name was not found in " + TimeoutText() + " (no name server?)";
        default:
          break;  // cancelled, out of memory: as any other failure
      }
      break;
    case TIoError::TCause::None:
      break;
  }
  return FailureReason(error.Errno(), kind);
}

// Only a count of exactly one takes the singular: 1 gives "1 byte was not sent: ...", while 0 and
// 412 both take "bytes were".
std::string UnsentReason(std::size_t bytes, const std::string& why) {
  return std::to_string(bytes) + (bytes == 1 ? " byte was" : " bytes were") + " not sent: " + why;
}
