#include "PortWait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "IoError.h"

namespace {

using std::chrono::milliseconds;

// Without an eventfd, waits look at the cancel flag this often.
constexpr milliseconds kCancelCheck{20};
// A waiting job on the UI thread lets the window paint this often: one frame.
constexpr milliseconds kProgressSlice{16};

// Process-wide cancel state. The eventfd wakes every poll at once; it stays open for the life of
// the process because detached workers may still be waiting in it while the program exits.
struct TCancelState {
  std::atomic<bool> cancelled{false};
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // -1: waits fall back to kCancelCheck
};

TCancelState& CancelState() {
  static TCancelState state;  // nothing closes its eventfd, see above
  return state;
}

}  // namespace

void ThrowIoError(int err, const std::string& what) { throw TIoError(err, what); }

void ThrowIfWaitsCancelled(const std::string& what) {
  if (CancelState().cancelled.load(std::memory_order_acquire))
    ThrowIoError(ECANCELED, "wait on " + what);
}

short WaitForFd(int fd, short events, TWaitClock::time_point until, const std::string& what,
                const TProgress& progress) {
  TCancelState& cancel = CancelState();
  for (;;) {
    ThrowIfWaitsCancelled(what);
    const auto now = TWaitClock::now();
    if (now >= until) return 0;
    auto slice = std::chrono::ceil<milliseconds>(until - now);
    if (cancel.fd < 0) slice = std::min(slice, kCancelCheck);
    if (progress) slice = std::min(slice, kProgressSlice);
    pollfd fds[2] = {{fd, events, 0}, {cancel.fd, POLLIN, 0}};
    const int n =
        ::poll(fds, 2, static_cast<int>(std::min<milliseconds::rep>(slice.count(), INT_MAX)));
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      ThrowIoError(err, "poll " + what);
    }
    // Also when the device is ready: a printer that takes a little at a time waits here often.
    if (progress) progress();
    if (fds[1].revents != 0) continue;  // the flag check above decides
    if (fds[0].revents != 0) return fds[0].revents;
  }
}

void CancelWaits() {
  TCancelState& cancel = CancelState();
  cancel.cancelled.store(true, std::memory_order_release);
  if (cancel.fd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(cancel.fd, &one, sizeof one);  // full: already set
  }
}

void ResetWaits() {
  TCancelState& cancel = CancelState();
  if (cancel.fd >= 0) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(cancel.fd, &count, sizeof count);  // EAGAIN: clear
  }
  // Cleared after the eventfd, so no waiter sees it readable with the flag already down.
  cancel.cancelled.store(false, std::memory_order_release);
}
