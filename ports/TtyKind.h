#pragma once

#include <sys/types.h>

#include <optional>

// Which terminal a character device is, told by its number without opening it.

// The ends of pseudo-terminal pairs, by major (the kernel's devices.txt): Unix98 slaves
// (/dev/pts/N) on 136-143, their masters on 128-135, reached through the multiplexer /dev/ptmx
// (5:2); the old BSD pairs, masters /dev/ptyXY on 2 and slaves /dev/ttyXY on 3.
enum class TPtyEnd { None, Unix98Slave, Unix98Master, Multiplexer, BsdMaster, BsdSlave };
TPtyEnd PtyEndOf(dev_t rdev);

// Any end of a pseudo-terminal, which has no line: no rate, no parity, no modem lines.
inline bool IsPseudoTerminal(dev_t rdev) { return PtyEndOf(rdev) != TPtyEnd::None; }
// /dev/ptmx (also as /dev/pts/ptmx): no port, each open makes a new pseudo-terminal.
inline bool IsPtyMultiplexer(dev_t rdev) { return PtyEndOf(rdev) == TPtyEnd::Multiplexer; }

// Whether a character device is a terminal: pseudo-terminals by their number (sysfs does not
// list Unix98 slaves), the rest by their class in sysfs. Unknown where sysfs does not say.
std::optional<bool> IsTerminalDevice(dev_t rdev);
