#pragma once

#include <sys/types.h>

#include <string>

// Which terminals the serial link may take over, and what a typed port name opens. Told from
// device numbers, /proc and /sys, without opening anything.

// The kernel console under any of its names, and the virtual consoles /dev/tty0../dev/tty63.
bool IsConsole(dev_t rdev);

// Why the terminal with device number `rdev` must not be taken over, or nullptr when it may:
// /dev/tty, the kernel console under its names, the virtual consoles, the program's own
// controlling terminal under any name, and any terminal that is some session's controlling one.
const char* TerminalInUse(dev_t rdev);

// "COMn" (any case, n >= 1) is /dev/ttyS(n-1); a name without '/' is /dev/NAME; others as typed.
std::string ComDevicePath(const std::string& name);
