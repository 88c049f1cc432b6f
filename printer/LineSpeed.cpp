// Only the kernel's terminal headers here: <termios.h> defines a different struct termios.
#include "LineSpeed.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace {

struct TCode {
  unsigned code;
  int rate;
};
constexpr TCode kRates[] = {
    {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},
    {B150, 150},         {B200, 200},         {B300, 300},         {B600, 600},
    {B1200, 1200},       {B1800, 1800},       {B2400, 2400},       {B4800, 4800},
    {B9600, 9600},       {B19200, 19200},     {B38400, 38400},     {B57600, 57600},
    {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
    {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
    {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
    {B3500000, 3500000}, {B4000000, 4000000},
};

}  // namespace

bool ReadLineSpeed(int fd, TLineSpeed& out) {
  termios2 t{};
  if (::ioctl(fd, TCGETS2, &t) != 0) return false;
  const unsigned code = t.c_cflag & CBAUD;
  int baud = code == BOTHER ? static_cast<int>(t.c_ospeed) : 0;
  for (const TCode& c : kRates) {
    if (c.code == code) baud = c.rate;
  }
  int data = 8;
  switch (t.c_cflag & CSIZE) {
    case CS5:
      data = 5;
      break;
    case CS6:
      data = 6;
      break;
    case CS7:
      data = 7;
      break;
    default:
      break;
  }
  out.baud = baud;
  // A pseudo-terminal clears PARENB whatever the sender set, but keeps the bits that say which
  // parity: mark, space and odd parity still show.
  const bool parity = (t.c_cflag & (PARENB | CMSPAR | PARODD)) != 0;
  out.bitsPerChar = 1 + data + (parity ? 1 : 0) + (t.c_cflag & CSTOPB ? 2 : 1);
  return true;
}
