#include "LptWriter.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "LinkTap.h"
#include "PortWait.h"
#include "SocketPrinter.h"
#include "WriterParts.h"

// How the writer meets the kernel:
// - Devices and FIFOs stay non-blocking, so every wait is a poll() that has a deadline and can
//   be cancelled. A blocking write to a printer that is off line would never return.
// - The lp driver has no poll method (poll always says ready) while its non-blocking write
//   answers EAGAIN when the printer is busy; after such a false "ready" the writer sleeps a
//   few milliseconds, growing, instead of spinning. A printer off line or out of paper makes
//   lp fail the write with EIO or ENOSPC, which ends it like any other error.
// - usblp submits a non-blocking write as a USB transfer and returns before the printer took
//   it; its release kills a transfer still in flight, and it has no flush or fsync. Its poll
//   reports POLLOUT once the last transfer completed, so Close polls for POLLOUT before it
//   closes a character device. lp writes synchronously, so the poll finds it ready at once.
//   A tty drains its output in close by itself.

namespace {

using Clock = TWaitClock;
using std::chrono::milliseconds;

// A batch goes out in system calls of about a megabyte: a file written in pieces of 100 KB
// costs the kernel nearly twice as much (page cache in small folios). A line's body (a batch's
// shared text) is handed to the kernel where it lies when a full gather list of such lines still
// carries that much; a shorter one costs less to copy into the writer's buffer than to describe.
// Either way each byte is copied once on its way to the kernel, never a line at a time first.
constexpr std::size_t kMaxPieces = IOV_MAX;
constexpr std::size_t kFlushAt = TLptWriter::kFlushAt;
constexpr std::size_t kCopyBelow = kFlushAt / (kMaxPieces / 2);
constexpr std::size_t kDirectWrite = 64 * 1024;  // plain writes this large skip the buffer
// A block may begin this far into own_, where it lines up with the lines an earlier one left.
constexpr std::size_t kAlignSlack = 4 * kCopyBelow;
constexpr std::size_t kOwnSize = kAlignSlack + kFlushAt + kDirectWrite + kCopyBelow;
constexpr milliseconds kMaxBackoff{32};
// A batch's entry marks are counted and dropped once there are this many, where the printer has
// the entries.
constexpr std::size_t kPruneMarksFrom = 4096;

// A FIFO whose reader went away raises SIGPIPE, whose default action ends the program. This
// blocks it in the calling thread for one write and takes back the one that write raised, so
// the write just reports EPIPE; the process's signal disposition is left as the caller set it.
class TSigpipeBlock {
 public:
  TSigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~TSigpipeBlock() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  TSigpipeBlock(const TSigpipeBlock&) = delete;
  TSigpipeBlock& operator=(const TSigpipeBlock&) = delete;

  // After a write failed with EPIPE: consumes the SIGPIPE it raised, not one raised elsewhere.
  void TakeBackSignal() {
    if (pendingBefore_) return;
    const int saved = errno;
    const timespec now{};
    while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
    }
    errno = saved;
  }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool pendingBefore_ = false;
};

ssize_t WriteVecOnce(int fd, const iovec* iov, int count, bool fifo, bool socket) {
  if (socket) {
    // A printer that closed the connection gives EPIPE here, never SIGPIPE.
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(iov);
    message.msg_iovlen = static_cast<std::size_t>(count);
    return ::sendmsg(fd, &message, MSG_NOSIGNAL);
  }
  if (!fifo) return ::writev(fd, iov, count);
  ssize_t n;
  int err;
  {
    TSigpipeBlock block;
    n = ::writev(fd, iov, count);
    err = errno;
    if (n < 0 && err == EPIPE) block.TakeBackSignal();
  }
  errno = err;  // whatever restoring the mask did to it
  return n;
}

// Moves past the first n bytes of iov[0..count).
void Advance(iovec*& iov, int& count, std::size_t n) {
  while (count > 0 && n >= iov->iov_len) {
    n -= iov->iov_len;
    ++iov;
    --count;
  }
  if (count > 0) {
    iov->iov_base = static_cast<char*>(iov->iov_base) + n;
    iov->iov_len -= n;
  }
}

// The buffer of the last writer that ended. The next job's writer takes it, so that a job does
// not fault in a fresh megabyte; jobs run on threads of their own, so it is the process's.
std::mutex spareMutex;
std::unique_ptr<char[]> spareBuffer;  // guarded by spareMutex

std::unique_ptr<char[]> TakeBuffer() {
  {
    std::lock_guard lock(spareMutex);
    if (spareBuffer) return std::move(spareBuffer);
  }
  return std::make_unique_for_overwrite<char[]>(kOwnSize);
}

void KeepBuffer(std::unique_ptr<char[]> buffer) {
  std::lock_guard lock(spareMutex);
  if (!spareBuffer) spareBuffer = std::move(buffer);
}

}  // namespace

TLptWriter::~TLptWriter() {
  try {
    Close();
  } catch (...) {  // Close reports; a destructor must not
  }
  if (own_) KeepBuffer(std::move(own_));
}

bool TLptWriter::IsOpen() const { return fd_.Get() >= 0; }

void TLptWriter::Open(std::string_view name, bool mayCreate) {
  if (IsOpen()) Throw(EBUSY, "writer already open on " + path_);
  if (name.empty()) Throw(ENOENT, "no device name given");
  written_ = 0;
  taken_ = 0;
  accepted_ = 0;
  markEnd_ = marks_.data();
  markLimit_ = marks_.data() + marks_.size();
  entriesTaken_ = 0;
  requests_.clear();
  progressAt_ = Clock::now();
  closeRequest_.clear();
  answer_.reset();
  answers_.Clear();
  asked_ = 0;
  portLines_.reset();
  if (const std::optional<TSocketAddress> address = ParseSocketName(name)) {
    OpenNetwork(*address, std::string(name));
  } else {
    OpenPath(name, mayCreate);
  }
  if (Buffered() && !own_) own_ = TakeBuffer();
  layout_ = {};
  Discard();
}

void TLptWriter::Write(std::string_view bytes) {
  if (!IsOpen()) Throw(EBADF, "write on a closed writer");
  accepted_ += bytes.size();
  try {
    if (!Buffered() || bytes.size() >= kDirectWrite) {
      Flush();
      iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
      HandOver(&iov, 1);
      return;
    }
    Copy(bytes);
    if (Full()) Flush(/*toBoundary=*/true);
  } catch (...) {
    Release();
    throw;
  }
}

void TLptWriter::WriteLine(std::string_view prefix, const TShared& body, std::string_view suffix) {
  if (!IsOpen()) Throw(EBADF, "write on a closed writer");
  accepted_ += prefix.size() + body->size() + suffix.size();
  try {
    if (!Buffered() || prefix.size() + suffix.size() >= kDirectWrite) {
      Flush();
      iovec iov[3] = {{const_cast<char*>(prefix.data()), prefix.size()},
                      {const_cast<char*>(body->data()), body->size()},
                      {const_cast<char*>(suffix.data()), suffix.size()}};
      HandOver(iov, 3);
      return;
    }
    // After any call less than kFlushAt waits, and this call adds less than the rest of own_.
    if (body->size() < kCopyBelow) {
      CopyLine(prefix, body, suffix);
    } else {
      Copy(prefix);
      Refer(body);
      Copy(suffix);
    }
    if (Full()) Flush(/*toBoundary=*/true);
  } catch (...) {
    Release();
    throw;
  }
}

void TLptWriter::Close() {
  if (!IsOpen()) return;
  try {
    std::uint64_t closeAsk = 0;
    if (!closeRequest_.empty()) {
      closeAsk = answers_.Add(closeRequest_, kStatusAnswerSize, asked_);
      asked_ += closeRequest_.size();
      CopyRequest(std::exchange(closeRequest_, {}));
    }
    Flush();
    if (kind_ == TKind::Device) WaitDrained();
    if (TakenLater()) WaitTaken();
    if (kind_ == TKind::Socket) FinishNetwork(closeAsk);
  } catch (...) {
    Release();
    throw;
  }
  layout_.cursor = kNowhere;  // a closed writer takes no line
  if (const int err = fd_.Reset(); err != 0) Throw(err, "close " + path_);
}

void TLptWriter::Drain() {
  if (!IsOpen()) return;
  try {
    Flush();
    if (kind_ == TKind::Device) WaitDrained();
    if (TakenLater()) WaitTaken();
  } catch (...) {
    Release();
    throw;
  }
}

void TLptWriter::AskAtClose(std::string_view request) {
  if (IsNetwork()) {
    closeRequest_.assign(request);
    answer_.emplace();
  } else {
    portLines_ = PortStatus();
  }
}

void TLptWriter::Release() noexcept {
  // A failed or cancelled job stops the printer now, and what the printer did not take never
  // reaches it later (a retry would print it twice): a reset drops what our kernel still holds
  // for a network printer, where a close would go on sending it; what a FIFO's reader did not
  // read is read back out. What it took is looked at first.
  if (fd_) {
    if (TakenLater()) NoteTaken();
    if (kind_ == TKind::Socket) {
      ResetNetwork();
    } else if (kind_ == TKind::Fifo) {
      taken_ = written_ - std::min<std::uint64_t>(written_, WithdrawFromFifo());
    }
  }
  Discard();
  layout_.cursor = kNowhere;
  fd_.Reset();
}

void TLptWriter::Discard() noexcept {
  // The next block starts where it lines up with the lines left in own_, so that they serve
  // again; the few bytes before it are not handed over.
  const bool lines = layout_.line > 0 && layout_.end > layout_.start &&
                     layout_.start % layout_.line <= kAlignSlack;
  blockStart_ = lines ? layout_.start % layout_.line : 0;
  used_ = blockStart_;
  ownStart_ = blockStart_;
  layout_.cursor = lines ? blockStart_ : kNowhere;
  layout_.run = layout_.cursor;
  referred_ = 0;
  pieces_.clear();
  held_.clear();
  flushAt_ = blockStart_ + BlockRoom();
}

std::size_t TLptWriter::BlockRoom() const {
  return kind_ == TKind::File ? kFlushAt - written_ % kFlushAt : kFlushAt;
}

// Starts the next block with own_[from, used_), the part of the last line that the block just
// handed over could not take. Where that line was one of a batch's lines, the part goes where it
// lines up with the lines own_ holds, so that the next lines find their text in place: those
// bytes are the same part of a line of the same text, only a piece of the prefix may differ.
void TLptWriter::Carry(std::size_t from) {
  const std::size_t tail = used_ - from;
  std::size_t next = kNowhere;  // where the next line goes, lined up
  if (layout_.cursor == used_ && layout_.line > 0 && layout_.end > layout_.start) {
    next = layout_.start % layout_.line;
    while (next < tail) next += layout_.line;
    if (next > kAlignSlack) next = kNowhere;
  }
  const std::size_t to = next != kNowhere ? next - tail : 0;
  // Otherwise the part may land on lines that own_ held: they are no longer whole.
  if (next == kNowhere && tail > layout_.start) layout_.end = layout_.start;
  std::memmove(own_.get() + to, own_.get() + from, tail);
  blockStart_ = to;
  ownStart_ = to;
  used_ = to + tail;
  layout_.cursor = next;
  layout_.run = next;
  flushAt_ = blockStart_ + BlockRoom();
}

bool TLptWriter::Buffered() const { return kind_ == TKind::File || kind_ == TKind::Socket; }

bool TLptWriter::Full() const {
  // Room for one more line (own bytes, body, own bytes) in the gather list.
  return used_ + referred_ >= flushAt_ || pieces_.size() + 3 > kMaxPieces;
}

void TLptWriter::Copy(std::string_view bytes) {
  if (used_ < layout_.end && used_ + bytes.size() > layout_.start)
    layout_.end = std::max(layout_.start, used_);  // the lines from here on are overwritten
  layout_.cursor = kNowhere;
  std::memcpy(own_.get() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
}

// The lines of a batch differ only in their prefix, and each block of them fills own_ the same
// way: where an earlier block left this body and suffix at this place, only the prefix is copied
// (Write, inline). Here the whole line is copied and the layout noted. The layout holds the
// body, so no other text can have come to lie at its address.
void TLptWriter::CopyLine(std::string_view prefix, const TShared& body, std::string_view suffix) {
  const std::size_t line = prefix.size() + body->size() + suffix.size();
  char* out = own_.get() + used_;
  std::memcpy(out, prefix.data(), prefix.size());
  std::memcpy(out + prefix.size(), body->data(), body->size());
  std::memcpy(out + prefix.size() + body->size(), suffix.data(), suffix.size());
  const bool same = line == layout_.line && SameLayout(prefix, body, suffix);
  if (same && used_ == layout_.cursor && used_ == layout_.end) {
    layout_.end += line;
  } else if (same && used_ == layout_.cursor && used_ < layout_.start) {
    // Lined up below the lines of an earlier block: once this run of lines reaches them, they
    // are all one stretch.
    if (used_ + line == layout_.start) layout_.start = layout_.run;
  } else {
    layout_.body = body;
    layout_.prefixSize = prefix.size();
    layout_.suffix.assign(suffix);
    layout_.line = line;
    layout_.start = used_;
    layout_.end = used_ + line;
    layout_.run = used_;
  }
  used_ += line;
  layout_.cursor = used_;
}

void TLptWriter::FlushOrRelease() {
  try {
    Flush(/*toBoundary=*/true);
  } catch (...) {
    Release();
    throw;
  }
}

void TLptWriter::Refer(const TShared& body) {
  if (body->empty()) return;
  if (used_ > ownStart_) pieces_.push_back({nullptr, ownStart_, used_ - ownStart_});
  ownStart_ = used_;
  pieces_.push_back({body->data(), 0, body->size()});
  referred_ += body->size();
  if (held_.empty() || held_.back() != body) held_.push_back(body);
}

// A full block of a file (`toBoundary`) is handed over up to the next multiple of kFlushAt in
// the file, and the rest kept for the next block: the kernel fills the page cache in large
// folios where a write covers them whole, and blocks that end anywhere cost it a sixth more.
void TLptWriter::Flush(bool toBoundary) {
  const std::size_t room = BlockRoom();
  if (toBoundary && kind_ == TKind::File && pieces_.empty() && used_ - blockStart_ > room) {
    iovec iov{own_.get() + blockStart_, room};
    HandOver(&iov, 1);
    Carry(blockStart_ + room);
    return;
  }
  if (pieces_.empty()) {
    if (used_ == blockStart_) return;
    iovec iov{own_.get() + blockStart_, used_ - blockStart_};
    HandOver(&iov, 1);
  } else {
    if (used_ > ownStart_) pieces_.push_back({nullptr, ownStart_, used_ - ownStart_});
    iov_.resize(pieces_.size());
    for (std::size_t k = 0; k < pieces_.size(); ++k) {
      const TPiece& p = pieces_[k];
      const char* base = p.base != nullptr ? p.base : own_.get() + p.offset;
      iov_[k] = {const_cast<char*>(base), p.size};
    }
    HandOver(iov_.data(), static_cast<int>(iov_.size()));
  }
  Discard();
}

// Hands every byte to the kernel. A printer that takes nothing for the device time-out fails the
// write: for a network printer or a FIFO that counts from the last byte its reader took, not
// from the last byte our own kernel accepted (on loopback that may be megabytes later).
void TLptWriter::HandOver(iovec* iov, int count) {
  const milliseconds timeout = DeviceTimeout();
  const bool fifo = kind_ == TKind::Fifo;
  const bool socket = kind_ == TKind::Socket;
  milliseconds backoff{0};
  Advance(iov, count, 0);  // skips empty pieces
  while (count > 0) {
    const ssize_t n = WriteVecOnce(fd_.Get(), iov, count, fifo, socket);
    const int err = n < 0 ? errno : 0;
    if (n > 0) {
      if (socket) TapLink(path_, TBurstWay::Sent, iov, count, static_cast<std::size_t>(n));
      written_ += static_cast<std::size_t>(n);
      flushAt_ = blockStart_ + BlockRoom();  // the block ends where the file's next boundary is
      Advance(iov, count, static_cast<std::size_t>(n));
      if (!TakenLater()) progressAt_ = Clock::now();
      backoff = milliseconds{0};
      continue;
    }
    if (err == EINTR) continue;
    if (err != 0 && err != EAGAIN && err != EWOULDBLOCK) Throw(err, "write " + path_);
    ThrowIfCancelled(cancel_, path_);
    NoteTaken();
    const auto deadline = progressAt_ + timeout;
    if (Clock::now() >= deadline) Throw(ETIMEDOUT, "write " + path_);
    if (TakenLater()) {
      // Room comes as the reader takes bytes; what it took is looked at between waits.
      WaitForFd(fd_.Get(), POLLOUT, std::min(Clock::now() + 10 * kWireLook, deadline), path_,
                cancel_);
    } else if (backoff.count() == 0) {
      // Whatever poll says next, the write right after it tells; if that write still finds no
      // room, the driver's poll cannot be trusted and the back-off below takes over.
      if (WaitForFd(fd_.Get(), POLLOUT, deadline, path_, cancel_) != 0) backoff = milliseconds{1};
    } else {
      WaitForFd(-1, 0, std::min(Clock::now() + backoff, deadline), path_, cancel_);
      backoff = std::min(backoff * 2, kMaxBackoff);
    }
  }
}

void TLptWriter::CopyRequest(std::string_view request) {
  requests_.emplace_back(accepted_, request.size());
  accepted_ += request.size();
  Copy(request);
}

// Counts and drops the marks of entries the printer has whole; where most are still on their way
// (a network printer's queue), the room doubles, so that a batch of short lines looks rarely.
void TLptWriter::MakeMarkRoom() {
  constexpr std::size_t kFirstRoom = 4096;
  std::uint64_t* const begin = marks_.data();
  std::uint64_t* const taken = std::upper_bound(begin, markEnd_, Taken());
  entriesTaken_ += taken - begin;
  const auto left = static_cast<std::size_t>(markEnd_ - taken);
  if (left > 0) std::memmove(begin, taken, left * sizeof *taken);
  if (marks_.size() < kFirstRoom || 2 * left > marks_.size())
    marks_.resize(std::max(kFirstRoom, 2 * marks_.size()));
  markEnd_ = marks_.data() + left;
  markLimit_ = marks_.data() + marks_.size();
}

TLptWriter::TDelivery TLptWriter::Delivered() const {
  const std::uint64_t taken = Taken();
  std::uint64_t asked = 0;
  std::uint64_t askedTaken = 0;
  for (const auto& [at, size] : requests_) {
    asked += size;
    if (taken > at) askedTaken += std::min<std::uint64_t>(size, taken - at);
  }
  TDelivery d;
  const std::uint64_t* const marked = marks_.data();
  const std::uint64_t* const end = markEnd_;
  d.entries = entriesTaken_ + (std::upper_bound(marked, end, taken) - marked);
  d.bytes = taken - askedTaken;
  d.unsent = accepted_ - asked - d.bytes;
  return d;
}
