#pragma once

#include <chrono>
#include <cstdint>

// What every link (serial, parallel, USB, network) holds to when it judges a printer. One place,
// so that the links cannot drift apart:
// - A byte is sent once it is on the wire: it left the serial driver (our queue and TIOCOUTQ are
//   empty of it), the printer's TCP stack acknowledged it (SIOCOUTQ), a printer device or a
//   FIFO's reader took it. A pseudo-terminal has no wire: a byte is on it once the pty took it,
//   and the serial link writes no more than kPtyAhead of the line into a pty (see Comm.h).
// - A job's lines and bytes are the entries and bytes delivered so; `unsent` is the rest, and a
//   job with any is not ok. A failed or cancelled job's bytes that were not delivered never are
//   later (a retry would print them twice): they are taken back from the serial queue and driver,
//   a network connection is reset (SO_LINGER 0), a FIFO's unread bytes are read back out.
// - A printer that takes nothing for DeviceTimeout() fails the job, counted from the last byte
//   it took, not from the last byte our own kernel accepted. A network printer that resets the
//   connection fails it at once.
// - A printer's answer is waited for as long as the bytes ahead of the request take on the line,
//   plus kAnswerMargin.
// - A cycle that failed waits kRetryPause before the next try, on every link.
// - Whatever ends a run (closing the window, a signal) waits a bounded time for bytes still on
//   their way, then cuts them and counts them unsent: kDrainAtClose, kSignalGrace,
//   kPeerCloseWait below.

// How long a printer may take nothing before the job fails (a printer off line, out of paper, or
// holding the line with flow control): 10 s unless --timeout or the window's line dialog set it.
// Read where it is needed, so every link and every text holds to the value in force.
std::chrono::milliseconds DeviceTimeout();
void SetDeviceTimeout(std::chrono::milliseconds timeout);

// How long a status request waits for its answer beyond the time its bytes take to go out.
inline constexpr std::chrono::milliseconds kAnswerMargin{500};

// How long a continuous mode waits before it tries a failed cycle again: a missing or busy device
// would otherwise keep a core busy with failed opens and status writes.
inline constexpr std::chrono::milliseconds kRetryPause{200};

// How often a wait for bytes to reach the wire looks again where the kernel does not tell it
// (TIOCOUTQ and SIOCOUTQ have no poll event); a batch looks at what left no more often either,
// so that a line costs no lock.
inline constexpr std::chrono::milliseconds kWireLook{10};

// How long a network printer that was not asked may take to close its side once it has every
// byte: its close is the only sign it read them, but a printer that keeps connections open must
// not hold every job up for the device time-out.
inline constexpr std::chrono::milliseconds kPeerCloseWait{2000};

// How long closing the window lets the serial queue drain: a receipt's worth at 9600 baud, short
// enough that a printer that takes nothing does not keep the window open.
inline constexpr std::chrono::milliseconds kDrainAtClose{3000};

// How long the first Ctrl-C, SIGTERM or SIGHUP lets the line being sent finish before the run
// is cut, so that the run ends, ports put back and totals written, within a second.
inline constexpr std::chrono::milliseconds kSignalGrace{700};

// The time `bytes` take on a serial line at `baud`, ten bits a byte (start, 8 data, stop).
std::chrono::microseconds LineTime(std::uint64_t bytes, std::int32_t baud);
