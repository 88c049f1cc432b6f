/*
 * Tells pseudo-terminal ends by their major number alone, and tells other character devices by the
 * sysfs class their number links to.
 */
#include "TtyKind.h"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <string_view>

TPtyEnd PtyEndOf(dev_t rdev) {
  const unsigned int maj = major(rdev);
  if (maj >= 136 && maj <= 143) return TPtyEnd::Unix98Slave;
  if (maj >= 128 && maj <= 135) return TPtyEnd::Unix98Master;
  if (maj == 2) return TPtyEnd::BsdMaster;
  if (maj == 3) return TPtyEnd::BsdSlave;
  if (rdev == makedev(5, 2)) return TPtyEnd::Multiplexer;
  return TPtyEnd::None;
}

std::optional<bool> IsTerminalDevice(dev_t rdev) {
  if (IsPseudoTerminal(rdev)) return true;
  char link[PATH_MAX];
  const std::string path = "/sys/dev/char/" + std::to_string(major(rdev)) + ":" +
                           std::to_string(minor(rdev)) + "/subsystem";
  // readlink adds no NUL, so the returned length bounds the view. A missing entry leaves the
  // answer unknown.
  const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
  if (n <= 0) return std::nullopt;
  const std::string_view target(link, static_cast<std::size_t>(n));
  return target.ends_with("/tty");
}
