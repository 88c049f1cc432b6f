#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

#include "UniqueFd.h"

// The waits of the port links. Every wait has a deadline and a cancel switch: a job that is
// cancelled (its button, Stop, a change of port, the window closing) leaves whatever it waits
// for at once, be it a poll() on a device or socket, a name lookup, or room in the serial queue.

using TWaitClock = std::chrono::steady_clock;

// One job's cancel switch. Cancel() may come from any thread, once or more; it wakes a poll()
// through Fd(), which turns readable, and a condition-variable wait through Token().
class TCancel {
 public:
  TCancel();
  TCancel(const TCancel&) = delete;
  TCancel& operator=(const TCancel&) = delete;

  void Cancel() noexcept;
  bool Cancelled() const noexcept { return source_.stop_requested(); }
  std::stop_token Token() const noexcept { return source_.get_token(); }
  int Fd() const noexcept { return fd_.Get(); }  // -1 without an eventfd: waits poll the flag
  // Unique for the program's run: the serial link tells one job's bytes from another's by it.
  std::uint64_t Id() const noexcept { return id_; }

 private:
  std::uint64_t id_;
  std::stop_source source_;
  TUniqueFd fd_;
};

[[noreturn]] void ThrowIoError(int err, const std::string& what);

// Throws ECANCELED when `cancel` (may be null) was cancelled.
void ThrowIfCancelled(const TCancel* cancel, const std::string& what);

// Polls `fd` for `events` (fd < 0: just sleeps) until `until`. Returns fd's revents, 0 when the
// time ran out. Throws ECANCELED as soon as `cancel` (may be null) is cancelled.
short WaitForFd(int fd, short events, TWaitClock::time_point until, const std::string& what,
                const TCancel* cancel);
