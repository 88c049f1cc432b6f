#include "OldLink.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string_view>

namespace {

// "/dev/pts/N" -> N, else -1.
int PtsIndex(const std::string& path) {
  constexpr std::string_view kPts = "/dev/pts/";
  if (path.size() <= kPts.size() || path.compare(0, kPts.size(), kPts) != 0) return -1;
  const std::string digits = path.substr(kPts.size());
  if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) return -1;
  return std::atoi(digits.c_str());
}

// The program's file name, from the first word of its command line (the kernel's own name is
// cut to 15 characters).
std::string ProgramName(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
  std::string first;
  std::getline(in, first, '\0');
  const auto slash = first.rfind('/');
  return slash == std::string::npos ? first : first.substr(slash + 1);
}

struct TDirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};
using TDir = std::unique_ptr<DIR, TDirClose>;

}  // namespace

pid_t PtyMasterHolder(int index, const std::string& program) {
  TDir proc(::opendir("/proc"));
  if (!proc) return 0;
  const std::string wanted = std::to_string(index), self = std::to_string(::getpid());
  while (const dirent* e = ::readdir(proc.get())) {
    const std::string pid = e->d_name;
    // Not this process, which may have inherited a master it does not serve.
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    if (ProgramName(pid) != program) continue;
    // A master's fdinfo names its slave: "tty-index:\tN". Another user's are unreadable, and
    // their printers' links are theirs.
    const std::string fds = "/proc/" + pid + "/fd";
    TDir dir(::opendir(fds.c_str()));
    if (!dir) continue;
    while (const dirent* f = ::readdir(dir.get())) {
      if (f->d_name[0] == '.') continue;
      char target[64];
      const ssize_t n = ::readlink((fds + "/" + f->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string_view to(target, static_cast<std::size_t>(n));
      if (to != "/dev/ptmx" && to != "/dev/pts/ptmx") continue;
      std::ifstream info("/proc/" + pid + "/fdinfo/" + f->d_name);
      for (std::string line; std::getline(info, line);) {
        if (line.rfind("tty-index:", 0) != 0) continue;
        const auto value = line.find_first_not_of(" \t", 10);
        if (value != std::string::npos && line.substr(value) == wanted) return std::stoi(pid);
      }
    }
  }
  return 0;
}

TOldLink CheckOldLink(const std::string& path, const std::string& ownPty) {
  TOldLink out;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return out;
  if (!S_ISLNK(st.st_mode)) {
    out.kind = TOldLink::TKind::NoLink;
    return out;
  }
  char target[4096];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
  const std::string to = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "";
  struct stat pointed {};
  if (::stat(path.c_str(), &pointed) != 0) {
    out.kind = TOldLink::TKind::Stale;  // points at nothing
    return out;
  }
  const int index = PtsIndex(to);
  if (index < 0) {
    out.kind = TOldLink::TKind::NoLink;
    return out;
  }
  // Our own new slave: the old printer's pseudo-terminal is gone and its number came back to us.
  if (to == ownPty) {
    out.kind = TOldLink::TKind::Stale;
    return out;
  }
  out.holder = PtyMasterHolder(index, "vantrel-virtual-printer");
  out.kind = out.holder != 0 ? TOldLink::TKind::Held : TOldLink::TKind::Stale;
  return out;
}
