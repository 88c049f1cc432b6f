// The reasons a person and a screen reader get for a failure: errno and what it happened to, in
// words; and the words the port links give for real failures.

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <tuple>

#include "Comm.h"
#include "ErrorText.h"
#include "LptWriter.h"
#include "TestSupport.h"

namespace {

using TCause = TIoError::TCause;

constexpr const char* kNotAddress =
    "Not a network printer address: socket://HOST[:PORT], port 1-65535";

// FailureReason turns one TIoError into words from three inputs at once: the errno, the error's
// cause and the port kind. The same errno reads differently by those, e.g. ENOENT gives "No such
// device" for a serial port, adds the FIFO note for a printer, and says "No such folder" when the
// cause is Folder.
TEST(ErrorText, ErrnoAndWhatFailedGiveTheReason) {
  const struct {
    int err;
    TPortKind kind;
    TCause cause;
    // The holder is non-empty only in the OpenedBy and LockedBy rows, where the expected reason
    // quotes it word for word.
    const char* holder;
    const char* reason;
  } cases[] = {
      {ENOENT, TPortKind::Serial, TCause::None, "", "No such device"},
      {ENOENT, TPortKind::Printer, TCause::None, "", "No such device (or a FIFO nobody reads)"},
      {ENOENT, TPortKind::Printer, TCause::Folder, "", "No such folder"},
      {ENXIO, TPortKind::Printer, TCause::None, "", "No such device (or a FIFO nobody reads)"},
      {ENXIO, TPortKind::Printer, TCause::HostLookup, "", "No such host"},
      {EAGAIN, TPortKind::Printer, TCause::HostLookup, "",
       "The name server did not answer; try again"},
      {ETIMEDOUT, TPortKind::Printer, TCause::HostLookup, "",
       "The host's name was not found in 10 seconds (no name server?)"},
      {ETIMEDOUT, TPortKind::Printer, TCause::None, "",
       "The printer took nothing for 10 seconds (off line or out of paper?)"},
      {ECANCELED, TPortKind::Printer, TCause::HostLookup, "", "Cancelled"},
      {EINVAL, TPortKind::Printer, TCause::NetworkAddress, "", kNotAddress},
      {EINVAL, TPortKind::Printer, TCause::None, "", "Not a file, a printer device or a FIFO"},
      {EINVAL, TPortKind::Serial, TCause::None, "", "The port refused the settings"},
      {EBUSY, TPortKind::Serial, TCause::Console, "", "A console: never opened"},
      {EBUSY, TPortKind::Serial, TCause::SessionTerminal, "",
       "The terminal of a session: never opened"},
      {EBUSY, TPortKind::Serial, TCause::None, "", "Busy: another program holds the port"},
      {EBUSY, TPortKind::Serial, TCause::OpenedBy, "picocom (PID 4242)",
       "Busy: picocom (PID 4242) has the port open"},
      {EBUSY, TPortKind::Serial, TCause::LockedBy, "minicom (PID 7)",
       "Busy: minicom (PID 7) has locked the port"},
      {EINVAL, TPortKind::Printer, TCause::SerialPort, "",
       "This is a serial port: choose it in the serial chooser"},
      {ENOTTY, TPortKind::Serial, TCause::PtyMultiplexer, "",
       "Not a port: /dev/ptmx makes a new pseudo-terminal at every open"},
      {EACCES, TPortKind::Serial, TCause::None, "",
       "Permission denied: add your user to the dialout group and log in again"},
      {EACCES, TPortKind::Printer, TCause::None, "",
       "Permission denied: add your user to the lp group and log in again"},
  };
  // SCOPED_TRACE carries the expected reason into any failure message, so a failing row can be
  // told from the others in the table.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // The "what" argument is the same for every row, and no expected reason contains it.
    EXPECT_EQ(FailureReason(TIoError(c.err, "what", c.cause, c.holder), c.kind), c.reason);
  }
}

// Opens a real serial port by name at 9600 baud. It returns the reason for the TIoError that Open
// throws, or "opened" if nothing is thrown. Exceptions of any other type pass through to the test.
std::string SerialReason(const std::string& name) {
  TComm comm;
  comm.CommName = name;
  comm.BaudRate = 9600;
  try {
    comm.Open();
  } catch (const TIoError& e) {
    return FailureReason(e, TPortKind::Serial);
  }
  return "opened";
}

// Same as SerialReason for the parallel writer, with the error read as a printer failure.
std::string ParallelReason(const std::string& name) {
  TLptWriter writer;
  try {
    writer.Open(name);
  } catch (const TIoError& e) {
    return FailureReason(e, TPortKind::Printer);
  }
  return "opened";
}

// True only when the path exists, is a character device, and its device number equals rdev. A host
// whose name points at some other device therefore does not take part in the console check.
bool IsCharDevice(const char* path, dev_t rdev) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev;
}

// Consoles and session terminals are refused from their device numbers, before any open.
TEST(ErrorText, TerminalsInUseAreNamedAsSuch) {
  // /dev/tty is checked on every host, even when the loop below finds no console and the test is
  // then marked skipped.
  EXPECT_EQ(SerialReason("/dev/tty"), "The terminal of a session: never opened");
  bool any = false;
  // SerialReason gets the bare name ("tty0", "console") rather than the path, so the serial port
  // code has to resolve it under /dev itself.
  for (const auto& [name, path, rdev] : {std::tuple{"tty0", "/dev/tty0", makedev(4, 0)},
                                         std::tuple{"console", "/dev/console", makedev(5, 1)}}) {
    if (!IsCharDevice(path, rdev)) continue;
    any = true;
    EXPECT_EQ(SerialReason(name), "A console: never opened") << name;
  }
  // The skip is reported only when neither console device exists. A single matching device is
  // enough to run the check.
  if (!any) GTEST_SKIP() << "no /dev/tty0 nor /dev/console here";
}

TEST(ErrorText, ParallelNamesThatCannotBeOpenedSayWhy) {
  // Gives a real folder whose subfolder "no-such-folder" does not exist, so the folder rows fail
  // on the missing folder and not on permissions.
  TTempDir dir;
  const struct {
    std::string name, reason;
  } cases[] = {
      {"socket://printer.invalid", "No such host"},
      {"socket://", kNotAddress},
      {"socket://printer:99999", kNotAddress},
      {"socket://printer:abc", kNotAddress},
      {dir / "no-such-folder/out.prn", "No such folder"},
      {dir / "no-such-folder/deeper/out.prn", "No such folder"},
      // Under /dev a missing folder is a device not plugged in.
      {"/dev/vp-no-such-folder/lp0", "No such device (or a FIFO nobody reads)"},
  };
  // The name is streamed with each failure, because the expected reasons repeat across rows.
  for (const auto& c : cases) EXPECT_EQ(ParallelReason(c.name), c.reason) << c.name;
}

}  // namespace
