#include "Comm.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "CommTermios.h"
#include "UniqueFd.h"

namespace {

using TBlock = std::vector<char>;

enum class TWriteOutcome { Drained, WouldBlock, Failed };

// Writes pending blocks in order, several per call, until all are out or the device would block.
// `offset` is how much of the front block is already out; `written` grows by every byte sent.
TWriteOutcome WritePending(int fd, std::deque<TBlock>& pending, std::size_t& offset,
                           std::size_t& written) {
  constexpr std::size_t kMaxIov = 64;
  while (!pending.empty()) {
    std::array<iovec, kMaxIov> iov{};
    std::size_t count = 0;
    for (auto it = pending.begin(); it != pending.end() && count < kMaxIov; ++it, ++count) {
      const std::size_t skip = count == 0 ? offset : 0;
      iov[count] = {it->data() + skip, it->size() - skip};
    }
    const ssize_t rc = ::writev(fd, iov.data(), static_cast<int>(count));
    if (rc < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return TWriteOutcome::WouldBlock;
      return TWriteOutcome::Failed;
    }
    if (rc == 0) return TWriteOutcome::WouldBlock;
    auto left = static_cast<std::size_t>(rc);
    written += left;
    while (left > 0) {
      const std::size_t rest = pending.front().size() - offset;
      if (left < rest) {
        offset += left;
        left = 0;
      } else {
        left -= rest;
        offset = 0;
        pending.pop_front();
      }
    }
  }
  return TWriteOutcome::Drained;
}

// Gives the device back: unsent output dropped first (close() would wait for a slow line to
// drain it), then the exclusive mode and the lock. Errors before close() only mean the device is
// going away, which closing handles. Returns close()'s errno.
int Release(TUniqueFd& fd) {
  if (!fd) return 0;
  ::tcflush(fd.Get(), TCOFLUSH);
  ::ioctl(fd.Get(), TIOCNXCL);
  ::flock(fd.Get(), LOCK_UN);
  return fd.Reset();
}

void Wake(const TUniqueFd& wake) {
  const std::uint64_t one = 1;
  // Only fails when the counter is saturated, and then the thread is awake anyway.
  [[maybe_unused]] const ssize_t rc = ::write(wake.Get(), &one, sizeof one);
}

}  // namespace

struct TComm::TImpl {
  // One open of the port. The device and the wake-up descriptor belong to the I/O thread while
  // it runs; the fields marked "guarded" only change under TImpl::mutex.
  struct TSession {
    TUniqueFd fd;
    TUniqueFd wake;
    std::deque<TBlock> queue;  // guarded
    std::size_t queued = 0;    // guarded: bytes accepted and not yet written
    bool idle = false;         // guarded: the thread sleeps without anything to write
    bool stop = false;         // guarded
    bool failed = false;       // guarded: the device failed, the thread has released it
    std::jthread thread;       // last, so it is joined before the rest goes away
  };

  std::mutex mutex;
  std::unique_ptr<TSession> session;  // guarded

  void Run(TSession& s);
};

void TComm::TImpl::Run(TSession& s) {
  const int fd = s.fd.Get();
  std::deque<TBlock> pending;
  std::size_t offset = 0;
  std::size_t written = 0;
  std::array<char, 4096> sink{};
  for (;;) {
    {
      std::lock_guard lock(mutex);
      s.queued -= written;
      written = 0;
      if (s.stop) return;
      if (pending.empty()) {
        pending.swap(s.queue);
      } else {
        for (TBlock& block : s.queue) pending.push_back(std::move(block));
        s.queue.clear();
      }
      s.idle = pending.empty();
    }
    if (!pending.empty()) {
      const TWriteOutcome outcome = WritePending(fd, pending, offset, written);
      if (outcome == TWriteOutcome::Failed) break;
      if (outcome == TWriteOutcome::Drained) continue;
    }
    std::array<pollfd, 2> fds{
        {{fd, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0},
         {s.wake.Get(), POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t rc = ::read(s.wake.Get(), &count, sizeof count);
    }
    // A hung-up terminal (USB adapter pulled, pty master closed) reports POLLHUP or POLLERR.
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) break;
    if (fds[0].revents & POLLIN) {
      // Whatever the printer sends back is read and dropped.
      ssize_t rc = 0;
      while ((rc = ::read(fd, sink.data(), sink.size())) > 0) {
      }
      if (rc == 0 || (errno != EAGAIN && errno != EINTR)) break;
    }
  }
  // The device failed: give it back at once so that a replugged adapter gets its old name again.
  {
    std::lock_guard lock(mutex);
    s.failed = true;
    s.queue.clear();
    s.queued = 0;
  }
  Release(s.fd);
}

TComm::TComm() : impl_(std::make_unique<TImpl>()) {}

TComm::~TComm() {
  try {
    Close();
  } catch (const TIoError&) {
    // The port is released either way; a destructor has nobody to tell.
  }
}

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
  const std::string path = ComDevicePath(CommName);
  s->fd = TUniqueFd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!s->fd) throw TIoError(errno, "cannot open " + path);
  const int fd = s->fd.Get();
  // The chooser opens every prefix of a typed name, and "tty" is one of "ttyUSB0": never take
  // over the terminal the program was started from.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(5, 0)) {
    throw TIoError(ENOTTY, path + " is the controlling terminal, not a serial port");
  }
  const TTermios2 current = GetTermios2(fd);  // ENOTTY: not a terminal
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno == EWOULDBLOCK ? EBUSY : errno;
    throw TIoError(err, path + " is in use");
  }
  if (::ioctl(fd, TIOCEXCL) != 0) throw TIoError(errno, "cannot take " + path + " exclusively");
  try {
    SetTermios2(fd, CommTermios(*this, current));

    int raise = 0;
    int lower = 0;
    (DtrControl == TDtrControl::DtrDisable ? lower : raise) |= TIOCM_DTR;
    (RtsControl == TRtsControl::RtsDisable ? lower : raise) |= TIOCM_RTS;
    for (auto [request, lines] : {std::pair{TIOCMBIS, raise}, std::pair{TIOCMBIC, lower}}) {
      // Ports without modem lines (pseudo-terminals, USB gadgets) refuse these; that is fine.
      if (lines != 0 && ::ioctl(fd, request, &lines) != 0 && errno != ENOTTY && errno != EINVAL) {
        throw TIoError(errno, "cannot set the modem lines of " + path);
      }
    }

    s->wake = TUniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!s->wake) throw TIoError(errno, "cannot create the wake-up event");
    try {
      s->thread = std::jthread([impl = impl_.get(), session = s.get()] { impl->Run(*session); });
    } catch (const std::system_error& e) {
      throw TIoError(e.code().value(), "cannot start the port's I/O thread");
    }
  } catch (...) {
    Release(s->fd);  // the exclusive mode too, which outlives our descriptor if others hold one
    throw;
  }
  std::lock_guard lock(impl_->mutex);
  impl_->session = std::move(s);
}

void TComm::Close() {
  std::unique_ptr<TImpl::TSession> s;
  {
    std::lock_guard lock(impl_->mutex);
    s = std::move(impl_->session);
    if (!s) return;
    s->stop = true;
    Wake(s->wake);
  }
  s->thread.join();
  // Already released if the device failed.
  if (const int err = Release(s->fd); err != 0) throw TIoError(err, "closing the port failed");
}

bool TComm::Write(const char* bytes, std::size_t length) {
  if (length == 0 || bytes == nullptr || length > kQueueLimit) return false;
  const auto fits = [&](const TImpl::TSession* s) {
    return s != nullptr && !s->failed && length <= kQueueLimit - s->queued;
  };
  {
    std::lock_guard lock(impl_->mutex);
    if (!fits(impl_->session.get())) return false;
  }
  try {
    TBlock block(bytes, bytes + length);
    std::lock_guard lock(impl_->mutex);
    TImpl::TSession* s = impl_->session.get();
    if (!fits(s)) return false;
    s->queue.push_back(std::move(block));
    s->queued += length;
    if (s->idle) {
      s->idle = false;
      Wake(s->wake);
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool TComm::IsOpen() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->session && !impl_->session->failed;
}

std::string ComDevicePath(const std::string& name) {
  const auto upper = [](char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  };
  const bool com = name.size() > 3 && upper(name[0]) == 'C' && upper(name[1]) == 'O' &&
                   upper(name[2]) == 'M' && name.size() <= 3 + 9 && name[3] != '0';
  bool digits = com;
  for (std::size_t i = 3; digits && i < name.size(); ++i) {
    digits = std::isdigit(static_cast<unsigned char>(name[i])) != 0;
  }
  if (digits) return "/dev/ttyS" + std::to_string(std::stol(name.substr(3)) - 1);
  if (name.find('/') == std::string::npos) return "/dev/" + name;
  return name;
}
