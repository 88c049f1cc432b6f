#include "Terminals.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "UniqueFd.h"

namespace {

// A device number as /proc/PID/stat spells a controlling terminal (tty_nr): the kernel's
// new_encode_dev, minor bits split around the major.
dev_t DecodeTtyNr(std::uint32_t nr) {
  return makedev((nr >> 8) & 0xfff, (nr & 0xff) | ((nr >> 12) & 0xfff00));
}

// The controlling terminal in a /proc/PID/stat file; 0 for none, nullopt when unreadable (the
// process is gone, or hidden from us).
std::optional<dev_t> ControllingTerminalIn(const std::string& statPath) {
  TUniqueFd fd(::open(statPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  // Field 7 comes well within the first 512 bytes: pid, (comm) of at most 16 bytes, then short
  // numbers.
  char text[512];
  const ssize_t n = ::read(fd.Get(), text, sizeof text - 1);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  // The name may hold ')' and spaces; what follows the last ')' is only numbers and a state.
  const char* rest = std::strrchr(text, ')');
  // Printed as a signed int: a large minor sets the sign bit.
  int nr = 0;
  if (rest == nullptr || std::sscanf(rest + 1, " %*c %*d %*d %*d %d", &nr) != 1) {
    return std::nullopt;
  }
  return DecodeTtyNr(static_cast<std::uint32_t>(nr));
}

// Whether some process has `rdev` as its controlling terminal. TIOCGSID cannot tell us: on a
// terminal that is not a pty master it answers ENOTTY unless the terminal is the caller's own,
// so it sees no other session. Every process's tty_nr in /proc can. A process hidden from us
// (hidepid) is another user's, whose terminal we could not open anyway unless we are root, and
// root sees them all.
bool IsSomeonesControllingTerminal(dev_t rdev) {
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return false;  // no /proc: nothing to go by, as on a system without sessions
  while (const dirent* entry = ::readdir(proc.get())) {
    const std::string_view name = entry->d_name;
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
          return std::isdigit(static_cast<unsigned char>(c)) != 0;
        })) {
      continue;
    }
    if (ControllingTerminalIn("/proc/" + std::string(name) + "/stat") == rdev) return true;
  }
  return false;
}

// The device number of a terminal named by the kernel (as in /sys/class/tty/console/active).
std::optional<dev_t> TerminalNumber(const std::string& name) {
  std::ifstream in("/sys/class/tty/" + name + "/dev");
  unsigned int maj = 0;
  unsigned int min = 0;
  char colon = 0;
  if (in >> maj >> colon >> min && colon == ':') return makedev(maj, min);
  struct stat st {};
  if (::stat(("/dev/" + name).c_str(), &st) == 0 && S_ISCHR(st.st_mode)) return st.st_rdev;
  return std::nullopt;
}

bool IsKernelConsole(dev_t rdev) {
  if (rdev == makedev(5, 1)) return true;  // /dev/console
  // In a container /dev/console is often another terminal (a pty) mounted over the name.
  struct stat st {};
  if (::stat("/dev/console", &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev) return true;
  std::ifstream in("/sys/class/tty/console/active");
  std::string name;
  while (in >> name) {
    if (TerminalNumber(name) == rdev) return true;
  }
  return false;
}

}  // namespace

bool IsConsole(dev_t rdev) {
  return IsKernelConsole(rdev) || (major(rdev) == 4 && minor(rdev) < 64);
}

// The chooser opens every prefix of a typed name ("/dev/tty", "/dev/pts/1" on the way to
// "/dev/pts/12"): never take over a terminal that serves as one, which raw mode and space
// parity would leave unusable. Returns why `rdev` is refused, or nullptr.
const char* TerminalInUse(dev_t rdev) {
  // /dev/tty is whoever opens it's own terminal.
  if (rdev == makedev(5, 0)) return "is the controlling terminal";
  if (IsConsole(rdev)) return "is a console";
  if (ControllingTerminalIn("/proc/self/stat") == rdev) return "is the controlling terminal";
  if (IsSomeonesControllingTerminal(rdev)) return "is the terminal of a session";
  return nullptr;
}

std::string ComDevicePath(const std::string& name) {
  const auto upper = [](char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  };
  const bool com = name.size() > 3 && upper(name[0]) == 'C' && upper(name[1]) == 'O' &&
                   upper(name[2]) == 'M' && name.size() <= 3 + 9 && name[3] != '0';
  bool digits = com;
  for (std::size_t i = 3; digits && i < name.size(); ++i) {
    digits = std::isdigit(static_cast<unsigned char>(name[i])) != 0;
  }
  if (digits) return "/dev/ttyS" + std::to_string(std::stol(name.substr(3)) - 1);
  if (name.find('/') == std::string::npos) return "/dev/" + name;
  return name;
}
