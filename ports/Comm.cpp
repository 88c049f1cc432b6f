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

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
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
#include "PortLock.h"
#include "PrinterStatus.h"
#include "TtyKind.h"
#include "UniqueFd.h"

namespace {

using Clock = std::chrono::steady_clock;

// A job's block, and where it ends in the session's stream of accepted bytes.
struct TBlock {
  std::vector<char> bytes;
  std::uint64_t owner = 0;  // the job's cancel switch (TCancel::Id), 0 for none
  std::uint64_t end = 0;
  const char* data() const { return bytes.data(); }
  std::size_t size() const { return bytes.size(); }
  std::uint64_t start() const { return end - bytes.size(); }
};

enum class TWriteOutcome { Drained, WouldBlock, Failed };

// The bytes written since the owner of the last ones last changed: whether the driver holds only
// one job's bytes, which a cancel of that job may then flush.
struct TRun {
  std::uint64_t owner = 0;
  std::uint64_t written = 0;
};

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

void Wake(const TUniqueFd& wake) {
  const std::uint64_t one = 1;
  // Only fails when the counter is saturated, and then the thread is awake anyway.
  [[maybe_unused]] const ssize_t rc = ::write(wake.Get(), &one, sizeof one);
}

}  // namespace

struct TComm::TImpl {
  // A cancel's request to the port's thread: drop what the job still has on our side.
  struct TWithdrawal {
    std::uint64_t owner = 0;
    std::size_t dropped = 0;
    bool done = false;
  };

  // One open of the port. The device and the wake-up descriptor belong to the I/O thread while
  // it runs; the fields marked "guarded" only change under TImpl::mutex.
  struct TSession {
    TUniqueFd fd;
    TUniqueFd wake;
    std::int32_t baud = 0;
    std::string name;       // as the port was named, for the link's watcher
    int frameBits = 10;     // start, data, parity and stop bits of a byte on the line
    std::size_t limit = 0;  // the queue's bound at this rate
    bool lineless = false;  // a pseudo-terminal
    TTermios2 found{};      // the line settings before Open, put back at the end
    bool restoreTermios = false;
    int foundModem = 0;  // DTR and RTS before Open
    bool restoreModem = false;
    bool exclusive = false;      // we set TIOCEXCL, so we clear it
    TUucpLock uucpLock;          // given back after the descriptor
    std::deque<TBlock> queue;    // guarded
    std::uint64_t accepted = 0;  // guarded: the stream's length, every byte ever queued
    // Guarded: where the stream stands in the driver: every byte before it was written (or
    // dropped by a cancel). What the driver still holds (TIOCOUTQ) is not on the wire yet.
    std::uint64_t passed = 0;
    std::size_t queued = 0;  // guarded: bytes accepted and not yet written
    // Guarded: a pseudo-terminal's reader, modelled as a line at `baud`: the bytes it has not
    // read yet by then, at `backlogAt`.
    double backlog = 0;
    Clock::time_point backlogAt{};
    TAnswerMatch answers;                   // guarded: the status requests out, see Ask
    std::vector<TWithdrawal*> withdrawals;  // guarded
    bool idle = false;                      // guarded: the thread sleeps without anything to write
    bool stop = false;                      // guarded
    bool failed = false;      // guarded: the device failed, the thread has released it
    std::size_t dropped = 0;  // guarded: the queue the failure threw away
    std::jthread thread;      // last, so it is joined before the rest goes away
  };

  mutable std::mutex mutex;
  std::unique_ptr<TSession> session;  // guarded
  std::uint64_t opens = 0;            // guarded: a waiting Write notices a close and reopen
  int waiters = 0;                    // guarded: Writes waiting for room
  int wireWaiters = 0;                // guarded: waits for bytes to reach the wire
  std::size_t dropped = 0;            // guarded: see Dropped()
  std::atomic<bool> keep{false};      // see KeepOnCancel
  // Anything a waiter looks at: room in the queue (in large steps), an answer, a withdrawal
  // done, the session's end. Waits for the wire also look every kWireLook, as the driver
  // drains without telling.
  std::condition_variable_any changed;
  std::uint64_t changes = 0;  // guarded: counts what `changed` was told, so no telling is missed
  // Under the lock: counts a change, and tells every waiter.
  void Tell() {
    ++changes;
    changed.notify_all();
  }
  std::function<void(std::string_view)> receiver;  // set while closed only
  std::vector<std::string> openNotes;              // guarded: see OpenNotes()

  void Run(TSession& s);
  static bool Fits(const TSession& s, std::size_t length);
  static std::size_t InDriver(const TSession& s);
  static std::size_t Unsent(const TSession& s);
  static std::uint64_t OnWire(const TSession& s) { return s.passed - InDriver(s); }
  static double PtyBacklog(const TSession& s, Clock::time_point now);
  static std::size_t PtyAhead(const TSession& s);
  // Whether the printer holds the line: a pseudo-terminal that takes no bytes (its reader sent
  // XOFF, or stopped reading). A real line's hold shows as bytes left in the driver.
  static bool Held(const TSession& s);
  static int Release(TSession& s);
  // The session a job's bytes went to, while it is open; null once it closed or failed.
  TSession* Current(std::uint64_t open) const {
    TSession* s = session.get();
    return s != nullptr && !s->failed && (open == 0 || opens == open) ? s : nullptr;
  }
  // Counts a wait for the wire while it lasts; made and ended under the lock.
  struct TWireWaiter {
    explicit TWireWaiter(TImpl& impl) : impl(impl) { ++impl.wireWaiters; }
    ~TWireWaiter() { --impl.wireWaiters; }
    TWireWaiter(const TWireWaiter&) = delete;
    TWireWaiter& operator=(const TWireWaiter&) = delete;
    TImpl& impl;
  };
  // Queues a copy made outside the lock; returns where it ends.
  static std::uint64_t Queue(TSession& s, TBlock block);
  // Waits under `lock` until `done` holds, the job is cancelled, the session `open` ends, or
  // nothing reaches the wire for the device time-out; `progress` hears of each step.
  TWire WaitWire(std::unique_lock<std::mutex>& lock, std::uint64_t open, const TCancel* job,
                 const std::function<bool(TSession&)>& done,
                 const std::function<void(std::uint64_t)>& progress = {});
  // Drops the owner's bytes from `pending` and the queue, and from the driver where it holds
  // nothing else; on the port's thread, under the lock.
  static std::size_t DropOwner(TSession& s, std::deque<TBlock>& pending, std::size_t& offset,
                               const TRun& run, std::uint64_t owner);
};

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
  std::vector<std::string> notes;
  struct TNotesOut {  // told whether the open succeeds or not
    TImpl& impl;
    std::vector<std::string>& notes;
    ~TNotesOut() {
      std::lock_guard lock(impl.mutex);
      impl.openNotes = std::move(notes);
    }
  } notesOut{*impl_, notes};
  const std::string path = ComDevicePath(CommName);
  // Everything that can be told from the name is checked before the open: opening a terminal
  // already gives it a new user, and /dev/ptmx makes a new pseudo-terminal.
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) {
    const int err = errno;
    throw TIoError(err, "cannot open " + path);
  }
  if (S_ISDIR(named.st_mode)) throw TIoError(EISDIR, path + " is a folder");
  if (!S_ISCHR(named.st_mode) || IsTerminalDevice(named.st_rdev) == false) {
    throw TIoError(ENOTTY, path + " is no terminal");
  }
  if (IsPtyMultiplexer(named.st_rdev)) {
    throw TIoError(ENOTTY, path + " is the pseudo-terminal multiplexer",
                   TIoError::TCause::PtyMultiplexer);
  }
  if (const char* why = TerminalInUse(named.st_rdev)) {
    throw TIoError(
        EBUSY, path + " " + why,
        IsConsole(named.st_rdev) ? TIoError::TCause::Console : TIoError::TCause::SessionTerminal);
  }
  // Root passes TIOCEXCL, and programs that do not lock do not see our lock: look at who has
  // the device open, as fuser does.
  if (const std::optional<pid_t> holder = OtherHolderOf(named.st_rdev)) {
    throw TIoError(EBUSY, path + " is open in another process", TIoError::TCause::OpenedBy,
                   ProcessName(*holder));
  }
  s->uucpLock = TUucpLock::Take(path);
  notes = s->uucpLock.Notes();

  s->name = CommName;
  s->fd = TUniqueFd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!s->fd) {
    const int err = errno;
    // A terminal refuses a second open in exclusive mode; with nobody else on it, the mode was
    // left by a program that ended (a pty keeps it while its master lives).
    if (err == EBUSY && !SelfHolds(named.st_rdev, -1)) {
      throw TIoError(err, path + " is exclusive with nobody on it",
                     TIoError::TCause::ExclusiveLeft);
    }
    throw TIoError(err, "cannot open " + path);
  }
  const int fd = s->fd.Get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    throw TIoError(err, "cannot look at " + path);
  }
  // The name was pointed elsewhere between the checks and the open.
  if (st.st_rdev != named.st_rdev) throw TIoError(EBUSY, path + " changed while it was opened");
  const TTermios2 found = GetTermios2(fd);  // ENOTTY: not a terminal
  s->lineless = IsPseudoTerminal(st.st_rdev);
  s->baud = BaudRate;
  s->frameBits = 1 + 5 + static_cast<int>(ByteSize) + (Parity == TParity::None ? 0 : 1) +
                 (StopBits == TStopBits::_1 ? 1 : 2);
  s->limit = QueueLimit(BaudRate);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno == EWOULDBLOCK ? EBUSY : errno;
    throw TIoError(err, path + " is in use");
  }
  // Another program's exclusive mode is theirs: never taken over, never cleared. Root opens
  // through it, so with no program left on the port (none was found above), the mode is one
  // left behind, and ours to clear: TIOCEXCL below keeps it set, now for us.
  int exclusive = 0;
  if (::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
    if (SelfHolds(st.st_rdev, fd)) {
      ::flock(fd, LOCK_UN);
      throw TIoError(EBUSY, path + " is held exclusively by another program");
    }
    notes.push_back(
        "The port was in exclusive mode with no program on it, left by a program that ended "
        "without closing it; cleared");
  }
  if (::ioctl(fd, TIOCEXCL) != 0) {
    const int err = errno;
    ::flock(fd, LOCK_UN);
    throw TIoError(err, "cannot take " + path + " exclusively");
  }
  s->exclusive = true;
  try {
    s->found = found;
    s->restoreTermios = true;
    // Ports without modem lines (pseudo-terminals, USB gadgets) refuse these; that is fine.
    s->restoreModem = ::ioctl(fd, TIOCMGET, &s->foundModem) == 0;
    const TTermios2 asked = CommTermios(*this, found);
    SetTermios2(fd, asked);
    // Drivers adjust what they cannot do without an error: some USB adapters drop mark and
    // space parity, a UART rounds a rate. A pseudo-terminal is exempt: it has no line, and the
    // kernel keeps no parity bit (nor a rate) on it.
    if (!IsPseudoTerminal(st.st_rdev)) {
      if (const int err = CheckHeld(asked, GetTermios2(fd)); err == EOPNOTSUPP) {
        throw TIoError(err, Parity == TParity::Space ? "The adapter cannot do space parity"
                                                     : "The adapter cannot do this frame");
      } else if (err != 0) {
        throw TIoError(err, "The adapter cannot make " + std::to_string(BaudRate) + " baud");
      }
    }

    int raise = 0;
    int lower = 0;
    (DtrControl == TDtrControl::DtrDisable ? lower : raise) |= TIOCM_DTR;
    (RtsControl == TRtsControl::RtsDisable ? lower : raise) |= TIOCM_RTS;
    for (auto [request, lines] : {std::pair{TIOCMBIS, raise}, std::pair{TIOCMBIC, lower}}) {
      if (lines != 0 && ::ioctl(fd, request, &lines) != 0 && errno != ENOTTY && errno != EINVAL) {
        const int err = errno;
        throw TIoError(err, "cannot set the modem lines of " + path);
      }
    }

    // What the printer said before this open answers none of our requests.
    ::tcflush(fd, TCIFLUSH);
    s->wake = TUniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!s->wake) {
      const int err = errno;
      throw TIoError(err, "cannot create the wake-up event");
    }
    try {
      s->thread = std::jthread([impl = impl_.get(), session = s.get()] { impl->Run(*session); });
    } catch (const std::system_error& e) {
      throw TIoError(e.code().value(), "cannot start the port's I/O thread");
    }
  } catch (...) {
    TImpl::Release(*s);  // the settings and the exclusive mode too, which outlive our descriptor
    throw;
  }
  std::lock_guard lock(impl_->mutex);
  impl_->session = std::move(s);
  ++impl_->opens;
}

void TComm::Close() {
  std::unique_ptr<TImpl::TSession> s;
  {
    std::lock_guard lock(impl_->mutex);
    s = std::move(impl_->session);
    if (!s) {
      impl_->dropped = 0;
      return;
    }
    s->stop = true;
    Wake(s->wake);
    ++impl_->changes;
  }
  impl_->changed.notify_all();  // a waiting Write, Ask or wait for the wire gives up
  s->thread.join();
  // The thread is gone: the session's fields are ours alone now.
  const std::size_t dropped = s->failed ? s->dropped : TImpl::Unsent(*s);
  {
    std::lock_guard lock(impl_->mutex);
    impl_->dropped = dropped;
  }
  // Already released if the device failed.
  if (const int err = TImpl::Release(*s); err != 0) throw TIoError(err, "closing the port failed");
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

void TComm::SetReceiver(std::function<void(std::string_view)> receiver) {
  impl_->receiver = std::move(receiver);
}

std::string TComm::Ask(std::string_view request, std::size_t answers,
                       std::chrono::milliseconds margin, const TCancel* job, std::uint64_t open) {
  if (request.empty() || answers == 0) return {};
  TBlock block;
  block.bytes.assign(request.begin(), request.end());
  block.owner = job != nullptr ? job->Id() : 0;
  std::unique_lock lock(impl_->mutex);
  TImpl::TSession* s = impl_->Current(open);
  // A cancelled job asks nothing; a job whose port was closed asks no other printer.
  if (s == nullptr || (job != nullptr && job->Cancelled())) return {};
  open = impl_->opens;
  const std::uint64_t owner = block.owner;
  const std::uint64_t id = s->answers.Add(request, answers, s->accepted, owner);
  const std::uint64_t end = TImpl::Queue(*s, std::move(block));
  // Only this call finishes its request, but a close may end the session.
  const auto answered = [&](TImpl::TSession& now) { return now.answers.Done(id); };
  // The request reaches the wire behind what was queued before it, then the printer has the
  // bytes still on their way to it (a pseudo-terminal's reader) and the margin to answer.
  const TWire out = [&] {
    const TImpl::TWireWaiter waiting(*impl_);
    return impl_->WaitWire(lock, open, job, [&](TImpl::TSession& now) {
      return TImpl::OnWire(now) >= end || answered(now);
    });
  }();
  if (out == TWire::OnWire) {
    TImpl::TSession& now = *impl_->Current(open);
    auto until =
        Clock::now() + margin +
        LineTime(static_cast<std::uint64_t>(
                     now.lineless ? TImpl::PtyBacklog(now, Clock::now()) * now.frameBits / 10 : 0),
                 now.baud);
    // A printer that holds the line (XOFF, its buffer full) reads nothing meanwhile: the wait's
    // clock stands still while it does, within the device time-out.
    const auto latest = Clock::now() + DeviceTimeout();
    const std::stop_token stop = job != nullptr ? job->Token() : std::stop_token();
    auto looked = Clock::now();
    while (Clock::now() < until && !stop.stop_requested()) {
      const bool done =
          impl_->changed.wait_until(lock, stop, std::min(until, Clock::now() + kWireLook), [&] {
            TImpl::TSession* then = impl_->Current(open);
            return then == nullptr || answered(*then);
          });
      TImpl::TSession* then = impl_->Current(open);
      if (done || then == nullptr) break;
      const auto now = Clock::now();
      if (TImpl::Held(*then)) until = std::min(latest, until + (now - looked));
      looked = now;
    }
  }
  std::string got;
  // A request still queued stays late, to take its answer once it goes out; a job's withdrawal
  // forgets it.
  if (TImpl::TSession* then = impl_->Current(open)) got = then->answers.Finish(id, Clock::now());
  lock.unlock();
  if (out == TWire::Cancelled || out == TWire::Stalled) Withdraw(job);
  return job != nullptr && job->Cancelled() ? std::string() : got;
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
