/*
 * Cancellation works through a stop_source flag and, when one could be made, a nonblocking
 * eventfd. Cancel() sets the flag and bumps the eventfd. WaitForFd polls the caller's descriptor
 * beside that eventfd in slices no longer than the time left, and checks the flag before each
 * slice, so a cancel is seen on the next pass. Without an eventfd, slices are capped at
 * kCancelCheck so the flag is still read every 20 ms.
 */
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

}  // namespace

// When eventfd() fails, fd_ holds -1 and Fd() reports that. Ids start at 1 and rise by one per
// TCancel across all threads.
TCancel::TCancel() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  static std::atomic<std::uint64_t> ids{0};
  id_ = ++ids;
}

void TCancel::Cancel() noexcept {
  source_.request_stop();
  if (fd_) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd_.Get(), &one, sizeof one);  // full: already set
  }
}

void ThrowIoError(int err, const std::string& what) { throw TIoError(err, what); }

void ThrowIfCancelled(const TCancel* cancel, const std::string& what) {
  if (cancel != nullptr && cancel->Cancelled()) ThrowIoError(ECANCELED, "wait on " + what);
}

short WaitForFd(int fd, short events, TWaitClock::time_point until, const std::string& what,
                const TCancel* cancel) {
  const int cancelFd = cancel != nullptr ? cancel->Fd() : -1;
  for (;;) {
    ThrowIfCancelled(cancel, what);
    const auto now = TWaitClock::now();
    if (now >= until) return 0;
    // Rounded up so a remaining 0.3 ms polls for 1 ms instead of 0, which would spin until the
    // deadline.
    auto slice = std::chrono::ceil<milliseconds>(until - now);
    if (cancel != nullptr && cancelFd < 0) slice = std::min(slice, kCancelCheck);
    // The switch's eventfd stays readable once cancelled: the flag check above then decides.
    pollfd fds[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
    const int n =
        ::poll(fds, 2, static_cast<int>(std::min<milliseconds::rep>(slice.count(), INT_MAX)));
    if (n < 0) {
      const int err = errno;
      // After an interrupt the loop recomputes the time left from the clock, so the deadline does
      // not stretch.
      if (err == EINTR) continue;
      ThrowIoError(err, "poll " + what);
    }
    if (fds[1].revents != 0) continue;
    if (fds[0].revents != 0) return fds[0].revents;
  }
}
