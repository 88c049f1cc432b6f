#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// Keeping out of a serial device that another program uses, the ways other serial programs
// (minicom, picocom, fuser) look for one. None of this opens the device.

// /dev/ptmx (also as /dev/pts/ptmx): no port, each open makes a new pseudo-terminal.
bool IsPtyMultiplexer(dev_t rdev);

// "picocom (PID 4242)": a process by its command name, as /proc shows it.
std::string ProcessName(pid_t pid);

// Another process that has the character device `rdev` open, found as fuser finds it: through
// every /proc/PID/fd. Processes we may not look into (another user's, unless we are root) are
// not seen. Our own process does not count.
std::optional<pid_t> OtherHolderOf(dev_t rdev);

// The UUCP lock of one device: LCK..NAME in the lock folders (/var/lock, /run/lock), holding the
// owner's PID. Taken while the port is open, given back when this goes.
class TUucpLock {
 public:
  TUucpLock() = default;
  ~TUucpLock() { Release(); }
  TUucpLock(TUucpLock&& other) noexcept;
  TUucpLock& operator=(TUucpLock&& other) noexcept;
  TUucpLock(const TUucpLock&) = delete;
  TUucpLock& operator=(const TUucpLock&) = delete;

  // Takes the lock of the device `typed` names. A lock file of a live process (another name
  // for the device counts: the name as typed, or the device's own under /dev) throws TIoError
  // EBUSY naming it; a stale one is removed. Where no lock folder lets us write, the port is
  // used without a lock file of ours, as the other programs do.
  static TUucpLock Take(const std::string& typed);
  void Release() noexcept;

  // Where lock files are looked for and made; the first folder that takes one holds ours.
  static void SetFolders(std::vector<std::string> folders);  // for tests
  static std::vector<std::string> Folders();

 private:
  std::string file_;  // ours; empty when none was made
};
