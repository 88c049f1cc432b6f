#include "PortLock.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "IoError.h"
#include "UniqueFd.h"

namespace {

using TDir = std::unique_ptr<DIR, int (*)(DIR*)>;

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
}

// Small files of /proc and of lock folders, whole; empty when unreadable.
std::string ReadSmall(const std::string& path) {
  TUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return {};
  char text[128];
  const ssize_t n = ::read(fd.Get(), text, sizeof text);
  return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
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

// The PID a lock file holds: ASCII (HDB, as minicom and picocom write it) or the old binary
// int; 0 when it holds none.
pid_t LockOwner(const std::string& file) {
  const std::string text = ReadSmall(file);
  if (text.size() == sizeof(int)) {
    int binary = 0;
    std::memcpy(&binary, text.data(), sizeof binary);
    if (binary > 0) return binary;
  }
  const long pid = std::strtol(text.c_str(), nullptr, 10);
  return pid > 0 && pid <= INT_MAX ? static_cast<pid_t>(pid) : 0;
}

bool IsAlive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

bool IsPtyMultiplexer(dev_t rdev) { return rdev == makedev(5, 2); }

std::string ProcessName(pid_t pid) {
  std::string comm = ReadSmall("/proc/" + std::to_string(pid) + "/comm");
  while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) comm.pop_back();
  if (comm.empty()) comm = "a program";
  return comm + " (PID " + std::to_string(pid) + ")";
}

std::optional<pid_t> OtherHolderOf(dev_t rdev) {
  const TDir proc(::opendir("/proc"), ::closedir);
  if (!proc) return std::nullopt;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(proc.get())) {
    if (!AllDigits(entry->d_name)) continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
    if (pid == self) continue;
    const std::string fdPath = "/proc/" + std::string(entry->d_name) + "/fd";
    const TDir fds(::opendir(fdPath.c_str()), ::closedir);
    if (!fds) continue;  // gone, or not ours to look into
    const int dirFd = ::dirfd(fds.get());
    while (const dirent* fd = ::readdir(fds.get())) {
      if (fd->d_name[0] == '.') continue;
      struct stat st {};
      // Follows the link to the open file itself.
      if (::fstatat(dirFd, fd->d_name, &st, 0) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev)
        return pid;
    }
  }
  return std::nullopt;
}

TUucpLock::TUucpLock(TUucpLock&& other) noexcept : file_(std::exchange(other.file_, {})) {}

TUucpLock& TUucpLock::operator=(TUucpLock&& other) noexcept {
  if (this != &other) {
    Release();
    file_ = std::exchange(other.file_, {});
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

  const pid_t self = ::getpid();
  const auto checkFree = [&] {
    for (const std::string& folder : places) {
      for (const std::string& name : names) {
        const std::string file = folder + "/LCK.." + name;
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0) continue;
        const pid_t owner = LockOwner(file);
        if (owner == self) continue;
        if (owner > 0 && IsAlive(owner)) {
          throw TIoError(EBUSY, typed + " is locked by " + file, TIoError::TCause::LockedBy,
                         ProcessName(owner));
        }
        // Left by a program that ended without removing it.
        ::unlink(file.c_str());
      }
    }
  };
  checkFree();
  TUucpLock lock;
  if (places.empty() || names.empty()) return lock;
  for (const std::string& folder : places) {
    const std::string file = folder + "/LCK.." + names.front();
    TUniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) {
      if (errno != EEXIST) continue;  // not ours to write: try the next folder
      checkFree();                    // made just now by another program
      continue;
    }
    char text[16];
    const int n = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(self));
    const bool written = ::write(fd.Get(), text, static_cast<std::size_t>(n)) == n;
    if (fd.Reset() != 0 || !written) {
      ::unlink(file.c_str());
      continue;
    }
    lock.file_ = file;
    break;
  }
  return lock;
}
