#include "Comm.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "AnswerMatch.h"
#include "CommTermios.h"
#include "LinkPolicy.h"
#include "LinkTap.h"
#include "PrinterStatus.h"
#include "UniqueFd.h"

#include "CommImpl.h"

namespace {

enum class TWriteOutcome { Drained, WouldBlock, Failed };

// Writes pending blocks in order, several per call, until all are out, `limit` bytes are written
// or the device would block. `offset` is how much of the front block is already out; `written`
// grows by every byte sent.
TWriteOutcome WritePending(int fd, std::deque<TBlock>& pending, std::size_t& offset,
                           std::size_t& written, std::size_t limit, TRun& run,
                           std::string_view port) {
  constexpr std::size_t kMaxIov = 64;
  while (!pending.empty()) {
    if (limit == 0) return TWriteOutcome::WouldBlock;
    std::array<iovec, kMaxIov> iov{};
    std::size_t count = 0;
    std::size_t room = limit;
    for (auto it = pending.begin(); it != pending.end() && count < kMaxIov && room > 0;
         ++it, ++count) {
      const std::size_t skip = count == 0 ? offset : 0;
      const std::size_t take = std::min(it->size() - skip, room);
      iov[count] = {const_cast<char*>(it->data()) + skip, take};
      room -= take;
    }
    const ssize_t rc = ::writev(fd, iov.data(), static_cast<int>(count));
    if (rc < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return TWriteOutcome::WouldBlock;
      return TWriteOutcome::Failed;
    }
    if (rc == 0) return TWriteOutcome::WouldBlock;
    auto left = static_cast<std::size_t>(rc);
    TapLink(port, TBurstWay::Sent, iov.data(), static_cast<int>(count), left);
    written += left;
    limit -= std::min(limit, left);
    while (left > 0) {
      TBlock& front = pending.front();
      const std::size_t rest = front.size() - offset;
      const std::size_t now = std::min(left, rest);
      if (front.owner != run.owner) run = {front.owner, 0};
      run.written += now;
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

}  // namespace

bool TComm::TImpl::Fits(const TSession& s, std::size_t length) {
  return s.queued == 0 || (s.queued <= s.limit && length <= s.limit - s.queued);
}

std::size_t TComm::TImpl::InDriver(const TSession& s) {
  int inDriver = 0;
  if (s.lineless || ::ioctl(s.fd.Get(), TIOCOUTQ, &inDriver) != 0) inDriver = 0;
  return static_cast<std::size_t>(std::max(inDriver, 0));
}

std::size_t TComm::TImpl::Unsent(const TSession& s) { return s.queued + InDriver(s); }

double TComm::TImpl::PtyBacklog(const TSession& s, Clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - s.backlogAt).count();
  // The kernel holds no more than this for the reader, whatever a slow line would still owe.
  const double most = static_cast<double>(kPtyHeld);
  return std::clamp(s.backlog - seconds * std::max(s.baud, 1) / s.frameBits, 0.0, most);
}

std::size_t TComm::TImpl::PtyAhead(const TSession& s) {
  return std::max<std::size_t>(kPtyAheadMin, static_cast<std::size_t>(s.baud / s.frameBits));
}

bool TComm::TImpl::Held(const TSession& s) {
  if (!s.lineless) return false;
  pollfd p{s.fd.Get(), POLLOUT, 0};
  return ::poll(&p, 1, 0) == 0;
}

std::uint64_t TComm::TImpl::Queue(TSession& s, TBlock block) {
  const std::size_t length = block.size();
  s.accepted += length;
  block.end = s.accepted;
  s.queue.push_back(std::move(block));
  s.queued += length;
  if (s.idle) {
    s.idle = false;
    Wake(s.wake);
  }
  return s.accepted;
}

std::size_t TComm::TImpl::DropOwner(TSession& s, std::deque<TBlock>& pending, std::size_t& offset,
                                    const TRun& run, std::uint64_t owner) {
  std::size_t dropped = 0;
  // The block being written is cut where it stands: its job is over.
  if (!pending.empty() && pending.front().owner == owner && offset > 0) {
    dropped += pending.front().size() - offset;
    pending.pop_front();
    offset = 0;
  }
  for (std::deque<TBlock>* blocks : {&pending, &s.queue}) {
    std::erase_if(*blocks, [&](const TBlock& b) {
      if (b.owner == owner) dropped += b.size();
      return b.owner == owner;
    });
  }
  s.queued -= dropped;
  // What the driver holds goes too, when it is all this job's: a flush takes no other job's
  // bytes. A pseudo-terminal's bytes are its reader's already: the kernel keeps them.
  if (!s.lineless && run.owner == owner) {
    const std::size_t held = InDriver(s);
    if (held > 0 && held <= run.written && ::tcflush(s.fd.Get(), TCOFLUSH) == 0) dropped += held;
  }
  // Requests that never went out get no answer.
  s.answers.ForgetUnsent(owner, s.passed);
  return dropped;
}

// Gives the device back as it was found: unsent output dropped first (close() would wait for a
// slow line to drain it, and the old settings would apply to it), then the line settings and
// modem lines found at open, then the exclusive mode and the lock. A pseudo-terminal has no
// line: what it holds is already the other side's to read, and stays. Errors before close()
// only mean the device is going away, which closing handles. Returns close()'s errno.
int TComm::TImpl::Release(TSession& s) {
  if (!s.fd) return 0;
  const int fd = s.fd.Get();
  if (!s.lineless) ::tcflush(fd, TCOFLUSH);
  if (s.restoreTermios) {
    try {
      SetTermios2(fd, s.found);
    } catch (const TIoError&) {
      // Gone or hung up: there is nothing left to put back.
    }
  }
  if (s.restoreModem) {
    int raise = s.foundModem & (TIOCM_DTR | TIOCM_RTS);
    int lower = ~s.foundModem & (TIOCM_DTR | TIOCM_RTS);
    ::ioctl(fd, TIOCMBIS, &raise);
    ::ioctl(fd, TIOCMBIC, &lower);
  }
  if (s.exclusive) ::ioctl(fd, TIOCNXCL);
  ::flock(fd, LOCK_UN);
  const int err = s.fd.Reset();
  s.uucpLock.Release();
  return err;
}

void TComm::TImpl::Run(TSession& s) {
  const int fd = s.fd.Get();
  std::deque<TBlock> pending;
  std::size_t offset = 0;
  std::size_t written = 0;
  TRun run;
  std::array<char, 4096> in{};
  std::optional<Clock::time_point> heldSince;  // the pty refused bytes it had room for
  for (;;) {
    std::size_t room = SIZE_MAX;  // what may be written now
    {
      std::lock_guard lock(mutex);
      const auto now = Clock::now();
      s.queued -= written;
      // A pty that refused bytes was held (XOFF, or its reader stopped): its reader read
      // nothing meanwhile, so the model of what it still holds did not drain either.
      if (heldSince && (written != 0 || pending.empty())) {
        s.backlogAt += now - *heldSince;
        heldSince.reset();
      }
      if (s.lineless && written != 0) {
        s.backlog = PtyBacklog(s, now) + static_cast<double>(written);
        s.backlogAt = now;
      }
      bool tell = false;
      for (TWithdrawal* w : s.withdrawals) {
        w->dropped = DropOwner(s, pending, offset, run, w->owner);
        w->done = true;
        tell = true;
      }
      s.withdrawals.clear();
      if (s.stop) {
        if (tell) Tell();
        return;
      }
      if (pending.empty()) {
        pending.swap(s.queue);
      } else {
        for (TBlock& block : s.queue) pending.push_back(std::move(block));
        s.queue.clear();
      }
      s.passed = pending.empty() ? s.accepted : pending.front().start() + offset;
      // Waiting writers get room in large steps; a wait for the wire hears each write, as a
      // pseudo-terminal has taken the bytes by then (a tty's driver is looked at meanwhile).
      tell = tell || (written != 0 && ((waiters > 0 && s.queued <= s.limit / 2) ||
                                       (wireWaiters > 0 && s.lineless)));
      if (tell) Tell();
      written = 0;
      s.idle = pending.empty();
      if (s.lineless) {
        const double behind = PtyBacklog(s, now);
        const auto ahead = static_cast<double>(PtyAhead(s));
        room = behind < ahead ? static_cast<std::size_t>(ahead - behind) : 0;
      }
    }
    bool paced = false;
    if (!pending.empty()) {
      const TWriteOutcome outcome = WritePending(fd, pending, offset, written, room, run, s.name);
      if (outcome == TWriteOutcome::Failed) break;
      if (outcome == TWriteOutcome::Drained || written != 0) continue;
      paced = room == 0;
      if (s.lineless && !paced && !heldSince) heldSince = Clock::now();
    }
    // A pseudo-terminal's reader is given the line's pace: look again when a few bytes are due.
    std::array<pollfd, 2> fds{
        {{fd, static_cast<short>(POLLIN | (pending.empty() || paced ? 0 : POLLOUT)), 0},
         {s.wake.Get(), POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), paced ? 5 : -1) < 0) {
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
      ssize_t rc = 0;
      while ((rc = ::read(fd, in.data(), in.size())) > 0) {
        const std::string_view burst(in.data(), static_cast<std::size_t>(rc));
        bool answered = false;
        {
          std::lock_guard lock(mutex);
          const bool tapped = LinkTapped();
          std::vector<TAnswerMatch::TMatched> matched;
          answered = s.answers.Take(burst, s.passed, Clock::now(), tapped ? &matched : nullptr);
          // The watcher hears of the answer before its asker can: a job that ended on it is
          // seen with it.
          if (tapped)
            TapLink(s.name, TBurstWay::Received, burst, AnswerWhat(matched, s.answers.Held()));
          if (answered) ++changes;
        }
        if (answered) changed.notify_all();
        if (receiver) receiver(burst);
      }
      if (rc == 0 || (errno != EAGAIN && errno != EINTR)) break;
    }
  }
  // The device failed: give it back at once so that a replugged adapter gets its old name again.
  {
    std::lock_guard lock(mutex);
    s.failed = true;
    failedOpen = opens;
    s.dropped = s.queued;
    s.queue.clear();
    s.queued = 0;
    for (TWithdrawal* w : s.withdrawals) w->done = true;
    s.withdrawals.clear();
    ++changes;
  }
  changed.notify_all();
  Release(s);
}

TComm::TComm() : impl_(std::make_unique<TImpl>()) {}

TComm::~TComm() {
  try {
    Close();
  } catch (const TIoError&) {
    // The port is released either way; a destructor has nobody to tell.
  }
}

std::size_t TComm::QueueLimit(std::int32_t baud) {
  const std::int64_t threeSeconds = std::int64_t{3} * std::max<std::int32_t>(baud, 0) / 10;
  return std::max<std::size_t>(1, static_cast<std::size_t>(threeSeconds));
}

TComm::TWire TComm::TImpl::WaitWire(std::unique_lock<std::mutex>& lock, std::uint64_t open,
                                    const TCancel* job, const std::function<bool(TSession&)>& done,
                                    const std::function<void(std::uint64_t)>& progress) {
  const std::stop_token stop = job != nullptr ? job->Token() : std::stop_token();
  auto progressAt = Clock::now();
  std::optional<std::uint64_t> last;
  for (;;) {
    TSession* s = Current(open);
    if (s == nullptr) return TWire::Closed;
    if (stop.stop_requested()) return TWire::Cancelled;
    const std::uint64_t wire = OnWire(*s);
    const auto now = Clock::now();
    if (!last || wire > *last) {
      const bool moved = last.has_value();
      last = wire;
      progressAt = now;
      if (moved && progress) {
        lock.unlock();
        progress(wire);
        lock.lock();
        continue;
      }
    }
    if (done(*s)) return TWire::OnWire;
    // Nothing left the driver: the printer holds the line (flow control), or a pseudo-terminal's
    // reader stopped reading.
    if (now - progressAt >= DeviceTimeout() && (s->queued > 0 || InDriver(*s) > 0 || s->lineless))
      return TWire::Stalled;
    const std::uint64_t seen = changes;
    changed.wait_for(lock, stop, kWireLook, [&] { return changes != seen; });
  }
}

bool TComm::Write(const char* bytes, std::size_t length, const TCancel* job, TSend* sent) {
  TSend ignored;
  TSend& out = sent != nullptr ? *sent : ignored;
  out.outcome = TWire::Closed;
  if (length == 0 || bytes == nullptr) return false;
  std::uint64_t open = 0;
  {
    std::lock_guard lock(impl_->mutex);
    const TImpl::TSession* s = impl_->Current(0);
    if (s == nullptr) return false;
    // A cancelled job queues nothing more: its next block could otherwise reach the port
    // opened after its own. Without a job, a full queue refuses before the copy is made.
    if (job != nullptr && job->Cancelled()) {
      out.outcome = TWire::Cancelled;
      return false;
    }
    if (job == nullptr && !TImpl::Fits(*s, length)) {
      out.outcome = TWire::Stalled;
      return false;
    }
    open = impl_->opens;
  }
  TBlock block;
  try {
    block.bytes.assign(bytes, bytes + length);
  } catch (const std::bad_alloc&) {
    out.outcome = TWire::Closed;
    return false;
  }
  block.owner = job != nullptr ? job->Id() : 0;
  std::unique_lock lock(impl_->mutex);
  if (job != nullptr) {
    TImpl::TSession* s = impl_->Current(open);
    if (s != nullptr && !TImpl::Fits(*s, length)) {
      ++impl_->waiters;
      out.outcome = impl_->WaitWire(lock, open, job,
                                    [&](TImpl::TSession& now) { return TImpl::Fits(now, length); });
      --impl_->waiters;
      if (out.outcome != TWire::OnWire) return false;
    }
  }
  TImpl::TSession* s = impl_->Current(open);
  if (s == nullptr || !TImpl::Fits(*s, length)) {
    out.outcome = s == nullptr ? TWire::Closed : TWire::Stalled;
    return false;
  }
  out.open = open;
  out.end = TImpl::Queue(*s, std::move(block));
  out.outcome = TWire::OnWire;
  return true;
}

TComm::TWire TComm::WaitOnWire(const TSend& sent, const TCancel* job,
                               const std::function<void(std::uint64_t)>& progress) {
  std::unique_lock lock(impl_->mutex);
  const TImpl::TWireWaiter waiting(*impl_);
  return impl_->WaitWire(
      lock, sent.open, job, [&](TImpl::TSession& s) { return TImpl::OnWire(s) >= sent.end; },
      progress);
}

std::uint64_t TComm::OnWire(std::uint64_t open) const {
  std::lock_guard lock(impl_->mutex);
  const TImpl::TSession* s = impl_->Current(open);
  return s != nullptr ? TImpl::OnWire(*s) : 0;
}

void TComm::KeepOnCancel(bool keep) { impl_->keep.store(keep); }

std::size_t TComm::Withdraw(const TCancel* job) {
  if (job == nullptr || impl_->keep.load()) return 0;
  TImpl::TWithdrawal w;
  w.owner = job->Id();
  std::unique_lock lock(impl_->mutex);
  TImpl::TSession* s = impl_->Current(0);
  if (s == nullptr) return 0;
  s->withdrawals.push_back(&w);
  Wake(s->wake);
  // The port's thread never blocks, so this is a few microseconds; a close ends it too.
  // The port's thread marks every withdrawal done before it leaves, also when the port closes.
  impl_->changed.wait(lock, [&] { return w.done; });
  return w.dropped;
}

std::vector<std::string> TComm::OpenNotes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->openNotes;
}

bool TComm::IsOpen() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->session && !impl_->session->failed;
}

bool TComm::IsOpen(std::uint64_t open) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->Current(open) != nullptr;
}

bool TComm::Failed(std::uint64_t open) const {
  std::lock_guard lock(impl_->mutex);
  return open != 0 && impl_->failedOpen == open;
}

void TComm::SetReceiver(std::function<void(std::string_view)> receiver) {
  impl_->receiver = std::move(receiver);
}

std::size_t TComm::Unsent() const {
  std::lock_guard lock(impl_->mutex);
  const TImpl::TSession* s = impl_->session.get();
  // A failed session's thread releases the device after it set `failed`: not ours to touch.
  return s == nullptr || s->failed ? 0 : TImpl::Unsent(*s);
}

std::size_t TComm::Dropped() const {
  std::lock_guard lock(impl_->mutex);
  if (const TImpl::TSession* s = impl_->session.get(); s != nullptr && s->failed) return s->dropped;
  return impl_->dropped;
}
