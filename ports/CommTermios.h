#pragma once

#include <cstdint>

#include "Comm.h"

// The kernel's struct termios2, spelled out here because its own header clashes with
// <termios.h>; CommTermios.cpp checks that the layouts match.
struct TTermios2 {
  std::uint32_t c_iflag;
  std::uint32_t c_oflag;
  std::uint32_t c_cflag;
  std::uint32_t c_lflag;
  std::uint8_t c_line;
  std::uint8_t c_cc[19];
  std::uint32_t c_ispeed;
  std::uint32_t c_ospeed;
};

// The c_cflag speed code meaning "the rate is in c_ispeed/c_ospeed"; glibc does not define it.
inline constexpr std::uint32_t kTermiosBother = 0010000;

// The line settings of `comm` applied to `current`: raw bytes, the receiver on, modem status
// lines ignored, and every flag and character the settings own replaced, so nothing a previous
// user of the port left behind survives. Other fields are kept. Every rate goes as BOTHER, so
// that a driver's old remap of B38400 (setserial spd_hi and the like) is not asked for. Throws
// TIoError (EINVAL) for a baud rate of 0 or less, and (EOPNOTSUPP) for DSR flow control of
// output, which the kernel does not have.
TTermios2 CommTermios(const TComm& comm, const TTermios2& current);

// The output rate `t` holds: c_ospeed under BOTHER, else the rate of its speed code (a driver
// may answer with a code even when asked with BOTHER); 0 for B0 or a code it does not know.
std::uint32_t OutputRate(const TTermios2& t);

// Whether a port holds what it was asked after TCSETS2, which succeeds even when the driver
// quietly adjusted the request: 0 when it does; EOPNOTSUPP when the frame (data bits, parity,
// stop bits) differs; ERANGE when the output rate is more than 2% off.
int CheckHeld(const TTermios2& asked, const TTermios2& held);

// TCGETS2 / TCSETS2 on a terminal; throw TIoError.
TTermios2 GetTermios2(int fd);
void SetTermios2(int fd, const TTermios2& termios);
