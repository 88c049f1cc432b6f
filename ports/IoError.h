#pragma once

#include <string>
#include <system_error>
#include <utility>

// The one error type of both port links. It keeps the errno so that callers can tell causes
// apart; what the user sees is always a status text of the job, never this message.
class TIoError : public std::system_error {
 public:
  // What the reason shown to the user says beyond the errno.
  enum class TCause {
    None,
    OpenedBy,         // Holder() has the device open
    LockedBy,         // Holder() holds its UUCP lock file
    LockUnknown,      // the lock file Holder() names no owner that can be read
    ExclusiveLeft,    // exclusive mode with nobody on the port: left by a program that ended
    SerialPort,       // a terminal named in the parallel chooser
    PtyMultiplexer,   // /dev/ptmx: each open makes a new pseudo-terminal
    Console,          // the kernel console or a virtual console
    SessionTerminal,  // /dev/tty, or the controlling terminal of some session
    HostLookup,       // the name lookup of a network printer's host
    NetworkAddress,   // a socket:// name that is no HOST[:PORT]
    Folder,           // the folder a file would be created in
    DsrFlow,          // DTR/DSR flow control, which Linux does not have
    DeviceGone        // the device failed while open: unplugged, or its line hung up
  };

  TIoError(int err, const std::string& what, TCause cause = TCause::None, std::string holder = {})
      : std::system_error(err, std::generic_category(), what),
        cause_(cause),
        holder_(std::move(holder)) {}
  int Errno() const { return code().value(); }
  TCause Cause() const { return cause_; }
  // The other program, as "picocom (PID 4242)", or the lock file; empty unless the cause names
  // one.
  const std::string& Holder() const { return holder_; }

 private:
  TCause cause_;
  std::string holder_;
};
