// The writer's FIFO: a byte is delivered once the FIFO's reader read it, and what it did not
// read when a job fails is read back out. A network printer's bytes are counted the same way,
// as its TCP stack acknowledges them.
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "LinkPolicy.h"
#include "LptWriter.h"
#include "WriterParts.h"

using Clock = TWriterClock;

bool TLptWriter::TakenLater() const { return kind_ == TKind::Socket || kind_ == TKind::Fifo; }
std::size_t TLptWriter::NotTaken() const {
  // SIOCOUTQ: sent and not yet acknowledged by the printer's TCP stack. FIONREAD on a FIFO:
  // written and not yet read, asked of either end.
  int left = 0;
  const unsigned long request = kind_ == TKind::Socket ? SIOCOUTQ : FIONREAD;
  if (::ioctl(fd_.Get(), request, &left) != 0) return 0;
  return static_cast<std::size_t>(std::max(left, 0));
}
void TLptWriter::NoteTaken() {
  if (!TakenLater()) return;
  const std::uint64_t taken = written_ - std::min<std::uint64_t>(written_, NotTaken());
  if (taken > taken_) {
    taken_ = taken;
    progressAt_ = Clock::now();
  }
}
// A network printer has it all once its TCP stack acknowledged every byte; a FIFO once its
// reader read them. Waits for that, failing when the reader takes nothing for the time-out.
void TLptWriter::WaitTaken() {
  std::chrono::microseconds look{50};
  for (;;) {
    NoteTaken();
    if (taken_ >= written_) return;
    const auto deadline = progressAt_ + DeviceTimeout();
    if (Clock::now() >= deadline) Throw(ETIMEDOUT, "drain " + path_);
    // Neither has a poll event for it: look again shortly, soon at first, as a reader that
    // keeps up takes the last bytes within microseconds.
    ThrowIfCancelled(cancel_, path_);
    if (look < kWireLook) {
      std::this_thread::sleep_for(look);
      look *= 2;
    } else if (WaitForFd(kind_ == TKind::Socket ? fd_.Get() : -1, 0,
                         std::min(Clock::now() + kWireLook, deadline), path_, cancel_) != 0) {
      // No event asked for: an error or hang-up. A reset connection keeps its unacknowledged
      // bytes counted in SIOCOUTQ, so without this the job would wait out the time-out.
      int err = 0;
      socklen_t size = sizeof err;
      if (::getsockopt(fd_.Get(), SOL_SOCKET, SO_ERROR, &err, &size) != 0 || err == 0)
        err = ECONNRESET;
      Throw(err, "drain " + path_);
    }
  }
}
std::uint64_t TLptWriter::Taken() const { return TakenLater() ? taken_ : written_; }
// Reads back, through a reading end of its own, what is still in the pipe of this writer's bytes
// (after NoteTaken): its reader never gets them. What the reader takes meanwhile it has; the count
// is of what was read back.
std::size_t TLptWriter::WithdrawFromFifo() noexcept {
  // No more than this writer's own bytes: another writer's may be in the pipe too.
  const std::size_t left = std::min<std::uint64_t>(NotTaken(), written_ - taken_);
  if (left == 0) return 0;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd_.Get());
  const TUniqueFd reader(OpenRetrying(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!reader) return 0;
  std::size_t back = 0;
  char sink[4096];
  while (back < left) {
    const ssize_t n = ::read(reader.Get(), sink, std::min(sizeof sink, left - back));
    if (n > 0) {
      back += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return back;
}
