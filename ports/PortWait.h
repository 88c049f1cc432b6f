#pragma once

#include <chrono>
#include <functional>
#include <string>

// The waits of the parallel writer: every one has a deadline, can be cancelled for the whole
// process at once (program exit), and may call a progress hook while it waits.

using TWaitClock = std::chrono::steady_clock;
using TProgress = std::function<void()>;

[[noreturn]] void ThrowIoError(int err, const std::string& what);

// Throws ECANCELED once waits are cancelled.
void ThrowIfWaitsCancelled(const std::string& what);

// Polls `fd` for `events` (fd < 0: just sleeps) until `until`. Returns fd's revents, 0 when the
// time ran out. Throws ECANCELED as soon as waits are cancelled. The progress hook, if any, is
// called after every poll, at least every 16 ms (one frame).
short WaitForFd(int fd, short events, TWaitClock::time_point until, const std::string& what,
                const TProgress& progress);

// Makes every wait, now or later, fail at once; ResetWaits undoes it (tests).
void CancelWaits();
void ResetWaits();
