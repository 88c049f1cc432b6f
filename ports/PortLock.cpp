#include "PortLock.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "IoError.h"
#include "TtyKind.h"
#include "UniqueFd.h"

namespace {

using TDir = std::unique_ptr<DIR, int (*)(DIR*)>;

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
}

// Small files of /proc, whole; empty when unreadable.
std::string ReadSmall(const std::string& path) {
  TUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return {};
  char text[128];
  const ssize_t n = ::read(fd.Get(), text, sizeof text);
  return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

// A lock file is a PID and a newline; minicom adds its name and the user's on the same line.
constexpr std::size_t kMaxLockSize = 128;
// The kernel's PID_MAX_LIMIT: a binary PID never reaches the high bytes that ASCII fills.
constexpr long kMaxPid = 4 * 1024 * 1024;

// "      4242\n", "301\n", "1865", "      4242 minicom root\n": spaces, the PID, then nothing,
// or a space and one line of printable text; a newline may end it.
std::optional<pid_t> AsciiPid(std::string_view text) {
  std::size_t i = text.find_first_not_of(' ');
  if (i == std::string_view::npos) return std::nullopt;
  const std::size_t digits = i;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0) ++i;
  if (i == digits || i - digits > 10) return std::nullopt;
  const long pid = std::strtol(std::string(text.substr(digits, i - digits)).c_str(), nullptr, 10);
  std::string_view rest = text.substr(i);
  if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  if (!rest.empty() && (rest.front() != ' ' || !std::all_of(rest.begin(), rest.end(), [](char c) {
                          return c >= 0x20 && c < 0x7f;
                        })))
    return std::nullopt;
  if (pid <= 0 || pid > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(pid);
}

const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

std::mutex foldersMutex;
std::vector<std::string> folders{"/var/lock", "/run/lock"};

// The names a lock file of this device may carry: the device's own below /dev (LCK..ttyUSB0,
// LCK..pts_3, as lockdev spells a subfolder) and the last part of the name as typed (picocom
// given a /dev/serial/by-id path).
std::vector<std::string> LockNames(const std::string& typed) {
  std::vector<std::string> names;
  const auto add = [&](std::string name) {
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
      names.push_back(std::move(name));
  };
  char real[PATH_MAX];
  if (::realpath(typed.c_str(), real) != nullptr) {
    std::string own = real;
    if (own.rfind("/dev/", 0) == 0) {
      own.erase(0, 5);
      std::replace(own.begin(), own.end(), '/', '_');
    } else {
      own.erase(0, own.rfind('/') + 1);
    }
    add(own);
  }
  add(typed.substr(typed.rfind('/') + 1));
  return names;
}

pid_t LockOwner(const std::string& file) {
  const TLockFile lock = ReadLockFile(file);
  return lock.kind == TLockFile::TKind::Owner ? lock.pid : 0;
}

// Only a PID that does not exist is dead: EPERM is another user's live process, and any other
// failure tells nothing.
bool IsGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The lock being written, removed when the take is done with it, thrown out or not.
struct TTempFile {
  explicit TTempFile(std::string name) : path(std::move(name)) {}
  ~TTempFile() { ::unlink(path.c_str()); }
  TTempFile(const TTempFile&) = delete;
  TTempFile& operator=(const TTempFile&) = delete;
  std::string path;
};
std::atomic<std::uint64_t> tempCount{0};  // the takes of this process so far

}  // namespace

std::string ProcessName(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  // The program's file name from the first word of its command line: the kernel's own name
  // (comm) is cut to 15 characters, "vantrel-print-d". A process without one (a kernel thread,
  // a zombie) or one that rewrote it to nothing keeps its kernel name.
  std::string name;
  {
    TUniqueFd fd(::open((proc + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    char text[4096];
    const ssize_t n = fd ? ::read(fd.Get(), text, sizeof text) : -1;
    if (n > 0) {
      name.assign(text, ::strnlen(text, static_cast<std::size_t>(n)));
      if (const auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
    }
  }
  if (name.empty()) {
    name = ReadSmall(proc + "/comm");
    while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
  }
  if (name.empty()) name = "a program";
  return name + " (PID " + std::to_string(pid) + ")";
}

namespace {

// Whether the descriptor `fd` of process `pidDir` (/proc/PID) is the master of the pty slave
// `rdev`: its fdinfo names the slave's index.
bool IsMasterOf(const std::string& pidDir, const char* fd, dev_t rdev) {
  const std::string info = ReadSmall(pidDir + "/fdinfo/" + fd);
  const std::size_t at = info.find("tty-index:");
  if (at == std::string::npos) return false;
  const long index = std::strtol(info.c_str() + at + 10, nullptr, 10);
  return index == static_cast<long>((major(rdev) - 136) * 256 + minor(rdev));
}

// Whether process `pidDir` has `rdev` open (other than on `except`, -1 for none) without being
// the maker of its pseudo-terminal pair.
bool Holds(const std::string& pidDir, dev_t rdev, int except) {
  const std::string fdPath = pidDir + "/fd";
  const TDir fds(::opendir(fdPath.c_str()), ::closedir);
  if (!fds) return false;  // gone, or not ours to look into
  const int dirFd = ::dirfd(fds.get());
  bool holds = false;
  std::vector<std::string> masters;  // /dev/ptmx descriptors: some may be this pair's
  while (const dirent* fd = ::readdir(fds.get())) {
    if (fd->d_name[0] == '.') continue;
    if (except >= 0 && std::strtol(fd->d_name, nullptr, 10) == except) continue;
    struct stat st {};
    // Follows the link to the open file itself.
    if (::fstatat(dirFd, fd->d_name, &st, 0) != 0 || !S_ISCHR(st.st_mode)) continue;
    if (st.st_rdev == rdev) holds = true;
    if (IsPtyMultiplexer(st.st_rdev)) masters.emplace_back(fd->d_name);
  }
  if (!holds || PtyEndOf(rdev) != TPtyEnd::Unix98Slave) return holds;
  return std::none_of(masters.begin(), masters.end(),
                      [&](const std::string& fd) { return IsMasterOf(pidDir, fd.c_str(), rdev); });
}

}  // namespace

std::optional<pid_t> OtherHolderOf(dev_t rdev) {
  const TDir proc(::opendir("/proc"), ::closedir);
  if (!proc) return std::nullopt;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(proc.get())) {
    if (!AllDigits(entry->d_name)) continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
    if (pid == self) continue;
    if (Holds("/proc/" + std::string(entry->d_name), rdev, -1)) return pid;
  }
  return std::nullopt;
}

bool SelfHolds(dev_t rdev, int except) {
  const TDir fds(::opendir("/proc/self/fd"), ::closedir);
  if (!fds) return false;
  const int dirFd = ::dirfd(fds.get());
  while (const dirent* fd = ::readdir(fds.get())) {
    if (fd->d_name[0] == '.' || std::strtol(fd->d_name, nullptr, 10) == except ||
        std::strtol(fd->d_name, nullptr, 10) == dirFd)
      continue;
    struct stat st {};
    if (::fstatat(dirFd, fd->d_name, &st, 0) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev)
      return true;
  }
  return false;
}

TLockFile ReadLockFile(const std::string& path) {
  TLockFile lock;
  struct stat named {};
  // A folder we may not look into shows no lock, as to every other serial program.
  if (::lstat(path.c_str(), &named) != 0) return lock;
  lock.kind = TLockFile::TKind::Unknown;
  lock.dev = named.st_dev;
  lock.ino = named.st_ino;
  if (!S_ISREG(named.st_mode)) {
    lock.what = KindOf(named.st_mode);
    return lock;
  }
  // Replaced since the look: O_NONBLOCK keeps a FIFO from waiting for a writer, O_NOFOLLOW
  // keeps us in the folder; what was opened must be what was looked at.
  TUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (!fd || ::fstat(fd.Get(), &st) != 0) {
    if (errno == ENOENT) return TLockFile{};  // removed in between
    lock.what = errno == ELOOP ? "a symbolic link" : "unreadable";
    return lock;
  }
  if (!S_ISREG(st.st_mode) || st.st_dev != named.st_dev || st.st_ino != named.st_ino) {
    lock.what = S_ISREG(st.st_mode) ? "changing" : KindOf(st.st_mode);
    return lock;
  }
  if (st.st_size > static_cast<off_t>(kMaxLockSize)) {
    lock.what = "too large";
    return lock;
  }
  char text[kMaxLockSize + 1];
  const ssize_t n = ::read(fd.Get(), text, sizeof text);
  if (n < 0) {
    lock.what = "unreadable";
    return lock;
  }
  if (n == 0) {
    // Perhaps being written just now: whose it is cannot be told yet.
    lock.what = "empty";
    return lock;
  }
  if (n > static_cast<ssize_t>(kMaxLockSize)) {
    lock.what = "too large";
    return lock;
  }
  const std::string_view bytes(text, static_cast<std::size_t>(n));
  if (const std::optional<pid_t> pid = AsciiPid(bytes)) {
    lock.kind = TLockFile::TKind::Owner;
    lock.pid = *pid;
    return lock;
  }
  if (bytes.size() == sizeof(std::int32_t)) {
    std::int32_t binary = 0;
    std::memcpy(&binary, bytes.data(), sizeof binary);
    if (binary > 0 && binary <= kMaxPid) {
      lock.kind = TLockFile::TKind::Owner;
      lock.pid = binary;
      return lock;
    }
  }
  lock.what = "no PID in it";
  return lock;
}

TUucpLock::TUucpLock(TUucpLock&& other) noexcept
    : file_(std::exchange(other.file_, {})), notes_(std::exchange(other.notes_, {})) {}

TUucpLock& TUucpLock::operator=(TUucpLock&& other) noexcept {
  if (this != &other) {
    Release();
    file_ = std::exchange(other.file_, {});
    notes_ = std::exchange(other.notes_, {});
  }
  return *this;
}

void TUucpLock::Release() noexcept {
  if (file_.empty()) return;
  // Only while it is still ours: someone may have removed it and taken the name since.
  if (LockOwner(file_) == ::getpid()) ::unlink(file_.c_str());
  file_.clear();
}

void TUucpLock::SetFolders(std::vector<std::string> list) {
  std::lock_guard lock(foldersMutex);
  folders = std::move(list);
}

std::vector<std::string> TUucpLock::Folders() {
  std::lock_guard lock(foldersMutex);
  return folders;
}

TUucpLock TUucpLock::Take(const std::string& typed) {
  const std::vector<std::string> names = LockNames(typed);
  std::vector<std::string> places;  // each folder once: /var/lock is mostly /run/lock
  std::vector<std::pair<dev_t, ino_t>> seen;
  for (const std::string& folder : Folders()) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (std::find(seen.begin(), seen.end(), std::pair{st.st_dev, st.st_ino}) != seen.end())
      continue;
    seen.emplace_back(st.st_dev, st.st_ino);
    places.push_back(folder);
  }

  TUucpLock lock;
  const pid_t self = ::getpid();
  const auto checkFree = [&] {
    for (const std::string& folder : places) {
      for (const std::string& name : names) {
        const std::string file = folder + "/LCK.." + name;
        const TLockFile found = ReadLockFile(file);
        switch (found.kind) {
          case TLockFile::TKind::None:
            continue;
          case TLockFile::TKind::Unknown:
            throw TIoError(EBUSY, file + " locks " + typed + ": " + found.what,
                           TIoError::TCause::LockUnknown, file);
          case TLockFile::TKind::Owner:
            break;
        }
        if (found.pid == self) continue;
        if (!IsGone(found.pid)) {
          throw TIoError(EBUSY, typed + " is locked by " + file, TIoError::TCause::LockedBy,
                         ProcessName(found.pid));
        }
        // Left by a program that ended without removing it; only that very file goes.
        struct stat now {};
        if (::lstat(file.c_str(), &now) == 0 && now.st_dev == found.dev &&
            now.st_ino == found.ino && ::unlink(file.c_str()) == 0) {
          lock.notes_.push_back("Removed " + file + ", left by PID " + std::to_string(found.pid) +
                                ", which has ended");
        }
      }
    }
  };
  checkFree();
  if (places.empty() || names.empty()) return lock;
  char text[16];
  const int length = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(self));
  for (const std::string& folder : places) {
    // Written whole under a name of its own, then linked into place: nobody ever reads a lock
    // of ours half written. The name is this take's alone, as our other ports may be taking
    // theirs in the same folder at this moment, and it goes however the take ends.
    const TTempFile temp(folder + "/LTMP." + std::to_string(self) + "." +
                         std::to_string(tempCount.fetch_add(1) + 1));
    ::unlink(temp.path.c_str());  // left by an earlier process that had our PID
    TUniqueFd fd(
        ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) continue;  // not ours to write: try the next folder
    const bool written = ::write(fd.Get(), text, static_cast<std::size_t>(length)) == length;
    if (fd.Reset() != 0 || !written) continue;
    const std::string file = folder + "/LCK.." + names.front();
    bool linked = ::link(temp.path.c_str(), file.c_str()) == 0;
    if (!linked && errno == EEXIST) {
      checkFree();  // made just now by another program, or stale: gone now if it was
      linked = ::link(temp.path.c_str(), file.c_str()) == 0;
    }
    if (linked) {
      lock.file_ = file;
      break;
    }
  }
  return lock;
}
