// The serial port's inside, shared by the files that hold its parts: the writer thread and the
// queue (Comm.cpp), open and close (CommOpen.cpp), asking the printer (CommAnswers.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AnswerMatch.h"
#include "Comm.h"
#include "CommTermios.h"
#include "PortLock.h"
#include "UniqueFd.h"

namespace comm_detail {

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

// The bytes written since the owner of the last ones last changed: whether the driver holds only
// one job's bytes, which a cancel of that job may then flush.
struct TRun {
  std::uint64_t owner = 0;
  std::uint64_t written = 0;
};

inline void Wake(const TUniqueFd& wake) {
  const std::uint64_t one = 1;
  // Only fails when the counter is saturated, and then the thread is awake anyway.
  [[maybe_unused]] const ssize_t rc = ::write(wake.Get(), &one, sizeof one);
}

}  // namespace comm_detail

using namespace comm_detail;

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
  std::uint64_t failedOpen = 0;       // guarded: the last open whose device failed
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
