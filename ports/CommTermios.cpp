// Only the kernel's terminal headers here: <termios.h> defines a different struct termios.
#include "CommTermios.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <type_traits>

static_assert(sizeof(TTermios2) == sizeof(termios2));
static_assert(offsetof(TTermios2, c_iflag) == offsetof(termios2, c_iflag));
static_assert(offsetof(TTermios2, c_oflag) == offsetof(termios2, c_oflag));
static_assert(offsetof(TTermios2, c_cflag) == offsetof(termios2, c_cflag));
static_assert(offsetof(TTermios2, c_lflag) == offsetof(termios2, c_lflag));
static_assert(offsetof(TTermios2, c_line) == offsetof(termios2, c_line));
static_assert(offsetof(TTermios2, c_cc) == offsetof(termios2, c_cc));
static_assert(sizeof(TTermios2::c_cc) == sizeof(termios2::c_cc));
static_assert(offsetof(TTermios2, c_ispeed) == offsetof(termios2, c_ispeed));
static_assert(offsetof(TTermios2, c_ospeed) == offsetof(termios2, c_ospeed));
static_assert(std::is_trivially_copyable_v<termios2>);
static_assert(kTermiosBother == BOTHER);

namespace {

struct TSpeed {
  std::int32_t rate;
  std::uint32_t code;
};

constexpr TSpeed kStandardSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

std::uint32_t RateOfCode(std::uint32_t code) {
  for (const TSpeed& speed : kStandardSpeeds) {
    if (speed.code == code) return static_cast<std::uint32_t>(speed.rate);
  }
  return 0;
}

std::uint32_t ParityFlags(TParity parity) {
  switch (parity) {
    case TParity::None:
      return 0;
    case TParity::Odd:
      return PARENB | PARODD;
    case TParity::Even:
      return PARENB;
    case TParity::Mark:
      return PARENB | CMSPAR | PARODD;
    case TParity::Space:
      return PARENB | CMSPAR;
  }
  return 0;
}

std::uint32_t SizeFlags(TByteSize size) {
  switch (size) {
    case TByteSize::_5:
      return CS5;
    case TByteSize::_6:
      return CS6;
    case TByteSize::_7:
      return CS7;
    case TByteSize::_8:
      return CS8;
  }
  return CS8;
}

}  // namespace

TTermios2 CommTermios(const TComm& comm, const TTermios2& current) {
  if (comm.BaudRate <= 0) throw TIoError(EINVAL, "baud rate must be positive");
  // The kernel gates output on CTS only. Gating it on DSR from user space would come too late:
  // what the driver already holds (up to 4 KiB on a UART, 0.4 s at 9600 baud) goes out anyway.
  if (comm.Outx_DsrFlow) {
    throw TIoError(EOPNOTSUPP, "no DSR flow control on Linux", TIoError::TCause::DsrFlow);
  }
  TTermios2 t = current;

  t.c_iflag &= ~(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL |
                 IUCLC | IXON | IXANY | IXOFF | IMAXBEL);
  // Mark and space parity check nothing worth a byte: a printer that answers 8N1 puts its stop
  // bit where we read a space parity bit, and with INPCK the kernel hands every answer byte over
  // as 0x00 (and, as the next byte's start bit lands in our stop bit, flags a framing error
  // too). Without INPCK neither error is marked and the 8 data bits arrive as sent. What goes
  // out keeps the parity bit asked for. Odd and even parity are checked as asked.
  const bool stick = comm.Parity == TParity::Mark || comm.Parity == TParity::Space;
  if (comm.ParityCheck && !stick) t.c_iflag |= INPCK;
  if (comm.Outx_XonXoffFlow) t.c_iflag |= IXON;
  if (comm.Inx_XonXoffFlow) t.c_iflag |= IXOFF;

  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);

  // Clearing the input speed bits makes the input speed follow the output speed.
  t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT) | CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS);
  t.c_cflag |= CLOCAL | CREAD | SizeFlags(comm.ByteSize) | ParityFlags(comm.Parity);
  // With 5 data bits a UART sends 1.5 stop bits for CSTOPB, the only width Windows allows 1.5 at.
  if (comm.StopBits != TStopBits::_1) t.c_cflag |= CSTOPB;
  // CRTSCTS covers both directions: CTS gates output and the driver drives RTS.
  if (comm.Outx_CtsFlow || comm.RtsControl == TRtsControl::RtsHandshake) t.c_cflag |= CRTSCTS;
  t.c_cflag |= BOTHER;
  t.c_ispeed = static_cast<std::uint32_t>(comm.BaudRate);
  t.c_ospeed = static_cast<std::uint32_t>(comm.BaudRate);

  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  t.c_cc[VSTART] = static_cast<std::uint8_t>(comm.XonChar);
  t.c_cc[VSTOP] = static_cast<std::uint8_t>(comm.XoffChar);
  return t;
}

std::uint32_t OutputRate(const TTermios2& t) {
  const std::uint32_t code = t.c_cflag & CBAUD;
  return code == BOTHER ? t.c_ospeed : RateOfCode(code);
}

int CheckHeld(const TTermios2& asked, const TTermios2& held) {
  constexpr std::uint32_t kFrame = CSIZE | CSTOPB | PARENB | PARODD | CMSPAR;
  if ((asked.c_cflag & kFrame) != (held.c_cflag & kFrame)) return EOPNOTSUPP;
  // 2% is what a UART clock divisor may miss by and a receiver still takes every byte.
  const auto want = static_cast<std::uint64_t>(OutputRate(asked));
  const auto got = static_cast<std::uint64_t>(OutputRate(held));
  const std::uint64_t off = want > got ? want - got : got - want;
  if (off * 50 > want) return ERANGE;
  return 0;
}

TTermios2 GetTermios2(int fd) {
  termios2 kernel{};
  if (ioctl(fd, TCGETS2, &kernel) != 0) {
    const int err = errno;
    throw TIoError(err, "cannot read the line settings");
  }
  TTermios2 t{};
  std::memcpy(&t, &kernel, sizeof t);
  return t;
}

void SetTermios2(int fd, const TTermios2& termios) {
  termios2 kernel{};
  std::memcpy(&kernel, &termios, sizeof kernel);
  if (ioctl(fd, TCSETS2, &kernel) != 0) {
    const int err = errno;
    throw TIoError(err, "cannot set the line settings");
  }
}
