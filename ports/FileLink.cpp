// The writer's way to a name in the file system: a regular file (made where allowed, cut only
// under the lock), a printer device or a FIFO, each opened non-blocking and locked against a
// second writer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "LptWriter.h"
#include "TtyKind.h"
#include "WriterParts.h"

int OpenRetrying(const char* path, int flags) {
  for (;;) {
    const int fd = ::open(path, flags, 0666);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

namespace {

// Where the folder `fd` really is, all links resolved; empty when that cannot be told.
std::string RealPathOf(int fd, const std::string& folder) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buf)
    return std::string(buf, static_cast<std::size_t>(n));
  if (::realpath(folder.c_str(), buf) != nullptr) return buf;  // no /proc
  return {};
}

bool IsUnderDev(const std::string& real) { return real == "/dev" || real.rfind("/dev/", 0) == 0; }

// Opens an existing object for writing, or creates a regular file when allowed. A missing name
// under /dev (a printer unplugged) is a failed open, never a file that would take the device
// node's place; O_EXCL also keeps a dangling symlink from creating its target there.
TUniqueFd OpenOrCreate(const std::string& path, bool mayCreate) {
  const int flags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  for (int attempt = 0;; ++attempt) {
    // A FIFO without a reader fails here with ENXIO instead of waiting for one.
    TUniqueFd fd(OpenRetrying(path.c_str(), flags));
    if (fd) return fd;
    const int err = errno;
    if (err != ENOENT || !mayCreate) Throw(err, "open " + path);
    // Someone else's file or a dangling symlink appeared where none was: report it as missing.
    if (attempt > 0) Throw(ENOENT, "open " + path);

    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    TUniqueFd dir(OpenRetrying(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
      // A missing folder under /dev is a device that is not there (no USB printer yet).
      const int dirErr = errno;
      if ((dirErr == ENOENT || dirErr == ENOTDIR) && !IsUnderDev(folder))
        throw TIoError(ENOENT, "open " + path, TIoError::TCause::Folder);
      Throw(ENOENT, "open " + path);
    }
    if (base.empty()) Throw(ENOENT, "open " + path);
    const std::string real = RealPathOf(dir.Get(), folder);
    if (real.empty() || IsUnderDev(real)) Throw(ENOENT, "open " + path);
    do {
      fd = TUniqueFd(::openat(dir.Get(), base.c_str(), flags | O_CREAT | O_EXCL, 0666));
    } while (!fd && errno == EINTR);
    if (fd) return fd;
    const int createErr = errno;
    if (createErr != EEXIST) Throw(createErr, "create " + path);
  }
}

}  // namespace

void TLptWriter::OpenPath(std::string_view name, bool mayCreate) {
  const std::optional<std::string> device = LptDevice(name);
  const std::string path = device ? *device : std::string(name);
  // /dev/ptmx would make a new pseudo-terminal at the open.
  if (struct stat named{}; ::stat(path.c_str(), &named) == 0 && S_ISCHR(named.st_mode) &&
                           IsPtyMultiplexer(named.st_rdev)) {
    throw TIoError(EINVAL, path + " is the pseudo-terminal multiplexer",
                   TIoError::TCause::PtyMultiplexer);
  }

  // The open does not truncate: that waits until the lock shows no other writer holds the
  // object.
  TUniqueFd fd = OpenOrCreate(path, mayCreate && !device);

  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) {
    const int err = errno;
    Throw(err, "stat " + path);
  }
  if (S_ISREG(st.st_mode)) {
    kind_ = TKind::File;
  } else if (S_ISCHR(st.st_mode)) {
    // A terminal would turn the job's LF into CR LF, and may be someone's session: the serial
    // chooser is the way to a serial port. Opening it with O_NOCTTY changed nothing.
    if (::isatty(fd.Get()) != 0) {
      throw TIoError(EINVAL, path + " is a terminal", TIoError::TCause::SerialPort);
    }
    kind_ = TKind::Device;
  } else if (S_ISFIFO(st.st_mode)) {
    kind_ = TKind::Fifo;
  } else {
    Throw(EINVAL, path + " is neither a file, a character device nor a FIFO");
  }

  // An open-file-description lock, unlike a classic POSIX lock, also keeps out a second writer
  // in this process (a job while the worker prints). Readers take no lock and are not blocked.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file, however long it grows
  if (::fcntl(fd.Get(), F_OFD_SETLK, &lock) != 0) {
    const int err = errno;
    if (err == EAGAIN || err == EACCES) Throw(EBUSY, path + " is in use by another writer");
    Throw(err, "lock " + path);
  }
  // Only a file that has content is cut (looked at under the lock): ext4 starts writing back a
  // file cut to zero when it is closed, which would slow every job into a new file.
  if (kind_ == TKind::File) {
    struct stat now {};
    if (::fstat(fd.Get(), &now) != 0 || (now.st_size > 0 && ::ftruncate(fd.Get(), 0) != 0)) {
      const int err = errno;
      Throw(err, "truncate " + path);
    }
  }
  path_ = path;
  fd_ = std::move(fd);
}
