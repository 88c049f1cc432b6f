#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// Keeping out of a serial device that another program uses, the ways other serial programs
// (minicom, picocom, fuser) look for one. None of this opens the device.

// "picocom (PID 4242)": a process by its program's file name, from its command line.
std::string ProcessName(pid_t pid);

// Another process that has the character device `rdev` open, found as fuser finds it: through
// every /proc/PID/fd. A process that also holds the master of the pseudo-terminal `rdev` is the
// pair's maker (socat, a virtual printer), not a user of its slave, and does not count.
// Processes we may not look into (another user's, unless we are root) are not seen. Our own
// process does not count.
std::optional<pid_t> OtherHolderOf(dev_t rdev);
// Whether this process has `rdev` open on a descriptor other than `except`.
bool SelfHolds(dev_t rdev, int except);

// What a UUCP lock file says of its owner. Only a regular file of a few bytes is read, never
// followed through a link and never waited on: anyone may put anything in /run/lock.
struct TLockFile {
  enum class TKind {
    None,     // no such file
    Owner,    // holds `pid`
    Unknown,  // something else: nobody can tell whose it is
  };
  TKind kind = TKind::None;
  pid_t pid = 0;
  std::string what;  // for Unknown: "a FIFO", "empty", ...
  dev_t dev = 0;     // the file read, so that it is not mistaken for one made since
  ino_t ino = 0;
};
TLockFile ReadLockFile(const std::string& path);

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
  // EBUSY naming it; one whose owner cannot be read throws EBUSY naming the file, which stays;
  // one whose process no longer exists is removed, and Notes() says so. Where no lock folder
  // lets us write, the port is used without a lock file of ours, as the other programs do.
  static TUucpLock Take(const std::string& typed);
  void Release() noexcept;
  // What taking the lock did beyond taking it: "Removed /run/lock/LCK..ttyUSB0, left by PID
  // 4242, which has ended".
  const std::vector<std::string>& Notes() const { return notes_; }

  // Where lock files are looked for and made; the first folder that takes one holds ours.
  static void SetFolders(std::vector<std::string> folders);  // for tests
  static std::vector<std::string> Folders();

 private:
  std::string file_;  // ours; empty when none was made
  std::vector<std::string> notes_;
};
